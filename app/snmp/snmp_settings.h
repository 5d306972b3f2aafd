// Whether and how powermon serves SNMP: the site file's "snmp" object, or --snmp-agentx SOCKET
// for a quick try. Off unless one of them is given. Checked before anything is started.
#pragma once

#include <optional>
#include <string>

#include <json/json.h>

namespace powermon::snmp {

// net-snmp's own default for the master agent's AgentX socket.
constexpr const char* kDefaultAgentxSocket = "/var/agentx/master";
constexpr int kDefaultPingSeconds = 5;
constexpr int kMaxPingSeconds = 3600;

struct SnmpSettings {
    // The master agent's AgentX socket: a Unix socket path (optionally "unix:PATH"), or
    // "tcp:HOST:PORT" on a loopback address.
    std::string agentx = kDefaultAgentxSocket;
    // How often the master is pinged; a master that went away is looked for again as often.
    int ping_s = kDefaultPingSeconds;
    std::string name;  // the site's name; empty: the MQTT site name, or "site-" + the master's id
};

// The settings from the site file's "snmp" (`root` is the whole file, `file` its name for
// messages) and --snmp-agentx (empty: not given); nothing when SNMP is off. Throws ConfigError.
std::optional<SnmpSettings> snmp_settings(const Json::Value& root, const std::string& file,
                                          const std::string& agentx_option);

// The version of powermon and of the plug-in built with it.
const char* built_version();

// Why `socket` cannot be the AgentX socket, or nothing when it can.
std::optional<std::string> agentx_problem(const std::string& socket);

}  // namespace powermon::snmp
