#include "app/mqtt/mqtt_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/common/errors.h"

namespace powermon {

namespace {

constexpr long kMaxPort = 65535;
// A password longer than this is not a password but the wrong file.
constexpr std::size_t kMaxPasswordBytes = 4096;
// MQTT limits a topic to 65535 bytes; ours stay far below, and a site name is a short label.
constexpr std::size_t kMaxTopicPart = 200;

}  // namespace

MqttUrl parse_mqtt_url(const std::string& url)
{
    MqttUrl u;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        u.tls = true;
    } else {
        throw ConfigError("--mqtt " + url + ": must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        throw ConfigError("--mqtt " + url + ": no user or password on the command line; use \"username\" and "
                          "\"password_file\" of the site file's \"mqtt\"");
    }
    std::string host = rest;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) throw ConfigError("--mqtt " + url + ": unclosed [ in the host");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw ConfigError("--mqtt " + url + ": expected :PORT after the host");
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?#") != std::string::npos) {
        throw ConfigError("--mqtt " + url + ": no host name");
    }
    u.host = host;
    if (!port.empty() || rest.find(':') != std::string::npos) {
        char* end = nullptr;
        errno = 0;
        const long p = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || errno != 0 || *end != '\0' || p < 1 || p > kMaxPort) {
            throw ConfigError("--mqtt " + url + ": PORT must be from 1 to 65535");
        }
        u.port = static_cast<int>(p);
    }
    return u;
}

std::optional<std::string> topic_problem(const std::string& topic, bool allow_levels)
{
    if (topic.empty()) return "is empty";
    if (topic.size() > kMaxTopicPart) return "is longer than " + std::to_string(kMaxTopicPart) + " bytes";
    if (topic.front() == '$') return "starts with '$', which brokers keep for themselves";
    if (topic.find_first_of("+#") != std::string::npos) return "holds a wildcard ('+' or '#')";
    for (const char c : topic) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "holds a control character";
    }
    if (!allow_levels && topic.find('/') != std::string::npos) return "holds a '/'";
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos) {
        return "has an empty level";
    }
    return std::nullopt;
}

void complete_mqtt(MqttSettings& m, unsigned int master_id)
{
    if (m.port == 0) m.port = m.tls ? kDefaultMqttTlsPort : kDefaultMqttPort;
    if (m.site.empty()) m.site = "site-" + std::to_string(master_id);
    if (m.client_id.empty()) m.client_id = "powermon-" + m.site;
}

std::string read_password_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("mqtt password file " + path + ": cannot read it: " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw ConfigError("mqtt password file " + path + ": its first line is empty");
    if (line.size() > kMaxPasswordBytes) throw ConfigError("mqtt password file " + path + ": its first line is too long");
    return line;
}

}  // namespace powermon
