// The service unit's sandbox against what powermon really does: powermon run as an unprivileged
// user, as the service runs it (a serial line, the store, the events, a log file, the status
// page, a broker and snmpd's AgentX socket), under strace, and every call it makes must be one
// the unit's SystemCallFilter= lines allow, every socket one of RestrictAddressFamilies=. No
// systemd is needed: the filter's groups are expanded by systemd-analyze, the calls are those
// strace saw.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker.h"
#include "commands.h"
#include "snmp_site.h"

namespace {

constexpr int kTerminalTries = 8;

using apptest::Child;
using apptest::read_file;
using apptest::Scratch;
using pkgtest::Ran;
using pkgtest::run;

// The calls of a filter group or a single call, groups expanded as systemd-analyze lists them.
std::set<std::string> calls_of(const Scratch& s, const std::string& name)
{
    if (name.empty() || name[0] != '@') return {name};
    const Ran listed = run(s, {"/usr/bin/systemd-analyze", "syscall-filter", "--no-pager", name});
    EXPECT_EQ(listed.code, 0) << name << ": " << listed.err;
    std::set<std::string> out;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
        const auto from = line.find_first_not_of(' ');
        if (from == std::string::npos || from == 0) continue;  // blank, or the group's own name
        const std::string word = line.substr(from);
        if (word[0] == '#') continue;
        const std::set<std::string> more = calls_of(s, word);
        out.insert(more.begin(), more.end());
    }
    return out;
}

// What the unit's SystemCallFilter= lines allow: the allowed lists less the denied (~) ones.
std::set<std::string> allowed_by(const Scratch& s, const std::string& unit)
{
    std::set<std::string> allow, deny;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        const std::string key = "SystemCallFilter=";
        if (line.rfind(key, 0) != 0) continue;
        std::string list = line.substr(key.size());
        const bool denied = !list.empty() && list[0] == '~';
        if (denied) list.erase(0, 1);
        std::istringstream words(list);
        for (std::string w; words >> w;) {
            const std::set<std::string> calls = calls_of(s, w);
            (denied ? deny : allow).insert(calls.begin(), calls.end());
        }
    }
    for (const auto& d : deny) allow.erase(d);
    return allow;
}

TEST(ServiceSyscalls, EveryCallPowermonMakesAsTheServiceIsOneTheUnitAllows)
{
    if (geteuid() != 0) GTEST_SKIP() << "running powermon as another user needs root";
    // The unprivileged user runs the build tree's programs and libraries in place: a tree below a
    // directory closed to others (a clone in a mktemp -d directory) cannot be run by it at all.
    for (auto dir = std::filesystem::path(POWERMON_BIN).parent_path(); dir != dir.root_path();
         dir = dir.parent_path()) {
        const auto perms = std::filesystem::status(dir).permissions();
        if ((perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) {
            GTEST_SKIP() << dir << " is closed to other users, so the service's user cannot run the build tree";
        }
    }
    Scratch s;
    const std::string unit = read_file(POWERMON_UNIT_TEMPLATE);
    const std::set<std::string> allowed = allowed_by(s, unit);
    ASSERT_GT(allowed.size(), 100U) << "no filter read from " POWERMON_UNIT_TEMPLATE;
    EXPECT_EQ(allowed.count("read"), 1U);
    EXPECT_EQ(allowed.count("setuid"), 0U) << "@privileged is denied";

    // The scratch directory open to the unprivileged user, who runs the unit and powermon.
    const std::string dir = s / "";
    ::chmod(dir.c_str(), 01777);
    // powermon-sim as that user too, so its terminal is the user's. A terminal whose lock file
    // a process run as root left behind is one the user cannot lock: another is taken then.
    std::vector<std::string> sim_args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      POWERMON_SIM_BIN};
    std::vector<std::unique_ptr<Child>> sims;
    std::string port;
    for (int i = 0; i < kTerminalTries && port.empty(); ++i) {
        const std::string out_path = s / ("sim" + std::to_string(i) + ".out");
        sims.push_back(std::make_unique<Child>(sim_args, out_path, s / "sim.err"));
        ASSERT_TRUE(pkgtest::wait_for([&] { return read_file(out_path).find('\n') != std::string::npos; }, 10))
            << read_file(s / "sim.err");
        const std::string out = read_file(out_path);
        const std::string tty = out.substr(0, out.find('\n'));
        std::string lock = "/run/lock/LCK.." + tty.substr(std::string("/dev/").size());
        std::replace(lock.begin() + static_cast<std::ptrdiff_t>(std::string("/run/lock/").size()), lock.end(), '/',
                     '_');
        if (!std::filesystem::exists(lock)) port = tty;
    }
    ASSERT_FALSE(port.empty()) << "every terminal had a lock file left behind";
    mqtttest::Broker broker(s);
    snmptest::Master snmpd(s);
    ::chmod(snmpd.Socket().c_str(), 0666);  // snmpd's own socket, as agentXPerms would open it

    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
    const std::vector<std::string> powermon{POWERMON_BIN,    "--port",      port,          "--rounds",    "3",
                                            "--db",          s / "h.db",    "--events",    s / "e.jsonl", "--log",
                                            s / "pm.log",    "--http",      "127.0.0.1:0", "--mqtt",      url,
                                            "--snmp-agentx", snmpd.Socket()};
    std::vector<std::string> args{"/usr/bin/strace", "-f", "-qq", "-o", s / "trace.txt", "-u", "nobody"};
    args.insert(args.end(), powermon.begin(), powermon.end());
    // A sanitizer build's leak check cannot run under ptrace; the rest of its checks can.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    const Ran traced = run(s, args, {no_leak_check}, 60);
    ASSERT_EQ(traced.code, 0) << traced.err << read_file(s / "pm.log");
    ASSERT_GE(pkgtest::rounds_in(s / "e.jsonl"), 3U);
    EXPECT_NE(read_file(s / "pm.log").find("mqtt: connected"), std::string::npos) << read_file(s / "pm.log");
    EXPECT_NE(read_file(s / "pm.log").find("SNMP agent connected"), std::string::npos) << read_file(s / "pm.log");

    // Each call strace saw from powermon's start on ("PID name(" or "PID <... name resumed>").
    std::set<std::string> made;
    std::set<std::string> families;
    const std::regex socket_call(R"(\bsocket\((AF_[A-Z0-9]+))");
    const std::regex call(R"(^\d+\s+(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>))");
    std::istringstream trace(read_file(s / "trace.txt"));
    bool started = false;
    for (std::string line; std::getline(trace, line);) {
        started = started || line.find("execve(\"" POWERMON_BIN "\"") != std::string::npos;
        std::smatch m;
        if (started && std::regex_search(line, m, call)) made.insert(m[1]);
        if (started && std::regex_search(line, m, socket_call)) families.insert(m[1]);
    }
    ASSERT_TRUE(started) << "powermon's start not in the trace";
    ASSERT_GT(made.size(), 20U);
    for (const std::string& c : made) EXPECT_EQ(allowed.count(c), 1U) << c << " is not allowed by the unit";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nRestrictAddressFamilies=([^\n]*)")));
    const std::string restricted = " " + m[1].str() + " ";
    EXPECT_EQ(families.count("AF_UNIX"), 1U) << "no unix socket: the AgentX link is not in the trace";
    for (const std::string& f : families) {
        EXPECT_NE(restricted.find(" " + f + " "), std::string::npos) << f << " sockets are not allowed by the unit";
    }
}

}  // namespace
