// The command line of powermon.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace powermon {

struct ControlRequest {
    std::string given;  // as written on the command line, for messages
    int code = 0;
    bool has_byte = false;
    unsigned char byte = 0;
};

struct Options {
    std::string config;  // empty: the bundled example site
    std::string port;
    std::string db = "powermon.db";
    long rounds = 0;     // 0: no limit
    double seconds = 0;  // 0: no limit
    std::string events;
    std::vector<std::string> control_args;
    std::vector<ControlRequest> controls;
    std::string plugin;  // empty: the one built beside the executable
    std::string log_file;
    double retention_days = 30;
    std::string sim_scenario;
};

// Declares the options on `app`, storing into `o`.
void declare_options(CLI::App& app, Options& o);
// After parsing: checks what CLI11 cannot (the --control values); throws ConfigError.
void finish_options(Options& o);
// "CODE" or "CODE:BYTE", BYTE decimal or 0x-hex; throws ConfigError.
ControlRequest parse_control(const std::string& arg);

// Where the defaults are found relative to the executable.
std::string default_plugin_path();
std::string default_config_path();

}  // namespace powermon
