/*
 * Binds the command line to an Options through CLI11, which converts and range-checks the plain
 * values while the app parses. The --control values arrive only as raw strings in control_args,
 * and finish_options, run after the parse, turns them into controls through parse_control. The
 * Options passed to declare_options must stay alive until the parse is over, because CLI11 writes
 * into its fields then. The two default paths are worked out on request and are not stored in the
 * Options here.
 */
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "app/errors.h"
#include "app/plugin_loader.h"

namespace powermon {

namespace {

constexpr long kMaxByte = 255;

bool parse_long(const std::string& s, int base, long& out)
{
    // With no digits strtol leaves end at the start, which in an empty string is also its
    // terminator, so the last test would accept it as 0.
    if (s.empty()) return false;
    // strtol sets errno on overflow but does not clear it, so an older error would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

void declare_options(CLI::App& app, Options& o)
{
    app.add_option("--config", o.config, "site file: the master's settings (default: the bundled example site)");
    app.add_option("--port", o.port, "serial device; overrides the site file; with none a built-in unit is started");
    app.add_option("--db", o.db, "history store (SQLite)")->capture_default_str();
    app.add_option("--rounds", o.rounds, "stop after N completed rounds")->check(CLI::PositiveNumber);
    app.add_option("--seconds", o.seconds, "stop after S seconds")->check(CLI::PositiveNumber);
    app.add_option("--events", o.events, "write JSON events to FILE, - for standard output");
    // Each --control takes one value, and TakeAll keeps the repeated ones instead of rejecting
    // them.
    app.add_option("--control", o.control_args,
                   "after the first completed round send control CODE (with BYTE), report its result; repeatable")
        ->type_name("CODE[:BYTE]")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--plugin", o.plugin, "the device-driver plug-in (default: ../lib/libkavex.so beside the program)");
    app.add_option("--log", o.log_file, "write the log to FILE instead of standard error");
    app.add_option("--retention-days", o.retention_days, "keep history and alarm log rows this many days")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--sim-scenario", o.sim_scenario, "scenario file for the built-in simulated unit");
}

ControlRequest parse_control(const std::string& arg)
{
    ControlRequest r;
    r.given = arg;
    const auto colon = arg.find(':');
    const std::string code = arg.substr(0, colon);
    long n = 0;
    // The range is tested while n is still a long, before the cast to int could change it.
    if (!parse_long(code, 10, n) || n < INT_MIN || n > INT_MAX) {
        throw ConfigError("--control " + arg + ": CODE must be a whole number");
    }
    r.code = static_cast<int>(n);
    if (colon != std::string::npos) {
        const std::string byte = arg.substr(colon + 1);
        // "0x1F" is cut to "1F" and read in base 16 as 31; a bare "0x" counts as decimal and fails
        // at the x.
        const bool hex = byte.size() > 2 && byte[0] == '0' && (byte[1] == 'x' || byte[1] == 'X');
        long b = 0;
        if (!parse_long(hex ? byte.substr(2) : byte, hex ? 16 : 10, b) || b < 0 || b > kMaxByte) {
            throw ConfigError("--control " + arg + ": BYTE must be from 0 to 255 (or 0x00 to 0xFF)");
        }
        r.has_byte = true;
        r.byte = static_cast<unsigned char>(b);
    }
    return r;
}

void finish_options(Options& o)
{
    // Emptied first, so a second call does not queue the same controls twice.
    o.controls.clear();
    for (const auto& s : o.control_args) o.controls.push_back(parse_control(s));
}

std::string default_plugin_path() { return executable_dir() + "/../lib/libkavex.so"; }

std::string default_config_path()
{
    // A copy sits beside the build; the source tree's file is the fallback.
    const std::string beside = executable_dir() + "/../share/powermon/example-site.json";
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    return POWERMON_EXAMPLE_SITE;
}

}  // namespace powermon
