/*
 * Turns the command line into an Options the program can run on. parse_command_line declares the
 * options on a CLI11 app and stores what was given, several numbers still as text; finish_options
 * then checks that text and fills the typed fields, so it has to run before a polling run reads
 * them. A probe run goes without that second step. Usage errors come back as a message and an exit
 * code, while values refused later throw ConfigError. The path functions at the end derive the
 * defaults from the program's own directory, except the ordinary user's store, which is in the
 * working directory.
 */
#include "app/startup/options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/mqtt/mqtt_settings.h"
#include "app/startup/plugin_loader.h"

namespace powermon {

namespace {

constexpr long kMaxByte = 255;
// Enough for any entry of the password database getpwuid_r reads.
constexpr std::size_t kPasswdBufferSize = 16384;

// Takes the whole string or fails: "12x" leaves `end` at the x, and an overflow shows in errno,
// which strtol sets but never clears. Leading blanks and a sign still pass, so callers that must
// not have them check first.
bool parse_long(const std::string& s, int base, long& out)
{
    // strtol would read an empty string as 0 with `end` at the terminator, which would look like
    // success.
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == '\0';
}

// A plain decimal number: digits, an optional fraction and exponent. No sign, no "nan", no
// "inf", no hex: what strtod would take beyond that is not a count of seconds or days.
bool parse_decimal(const std::string& s, double& out)
{
    std::size_t i = 0;
    // Moves `i` past a run of digits and returns how many there were, possibly none.
    const auto digits = [&s, &i] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    std::size_t n = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        n += digits();
    }
    // Digits are counted on both sides of the point together, so "5." and ".5" pass and a lone "."
    // does not.
    if (n == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent needs a digit of its own: "1e" and "1e+" are refused.
        if (digits() == 0) return false;
    }
    if (i != s.size()) return false;
    // The form is right by now, but the value may still be out of range: "1e999" sets errno to
    // ERANGE.
    errno = 0;
    out = std::strtod(s.c_str(), nullptr);
    return errno == 0 && std::isfinite(out);
}

long checked_rounds(const std::string& arg)
{
    long n = 0;
    // Digits only, because parse_long alone would let " 5" and "+5" through.
    const bool digits = !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !parse_long(arg, 10, n) || n < 1 || n > kMaxRounds) {
        throw ConfigError("--rounds must be a whole number from 1 to " + std::to_string(kMaxRounds) + ", got " +
                          quote_arg(arg));
    }
    return n;
}

// Zero is refused and fractions are fine: for --retention-days "0.5" passes and "0" does not. The
// format prints the limit without decimals or exponent, as 36500.
double checked_positive(const char* option, const std::string& arg, double max)
{
    double v = 0;
    if (!parse_decimal(arg, v) || v <= 0 || v > max) {
        throw ConfigError(std::string(option) + " must be a number above 0 and at most " + fmt::format("{:.0f}", max) +
                          ", got " + quote_arg(arg));
    }
    return v;
}

// Like checked_positive but with 1 as the lowest value, so a clock speed of 0.5, slower than real
// time, is refused.
double checked_at_least_one(const char* option, const std::string& arg, double max)
{
    double v = 0;
    if (!parse_decimal(arg, v) || v < 1 || v > max) {
        throw ConfigError(std::string(option) + " must be a number from 1 to " + fmt::format("{:.0f}", max) + ", got " +
                          quote_arg(arg));
    }
    return v;
}

// --help: CLI11's layout, with each description wrapped at whole words beside its option (an
// option too wide for the left column gets a line of its own), and the Needs/Excludes notes left
// to the descriptions, which say them in words.
class HelpLayout : public CLI::Formatter {
public:
    HelpLayout() { column_width(kNameColumn); }

    std::string make_option_opts(const CLI::Option* opt) const override
    {
        std::string opts = CLI::Formatter::make_option_opts(opt);
        for (const char* note : {" Needs:", " Excludes:"}) {
            const auto at = opts.find(note);
            // Cuts to the end of the string, so whatever follows the first note goes with it.
            if (at != std::string::npos) opts.erase(at);
        }
        return opts;
    }

