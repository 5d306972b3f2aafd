// Where and how powermon reports to an MQTT broker: the "mqtt" object of the site file, or
// --mqtt URL for a quick try. Checked before anything is started, like every other key.
#pragma once

#include <optional>
#include <string>

namespace powermon {

struct MqttSettings {
    std::string host;
    int port = 0;                // 0: 1883, or 8883 with TLS
    std::string client_id;       // empty: "powermon-" + site
    std::string topic_prefix = "powermon";
    std::string site;            // empty: "site-" + the master's data id
    // TLS: the broker's certificate is checked against ca_file, and its name against host.
    bool tls = false;
    std::string ca_file;
    std::string cert_file;       // a client certificate, with key_file; both or neither
    std::string key_file;
    std::string username;
    std::string password_file;   // the password is read from here, never from the site file
    int keepalive_s = 60;
    bool commands = false;       // control requests from the command topic are run
    int health_s = 60;           // how often the link's health is published
    int reconnect_max_s = 60;    // the longest wait between two connection attempts
    // Home Assistant MQTT discovery ("discovery": "homeassistant"): a retained config for every
    // value under the discovery prefix.
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    std::string software_version;  // powermon's, in the discovery configs' device
};

constexpr int kDefaultMqttPort = 1883;
constexpr int kDefaultMqttTlsPort = 8883;

// What --mqtt gives: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; throws ConfigError.
struct MqttUrl {
    std::string host;
    int port = 0;
    bool tls = false;
};
MqttUrl parse_mqtt_url(const std::string& url);

// A topic level or prefix we publish under: no wildcards, no empty level, not starting with '$'.
// Returns the reason it is not one, or nothing when it is fine.
std::optional<std::string> topic_problem(const std::string& topic, bool allow_levels);

// Fills the defaults that depend on the rest of the site (port, site name, client id).
void complete_mqtt(MqttSettings& m, unsigned int master_id);

// The password file's first line, without its line end; throws ConfigError naming the file
// (never its content) when it cannot be read or is empty.
std::string read_password_file(const std::string& path);

}  // namespace powermon
