// The command line of powermon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/line/control_request.h"
#include "app/startup/probe.h"

namespace CLI {
class App;
}

namespace powermon {

struct Options {
    std::string config;  // empty: the bundled example site
    std::string port;
    std::string db;  // empty until finish_options: default_db_path()
    long rounds = 0;     // 0: no limit
    double seconds = 0;  // 0: no limit
    // The numbers as given, checked by finish_options with messages of our own.
    std::optional<std::string> rounds_arg, seconds_arg, retention_arg, clock_speed_arg;
    std::string events;
    std::optional<std::string> events_max_arg;  // --events-max-mb as given
    std::uint64_t events_max_bytes = 0;  // 0: the events file is not rotated by size
    bool events_append = false;
    std::vector<std::string> control_args;
    std::vector<ControlRequest> controls;
    std::string plugin;  // empty: the one built beside the executable
    std::string log_file;
    double retention_days = 30;
    std::string sim_scenario;
    std::string rule_events = "changes";  // "changes" or "all"
    bool probe = false;                   // `powermon probe`: ask the unit what it has
    ProbeOptions probe_options;
    bool simulate = false;  // poll the built-in simulated unit
    double clock_speed = 1;  // soak runs: the host's clock this many times faster (with --simulate)
    std::string http;             // [ADDR:]PORT of the status page; empty: none
    std::string http_token_file;  // enables control commands over HTTP
    std::vector<std::string> http_hosts;  // names the page may be reached by (its Host header)
    std::string mqtt;  // --mqtt URL: report to this broker
    bool verbose = false;  // the log's debug lines too: the plug-in's own trace lines
    std::string lang = "en";  // which name of an alarm comes first: "en" or "unit"
    std::string snmp_agentx;  // --snmp-agentx SOCKET: serve SNMP through this master agent
};

// Declares the options on `app`, storing into `o`.
void declare_options(CLI::App& app, Options& o);
// Parses the command line into `o`. Empty when the program goes on; otherwise the exit code to
// end with: 0 after --help or --version (printed), 2 for a usage error (its message in `error`).
std::optional<int> parse_command_line(int argc, char** argv, Options& o, std::string& error);
// The limits of the numeric options.
constexpr long kMaxRounds = 1000000000L;
constexpr double kMaxSeconds = 10.0 * 365 * 86400;  // ten years
constexpr double kMaxRetentionDays = 36500;
constexpr double kMaxClockSpeed = 100000;
constexpr double kMaxEventsMb = 1024.0 * 1024;  // a tebibyte
// How much of a value given on the command line a message quotes.
constexpr std::size_t kMaxQuotedArg = 40;

// After parsing: checks the numbers and the --control values; throws ConfigError.
void finish_options(Options& o);
// "CODE" or "CODE:BYTE", BYTE decimal or 0x-hex; throws ConfigError.
ControlRequest parse_control(const std::string& arg);

// A value from the command line for a message: shortened, in quotes, nothing a terminal obeys.
std::string quote_arg(const std::string& arg);

// Where the defaults are found relative to the executable.
std::string default_plugin_path();
std::string default_config_path();  // the bundled example site

// The user the service runs as; its store is in the state directory.
constexpr const char* kServiceUser = "powermon";
// The tree an installed program's /etc and /var belong to, for the program in `exe_dir`: its
// prefix, or for a prefix ending in /usr the tree above that usr ("" for /usr/bin).
std::string install_root(const std::string& exe_dir);
// The site file taken without --config: the installed one (ROOT/etc/powermon/site.json) when it
// is there and the built-in unit is not asked for, else the bundled example.
std::string default_site_path(const std::string& exe_dir, bool simulate);
std::string default_site_path(bool simulate);
// The store taken without --db: for the service user ROOT/var/lib/powermon/powermon.db, for
// anyone else powermon.db in the working directory.
std::string default_db_path(const std::string& exe_dir, const std::string& user);
std::string default_db_path();
// "0.1.0"
std::string powermon_version();

}  // namespace powermon