    std::string make_option(const CLI::Option* opt, bool is_positional) const override
    {
        const std::string left = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
        return lay_out(left, make_option_desc(opt));
    }

    std::string make_subcommand(const CLI::App* sub) const override
    {
        return lay_out("  " + sub->get_display_name(), sub->get_description());
    }

private:
    // The column where descriptions begin; kWidth is the last column a wrapped line may fill.
    static constexpr std::size_t kNameColumn = 30;
    static constexpr std::size_t kWidth = 100;

    // Fills lines greedily, word by word. `col` is the number of characters already on the current
    // line, and `first` says that the next word starts a line and takes no space before it.
    static std::string lay_out(const std::string& left, const std::string& desc)
    {
        std::string out = left;
        std::size_t col = left.size();
        // At least one blank must separate the two columns: 29 characters on the left still fit,
        // 30 push the description to the next line. This also keeps the unsigned kNameColumn - col
        // in indent() from wrapping around.
        if (col + 1 > kNameColumn) {
            out += '\n';
            col = 0;
        }
        const auto indent = [&] {
            out.append(kNameColumn - col, ' ');
            col = kNameColumn;
        };
        indent();
        std::size_t from = 0;
        bool first = true;
        while (from < desc.size()) {
            std::size_t end = desc.find(' ', from);
            if (end == std::string::npos) end = desc.size();
            const std::size_t word = end - from;
            // A word that ends exactly at column 100 stays: at column 95 four letters fit after
            // the space, five do not. The test on `first` lets a word wider than the column stand
            // on a line alone instead of leaving an empty line before it.
            if (!first && col + 1 + word > kWidth) {
                out += '\n';
                col = 0;
                indent();
                first = true;
            }
            if (!first) {
                out += ' ';
                ++col;
            }
            out.append(desc, from, word);
            col += word;
            first = false;
            // After the last word this is one past the size, which ends the loop.
            from = end + 1;
        }
        return out + "\n";
    }
};

const char* const kHelpFooter = R"(Exit codes:
  0  a normal stop
  2  usage or configuration: an unknown option, a bad site file, no port and no --simulate, a
     history store, events file or log file that cannot be used
  3  the port: cannot be opened, not a terminal, in use by another process
  4  the plug-in: cannot be loaded, no get_providers, no usable master

Examples:
  powermon --simulate --rounds 3
      three rounds against the built-in simulated unit, then stop
  powermon --config /etc/powermon/site.json --port /dev/ttyUSB0 --http 8080
      poll the unit on /dev/ttyUSB0, with the status page on http://127.0.0.1:8080/

See also: man powermon, powermon probe --help)";

}  // namespace

// The cut comes before the escaping, so it cannot split an escape sequence; the result may
// therefore be longer than kMaxQuotedArg. An argument of 41 characters shows its first 40 and
// "...".
std::string quote_arg(const std::string& arg)
{
    std::string s = arg.size() > kMaxQuotedArg ? arg.substr(0, kMaxQuotedArg) + "..." : arg;
    return "\"" + terminal_text(s) + "\"";
}


