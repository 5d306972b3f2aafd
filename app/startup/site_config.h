// The site file: the master's settings as the plug-in reads them, plus the line settings that
// powermon itself uses (port, baud, address, version, timeout). Everything is checked here, before
// the plug-in sees it, so a bad file ends the program with one line naming the key at fault.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "app/mqtt/mqtt_settings.h"
#include "host/plugin_facts.h"

namespace powermon {

// "http": the status page, its API and /metrics, served by configuration (a service has no
// --http on its command line). --http and --http-token-file replace what they give.
struct HttpSettings {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free port, printed at start
    std::vector<std::string> hosts;  // names it may be reached by besides its address (--http-host)
    std::string token_file;  // control commands over HTTP with the token in this file
    bool legacy_metrics = false;  // also the old powermon_value family, for one more release
};

struct SiteConfig {
    std::string path;          // where it was read from, for messages
    Json::Value root;          // the whole file, handed to the master's InitSetting
    unsigned int data_id = 0;  // the master's
    std::string port;          // empty: none given
    int baud = 9600;
    unsigned char address = 1;
    unsigned char version = 0x21;
    int timeout_ms = 2000;
    std::optional<MqttSettings> mqtt;  // "mqtt": report to a broker
    std::optional<HttpSettings> http;  // "http": serve the status page
};

constexpr int kMaxTimeoutMs = static_cast<int>(host::kMaxTimeoutMs);
// A site file of 255 AC and 255 DC panels is some tens of kilobytes; anything larger is not one.
constexpr std::size_t kMaxSiteFileBytes = std::size_t{1024} * 1024;

// Reads and checks a site file; throws ConfigError with a one-line message.
SiteConfig load_site_file(const std::string& path);
// Checks the text of a site file; `name` is used in messages.
SiteConfig parse_site_text(const std::string& text, const std::string& name);

}  // namespace powermon
