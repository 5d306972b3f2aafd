/*
 * Turns the site file's "snmp" object and the --snmp-agentx option into the agent's settings, or
 * into no settings when neither is given. The object is read first and the option then replaces
 * its socket; both sockets pass the same check. A bad value ends in a ConfigError that names the
 * place and quotes what was found, so no half-read settings are returned.
 */
#include "app/snmp/snmp_settings.h"

#include <algorithm>
#include <iterator>

#include <sys/un.h>

#include "app/common/errors.h"

namespace powermon::snmp {

namespace {

constexpr std::size_t kMaxQuoted = 40;

std::string quoted(const Json::Value& v)
{
    // An empty indentation keeps the JSON on one line, so it fits inside an error message.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    std::string s = Json::writeString(b, v);
    if (s.size() > kMaxQuoted) s = s.substr(0, kMaxQuoted) + "...";
    return s;
}

bool loopback_host(const std::string& host)
{
    return host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

const char* built_version() { return POWERMON_VERSION; }

// Returns the reason a socket is refused, worded to follow the name of the setting, or nullopt
// when it is accepted.
std::optional<std::string> agentx_problem(const std::string& socket)
{
    if (socket.empty()) return "is empty";
    // SnmpAgent hands the socket to net-snmp through c_str(), which would end at the NUL and use a
    // shorter address than the one checked here.
    if (socket.find('\0') != std::string::npos) return "holds a NUL";
    if (socket.rfind("tcp:", 0) == 0) {
        // AgentX carries no authentication: whoever can reach the socket is the master.
        const std::string rest = socket.substr(4);
        // The last colon splits off the port, so "[::1]:705" gives the host "[::1]".
        const auto colon = rest.rfind(':');
        const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
        if (!loopback_host(host))
            return "must be a Unix socket or a loopback TCP address (AgentX has no authentication)";
        return std::nullopt;
    }
    const std::string path = socket.rfind("unix:", 0) == 0 ? socket.substr(5) : socket;
    if (path.empty() || path[0] != '/') return "must be the absolute path of a Unix socket, or tcp:127.0.0.1:PORT";
    // The array must also hold the closing NUL: with 108 bytes, a path of 107 passes and one of
    // 108 is refused.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return "is longer than a Unix socket path can be (" + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
            " bytes)";
    }
    return std::nullopt;
}

namespace {

// The site file's "snmp" object.
SnmpSettings settings_of(const Json::Value& m, const std::string& file)
{
    const auto fail = [&file](const std::string& where, const std::string& what) {
        throw ConfigError("site file " + file + ": " + where + " " + what);
    };
    if (!m.isObject()) fail("\"snmp\"", "must be an object, got " + quoted(m));
    static const char* const kKeys[] = {"agentx", "ping_seconds", "name"};
    // An unknown key is an error, so a misspelt one can't quietly leave a default in force.
    for (const auto& k : m.getMemberNames()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys)) {
            fail("\"snmp\"." + quoted(Json::Value(k)), "is not a key of \"snmp\"");
        }
    }
    SnmpSettings s;
    if (m.isMember("agentx")) {
        const Json::Value& a = m["agentx"];
        if (!a.isString()) fail("\"snmp\".\"agentx\"", "must be a string, got " + quoted(a));
        if (const auto why = agentx_problem(a.asString())) fail("\"snmp\".\"agentx\"", *why + ", got " + quoted(a));
        s.agentx = a.asString();
    }
    if (m.isMember("ping_seconds")) {
        const Json::Value& p = m["ping_seconds"];
        // isInt comes first because asInt throws on a value that doesn't fit an int.
        if (!p.isInt() || p.asInt() < 1 || p.asInt() > kMaxPingSeconds) {
            fail("\"snmp\".\"ping_seconds\"",
                 "must be a whole number from 1 to " + std::to_string(kMaxPingSeconds) + ", got " + quoted(p));
        }
        s.ping_s = p.asInt();
    }
    if (m.isMember("name")) {
        const Json::Value& n = m["name"];
        if (!n.isString() || n.asString().empty())
            fail("\"snmp\".\"name\"", "must be a non-empty string, got " + quoted(n));
        s.name = n.asString();
    }
    return s;
}

}  // namespace

std::optional<SnmpSettings> snmp_settings(const Json::Value& root, const std::string& file,
                                          const std::string& agentx_option)
{
    std::optional<SnmpSettings> s;
    if (root.isObject() && root.isMember("snmp")) s = settings_of(root["snmp"], file);
    if (!agentx_option.empty()) {
        if (const auto why = agentx_problem(agentx_option)) {
            throw ConfigError("--snmp-agentx " + agentx_option.substr(0, kMaxQuoted) + ": " + *why);
        }
        // The option alone is enough to get settings; with an "snmp" object, its ping interval and
        // name stay.
        if (!s) s.emplace();
        s->agentx = agentx_option;
    }
    return s;
}

}  // namespace powermon::snmp