// CLI11 keeps references to the fields of `o` and writes them while parsing, so `o` must outlive
// every parse of `app`.
void declare_options(CLI::App& app, Options& o)
{
    app.add_option("--config", o.config,
                   "site file: the master's settings (default: /etc/powermon/site.json if installed there, "
                   "else and with --simulate the bundled example site)")
        ->type_name("FILE");
    auto* port = app.add_option("--port", o.port, "serial device; overrides the site file (not with --simulate)")
                     ->type_name("DEV");
    app.add_option("--db", o.db,
                   "history store (SQLite; default powermon.db, for the user powermon in /var/lib/powermon)")
        ->type_name("FILE");
    app.add_option("--rounds", o.rounds_arg, "stop after N completed rounds")->type_name("N");
    app.add_option("--seconds", o.seconds_arg, "stop after S seconds")->type_name("S");
    app.add_option("--events", o.events, "write JSON events to FILE, - for standard output")->type_name("FILE");
    app.add_option("--events-max-mb", o.events_max_arg,
                   "once the events file reaches N MiB, rename it to FILE.1 and begin a new one")
        ->type_name("N");
    app.add_flag("--events-append", o.events_append, "add to the events file instead of emptying it at the start");
    // One value for each --control, so the option does not swallow the arguments after it, and
    // TakeAll keeps every occurrence in order: "--control 5 --control 7:1" stores two entries.
    // They stay text until parse_control reads them.
    app.add_option("--control", o.control_args,
                   "after the first completed round send control CODE (with BYTE), report its result; repeatable")
        ->type_name("CODE[:BYTE]")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--plugin", o.plugin,
                   "the device-driver plug-in (default: libkavex.so in the library directory beside the program)")
        ->type_name("PATH");
    app.add_option("--log", o.log_file, "write the log to FILE instead of standard error")->type_name("FILE");
    app.add_option("--retention-days", o.retention_arg, "keep history and alarm log rows this many days (default 30)")
        ->type_name("D");
    // Giving both --simulate and --port is a usage error found by the parser; finish_options does
    // not check it again.
    auto* simulate = app.add_flag("--simulate", o.simulate,
                                  "poll the built-in simulated unit instead of a serial port (invented values; "
                                  "not with --port)")
                         ->excludes(port);
    app.add_option("--sim-scenario", o.sim_scenario, "scenario file for the built-in simulated unit (with --simulate)")
        ->needs(simulate)
        ->type_name("FILE");
    // Not in --help: for soak runs against the built-in unit, which reads the same clock.
    app.add_option("--clock-speed", o.clock_speed_arg, "run the clock N times faster than real time")
        ->type_name("N")
        ->group("");
    // The default shown in the help is read from `o` at this point, so the initial value in
    // Options is the one place to change it.
    app.add_option("--rule-events", o.rule_events,
                   "rule events: 'changes' (each rule in the first round, then when its active flag or text "
                   "changes) or 'all' (every rule of every round)")
        ->check(CLI::IsMember({"changes", "all"}))
        ->type_name("changes|all")
        ->capture_default_str();
    app.add_option("--http", o.http, "serve the status page, its JSON API and /metrics on [ADDR:]PORT (ADDR 127.0.0.1)")
        ->type_name("[ADDR:]PORT");
    app.add_option("--http-host", o.http_hosts,
                   "a name the status page may be reached by besides its address and the loopback names; repeatable")
        ->type_name("NAME")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--http-token-file", o.http_token_file,
                   "allow control commands over HTTP (POST /api/control) with the token in FILE")
        ->type_name("FILE");
    app.add_option("--snmp-agentx", o.snmp_agentx,
                   "serve SNMP as an AgentX subagent of the snmpd whose AgentX socket is SOCKET (a Unix socket path, "
                   "or tcp:127.0.0.1:PORT); the rest from the site file's \"snmp\"")
        ->type_name("SOCKET");
    app.add_option("--mqtt", o.mqtt,
                   "report to the MQTT broker at URL (mqtt://HOST[:PORT] or mqtts://); the rest from the site file's "
                   "\"mqtt\"")
        ->type_name("URL");
    app.add_flag("--verbose", o.verbose, "log the plug-in's own trace lines too (at debug)");
    app.add_option("--lang", o.lang,
                   "which name of an alarm comes first on the page and in the view: 'en' (English) or 'unit' (the "
                   "unit's own text)")
        ->check(CLI::IsMember({"en", "unit"}))
        ->type_name("en|unit")
        ->capture_default_str();

    CLI::App* probe = app.add_subcommand("probe", "ask the unit for its model and its panels and modules, and "
                                                  "write a site file that lists them");
    // Runs only when the subcommand was given. main then calls run_probe before finish_options, so
    // the checks made there do not apply to a probe.
    probe->callback([&o] { o.probe = true; });
    // The subcommand's options have their own storage: a --port after "probe" lands here, one
    // before it in o.port.
    ProbeOptions& p = o.probe_options;
    auto* probe_port = probe->add_option("--port", p.port, "serial device (default: the site file's)");
    probe->add_flag("--simulate", p.simulate, "probe the built-in simulated unit instead of a serial port")
        ->excludes(probe_port);
    probe->add_option("--config", p.config,
                      "site file with the line settings (default: as for polling, the installed or the bundled one)");
    probe->add_option("--baud", p.baud, "line speed; overrides the site file's");
    probe->add_option("--address", p.address, "unit address, 0-255; overrides the site file's")
        ->check(CLI::Range(0, 255));
    probe->add_option("--write", p.write, "write a site file for the unit to FILE");
    probe->add_flag("--force", p.force, "replace FILE if it exists");
}

