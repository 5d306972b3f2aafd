// A real SNMP set-up for the tests: Debian's snmpd as the AgentX master on a loopback UDP port
// picked here, its AgentX socket in the test's scratch directory, snmptrapd as its trap sink, and
// the net-snmp clients (snmpget, snmpwalk) run as a person would, reading object ids by number
// (no IETF MIB modules are installed).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace snmptest {

using apptest::Child;
using apptest::Scratch;

inline int free_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback UDP port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool wait_for(const std::function<bool()>& done, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A command's standard output (its standard error is dropped).
inline std::string output_of(const std::string& command)
{
    std::string out;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// One varbind as the clients print it with -On -Ox: strings decoded from their hex.
struct Varbind {
    std::string oid;  // ".1.3.6..."
    std::string type;  // "INTEGER", "Gauge32", "Hex-STRING", "Timeticks", "OID", "" (empty string)
    std::string value;
    long long Number() const { return std::stoll(value); }
};

// Every varbind in `text`: a walk's lines, or one trap as snmptrapd logs it (tab-separated).
inline std::vector<Varbind> parse_varbinds(const std::string& text)
{
    static const std::regex head(R"((\.\d+(?:\.\d+)+) = (?:([A-Za-z0-9-]+): |""))");
    std::vector<Varbind> out;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // value start, match start
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
        Varbind v;
        v.oid = (*it)[1];
        v.type = (*it)[2];
        out.push_back(v);
        spans.emplace_back(static_cast<std::size_t>(it->position() + it->length()),
                           static_cast<std::size_t>(it->position()));
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::size_t end = k + 1 < out.size() ? spans[k + 1].second : text.size();
        std::string raw = text.substr(spans[k].first, end - spans[k].first);
        while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back())) != 0) raw.pop_back();
        Varbind& v = out[k];
        if (v.type == "Hex-STRING") {
            std::string bytes;
            std::string hex;
            for (const char c : raw) {
                if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
                hex += c;
                if (hex.size() == 2) {
                    bytes += static_cast<char>(std::stoi(hex, nullptr, 16));
                    hex.clear();
                }
            }
            v.value = bytes;
        } else if (v.type == "Timeticks") {
            v.value = raw.substr(1, raw.find(')') - 1);
        } else if (v.type == "STRING" && raw.size() >= 2 && raw.front() == '"') {
            v.value = raw.substr(1, raw.size() - 2);
        } else {
            v.value = raw;
        }
    }
    return out;
}

// snmpd as the AgentX master, with snmptrapd as its only trap sink.
class Master {
public:
    explicit Master(const Scratch& s) : scratch_(s), port_(free_udp_port()), trap_port_(free_udp_port())
    {
        ::mkdir((s / "persist").c_str(), 0700);
        apptest::write_file(s / "snmptrapd.conf", "disableAuthorization yes\n");
        traps_ =
            std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/snmptrapd", "-f", "-C", "-c",
                                                             s / "snmptrapd.conf", "-Lf", s / "traps.log", "-n", "-On",
                                                             "-Ox", "udp:127.0.0.1:" + std::to_string(trap_port_)},
                                    s / "snmptrapd.out", s / "snmptrapd.err", Env());
        if (!wait_for([&] { return apptest::read_file(s / "traps.log").find("NET-SNMP version") != std::string::npos; },
                      10)) {
            throw std::runtime_error("snmptrapd did not start: " + apptest::read_file(s / "snmptrapd.err"));
        }
        Start();
    }
    ~Master()
    {
        Kill();
        if (traps_) {
            traps_->Signal(SIGTERM);
            traps_->Wait(10);
        }
    }

    void Start()
    {
        apptest::write_file(
            scratch_ / "snmpd.conf",
            "master agentx\nagentXSocket unix:" + Socket() + "\nagentaddress udp:127.0.0.1:" + std::to_string(port_) +
                "\nrocommunity public 127.0.0.1\ntrap2sink 127.0.0.1:" + std::to_string(trap_port_) + " public\n");
        child_ =
            std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-C", "-c",
                                                             scratch_ / "snmpd.conf", "-Lf", scratch_ / "snmpd.log"},
                                    scratch_ / "snmpd.out", scratch_ / "snmpd.err", Env());
        if (!wait_for([this] { return !Get(".1.3.6.1.2.1.1.3.0").empty(); }, 10)) {
            throw std::runtime_error("snmpd did not start: " + apptest::read_file(scratch_ / "snmpd.log"));
        }
    }
    void Kill()
    {
        if (!child_) return;
        child_->Signal(SIGKILL);
        child_->Wait(10);
        child_.reset();
    }

    std::string Socket() const { return scratch_ / "agentx"; }
    // The environment of every net-snmp program here: no MIB modules, no state outside the
    // scratch directory, no configuration of the host's.
    std::vector<std::string> Env() const
    {
        return {"MIBS=", "SNMP_PERSISTENT_DIR=" + scratch_ / "persist", "SNMPCONFPATH=" + scratch_ / "persist"};
    }
    std::string Client(const char* program, const std::string& args) const
    {
        std::string env;
        for (const auto& e : Env()) env += e + " ";
        return env + program + " -v2c -c public -On -Ox -m '' -t 2 -r 1 127.0.0.1:" + std::to_string(port_) + " " +
            args;
    }
    // The varbinds of snmpget; empty when nothing answered.
    std::vector<Varbind> Get(const std::string& oids) const
    {
        return parse_varbinds(output_of(Client("snmpget", oids)));
    }
    // A walk by GETNEXT, as snmpwalk does it.
    std::vector<Varbind> Walk(const std::string& subtree) const
    {
        return parse_varbinds(output_of(Client("snmpwalk", subtree)));
    }
    std::vector<Varbind> BulkWalk(const std::string& subtree) const
    {
        return parse_varbinds(output_of(Client("snmpbulkwalk", subtree)));
    }
    // Each trap logged so far, as its varbinds.
    std::vector<std::vector<Varbind>> Traps() const
    {
        const std::string log = apptest::read_file(scratch_ / "traps.log");
        std::vector<std::vector<Varbind>> out;
        std::size_t at = log.find("[UDP: ");
        while (at != std::string::npos) {
            const std::size_t next = log.find("[UDP: ", log.find("]:", at) + 2);
            out.push_back(parse_varbinds(log.substr(at, next == std::string::npos ? std::string::npos : next - at)));
            at = next;
        }
        return out;
    }

private:
    const Scratch& scratch_;
    int port_;
    int trap_port_;
    std::unique_ptr<Child> traps_;
    std::unique_ptr<Child> child_;
};

}  // namespace snmptest