std::optional<int> parse_command_line(int argc, char** argv, Options& o, std::string& error)
{
    CLI::App app{"powermon: polls a telecom power system's monitoring unit through the device-driver plug-in"};
    // Must come before declare_options: a CLI11 subcommand takes over its parent's formatter when
    // it is added, and "probe --help" would otherwise have the stock layout.
    app.formatter(std::make_shared<HelpLayout>());
    declare_options(app, o);
    // Set after the subcommand was added, so that these polling examples are not inherited by
    // "probe --help".
    app.footer(kHelpFooter);
    app.set_version_flag("--version", std::string("powermon ") + POWERMON_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions with exit code 0; exit() prints the
        // text and returns that 0.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // Nothing is printed here: the caller gets the shortened message and prints it.
        error = shorten_words(e.what(), kMaxQuotedArg) + " (see --help)";
        return static_cast<int>(ExitCode::Usage);
    }
    return std::nullopt;
}

// "12:0x1F" gives code 12 with byte 31, and "12" gives the code with has_byte left unset. "12:" is
// refused, since the empty BYTE does not parse.
ControlRequest parse_control(const std::string& arg)
{
    ControlRequest r;
    r.given = arg;
    const auto colon = arg.find(':');
    // Without a colon `colon` is npos, and substr takes the whole argument.
    const std::string code = arg.substr(0, colon);
    long n = 0;
    // A long may be wider than an int, so the range is checked before the cast below.
    if (!parse_long(code, 10, n) || n < INT_MIN || n > INT_MAX) {
        throw ConfigError("--control " + quote_arg(arg) + ": CODE must be a whole number");
    }
    r.code = static_cast<int>(n);
    if (colon != std::string::npos) {
        const std::string byte = arg.substr(colon + 1);
        // A bare "0x" is too short to count as hex and then fails as a decimal. Without the prefix
        // the base is always 10, so "010" is ten, not octal eight.
        const bool hex = byte.size() > 2 && byte[0] == '0' && (byte[1] == 'x' || byte[1] == 'X');
        long b = 0;
        if (!parse_long(hex ? byte.substr(2) : byte, hex ? 16 : 10, b) || b < 0 || b > kMaxByte) {
            throw ConfigError("--control " + quote_arg(arg) + ": BYTE must be from 0 to 255 (or 0x00 to 0xFF)");
        }
        r.has_byte = true;
        r.byte = static_cast<unsigned char>(b);
    }
    return r;
}

// Throws at the first bad value, leaving the later fields as they were. Options that were not
// given keep their defaults from Options.
void finish_options(Options& o)
{
    if (o.rounds_arg) o.rounds = checked_rounds(*o.rounds_arg);
    if (o.seconds_arg) o.seconds = checked_positive("--seconds", *o.seconds_arg, kMaxSeconds);
    if (o.retention_arg) o.retention_days = checked_positive("--retention-days", *o.retention_arg, kMaxRetentionDays);
    if (o.clock_speed_arg) {
        // A real unit keeps real time: only the built-in one runs on the program's clock.
        if (!o.simulate) throw ConfigError("--clock-speed needs --simulate");
        o.clock_speed = checked_at_least_one("--clock-speed", *o.clock_speed_arg, kMaxClockSpeed);
    }
    // Emptied first, so a second call does not queue the same commands twice.
    o.controls.clear();
    for (const auto& s : o.control_args) o.controls.push_back(parse_control(s));
    // The parsed result is not kept; o.mqtt stays as it was given.
    if (!o.mqtt.empty()) parse_mqtt_url(o.mqtt);
    // "-" is standard output, which can be neither renamed at a size limit nor appended to as a
    // file.
    const bool events_file = !o.events.empty() && o.events != "-";
    if (o.events_max_arg) {
        if (!events_file) throw ConfigError("--events-max-mb needs --events FILE");
        const double mb = checked_positive("--events-max-mb", *o.events_max_arg, kMaxEventsMb);
        // Never 0, because 0 means no rotation: a tiny limit such as 0.0000001 MiB would round to
        // it. 1.5 MiB becomes 1572864 bytes.
        o.events_max_bytes = std::max<std::uint64_t>(1, std::llround(mb * 1024 * 1024));
    }
    if (o.events_append && !events_file) throw ConfigError("--events-append needs --events FILE");
    if (o.db.empty()) o.db = default_db_path();
}

// Relative to the program's own directory (/proc/self/exe), so an installed powermon finds its
// own files wherever the tree was put, and a build tree its own.
std::string default_plugin_path() { return executable_dir() + "/" POWERMON_BIN_TO_LIB "/libkavex.so"; }

// Ignores any installed site file; default_site_path is the function that chooses between the two.
std::string default_config_path() { return executable_dir() + "/" POWERMON_BIN_TO_DATA "/example-site.json"; }

// The same rule as the one that places the files at install time (cmake/install_root.cmake). A
// build tree's bin/ has no etc/ beside it, so a powermon run from the build never reads the
// machine's /etc/powermon, whatever is there.
std::string install_root(const std::string& exe_dir)
{
    // With POWERMON_BIN_TO_PREFIX as "..", /opt/powermon/bin gives /opt/powermon, and /usr/bin
    // gives /usr and in the end "".
    std::filesystem::path prefix = (std::filesystem::path(exe_dir) / POWERMON_BIN_TO_PREFIX).lexically_normal();
    // Normalizing a path that ends in ".." leaves a trailing slash and so an empty filename;
    // without this step the test for "usr" would not match.
    if (!prefix.has_filename()) prefix = prefix.parent_path();
    if (prefix.filename() == "usr") prefix = prefix.parent_path();
    std::string root = prefix.string();
    // Turns "/" into "", so that callers can append "/etc/..." without a double slash.
    if (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string default_site_path(const std::string& exe_dir, bool simulate)
{
    std::string installed = install_root(exe_dir) + "/etc/powermon/site.json";
    std::error_code ec;
    // With the error_code form a lookup that fails, say in a directory that may not be searched,
    // counts as not there instead of throwing, and the bundled example is used.
    if (!simulate && std::filesystem::exists(installed, ec)) return installed;
    return exe_dir + "/" POWERMON_BIN_TO_DATA "/example-site.json";
}

std::string default_site_path(bool simulate) { return default_site_path(executable_dir(), simulate); }

// Only the exact service user gets the state directory; an empty name, for a user that could not
// be looked up, falls to the working directory.
std::string default_db_path(const std::string& exe_dir, const std::string& user)
{
    if (user == kServiceUser) return install_root(exe_dir) + "/var/lib/powermon/powermon.db";
    return "powermon.db";
}

std::string default_db_path()
{
    std::vector<char> buf(kPasswdBufferSize);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 also when the user has no entry and tells it by a null `found`, so both
    // are tested. The effective user counts, not the one who started the program.
    const bool known = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
    // pw_name points into `buf`, so it is copied into a string while the buffer is alive.
    return default_db_path(executable_dir(), known ? std::string(pw.pw_name) : std::string());
}

std::string powermon_version() { return POWERMON_VERSION; }

}  // namespace powermon
