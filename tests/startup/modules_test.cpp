// The status page, the broker and the SNMP agent are modules powermon loads only when they are
// asked for: a run without them maps none of their libraries (read from /proc/PID/maps while it
// runs), a run with one maps it, and a module that cannot be loaded is a configuration error that
// names the file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using apptest::read_file;
using apptest::Scratch;
using apptest::write_file;
using Powermon = apptest::PowermonRun<60>;

// A port nobody listens on now, on 127.0.0.1.
int free_port()
{
    // The address is left with port 0, so bind makes the kernel pick an unused port and
    // getsockname reads back which one. The socket never listens and is closed before the return,
    // so a connection to that port is refused unless another process takes it in the meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Closed before the throw, so a failed bind does not leak the descriptor.
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(a.sin_port);
}

// The files mapped into a running powermon once its first round is in the events.
std::string maps_while_running(Powermon& p, const std::string& events)
{
    // Shorter than the run's own --seconds 50, so a healthy powermon is still alive when the wait
    // ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(events).find("\"event\":\"values\"") == std::string::npos) {
        // A powermon that has exited ends the wait at once. The function returns a string, so it
        // cannot use ASSERT; it records the failure and returns an empty text, which the caller's
        // check for libkavex.so then turns into a stop.
        if (!p.child->Running() || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no round: " << read_file(p.err);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read before the signal, since a process that has exited has no mappings left to list.
    std::string maps = read_file("/proc/" + std::to_string(p.child->Pid()) + "/maps");
    p.child->Signal(SIGTERM);
    EXPECT_TRUE(apptest::ExitsWith(p, 0)) << read_file(p.err);
    return maps;
}

// Runs powermon once per case and looks for every library of all three features in its maps, so
// each run proves both what is loaded and what is left out.
TEST(PowermonModules, EachFeatureMapsItsLibrariesOnlyWhenAskedFor)
{
    // Each of them brings OpenSSL.
    const std::vector<std::string> page_libs = {"powermon-page.so", "libcpp-httplib", "libssl", "libcrypto"};
    // These are substrings searched for in the maps text, so a version suffix on a library's file
    // name does not matter.
    const std::vector<std::string> broker_libs = {"powermon-mqtt.so", "libmosquitto", "libssl", "libcrypto"};
    const std::vector<std::string> snmp_libs = {"powermon-snmp.so", "libnetsnmp", "libssl", "libcrypto"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> mapped;
    };
    Scratch s;
    // The broker's port has no listener and the SNMP socket does not exist: the libraries must be
    // mapped, and the rounds go on, without a peer to talk to.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"page", {"--http", "127.0.0.1:0"}, page_libs},
        {"broker", {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(free_port())}, broker_libs},
        {"snmp", {"--snmp-agentx", s / "no-snmpd.sock"}, snmp_libs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string events = s / (std::string(c.name) + ".jsonl");
        std::vector<std::string> args = {"--simulate", "--seconds", "50", "--db", s / (std::string(c.name) + ".db"),
                                         "--events",   events};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Powermon p(s, c.name, args);
        const std::string maps = maps_while_running(p, events);
        // The plug-in is mapped in every run, so finding it shows the maps were really read.
        // Without this, an empty text would pass all the "not mapped" checks of the "none" case.
        ASSERT_NE(maps.find("libkavex.so"), std::string::npos) << maps;
        for (const auto* libs : {&page_libs, &broker_libs, &snmp_libs}) {
            for (const auto& lib : *libs) {
                // Decided by the case's own list, not by the list being walked, because the three
                // overlap. In the "page" case, libssl met in broker_libs is still wanted, while
                // libmosquitto is not.
                const bool wanted = std::find(c.mapped.begin(), c.mapped.end(), lib) != c.mapped.end();
                EXPECT_EQ(maps.find(lib) != std::string::npos, wanted) << lib << (wanted ? " not mapped" : " mapped");
            }
        }
    }
}

// powermon copied into a tree of its own, whose lib/powermon holds what each case puts there.
TEST(PowermonModules, AModuleThatCannotBeLoadedIsAConfigurationErrorNamingTheFile)
{
    struct Case {
        const char* name;
        const char* option;
        const char* file;
        std::string content;  // copied from this module; empty: the file is missing
        std::vector<std::string> said;
    };
    // The first two cases fail in the dynamic loader, whose own words are expected after
    // powermon's. The last two are real shared objects that powermon itself turns down.
    const std::vector<Case> cases = {
        {"missing", "--http", "powermon-page.so", "", {"cannot load the status page's module ", "No such file"}},
        {"not a module",
         "--http",
         "powermon-page.so",
         "text",
         {"cannot load the status page's module ", "invalid ELF header"}},
        {"another build",
         "--snmp-agentx",
         "powermon-snmp.so",
         POWERMON_OTHER_BUILD_MODULE,
         {"cannot load the SNMP agent's module ", "another build (0.0.0-other"}},
        {"no entry point",
         "--mqtt",
         "powermon-mqtt.so",
         POWERMON_NO_ENTRY_MODULE,
         {"the broker's module ", "has no entry point powermon_make_broker"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so the module of one case cannot be found by the next; the
        // first two use the same file name.
        Scratch s;
        namespace fs = std::filesystem;
        fs::create_directories(s / "bin");
        fs::create_directories(s / "lib/powermon");
        fs::copy_file(POWERMON_BIN, s / "bin/powermon");
        const std::string module = s / (std::string("lib/powermon/") + c.file);
        if (c.content == "text") {
            // Long enough to hold an ELF header, so the loader complains of its content and not of
            // a file that is too short.
            write_file(module, std::string(256, '#'));
        } else if (!c.content.empty()) {
            fs::copy_file(c.content, module);
        }
        const std::string value = std::string(c.option) == "--http" ? "127.0.0.1:0"
            : std::string(c.option) == "--mqtt"                     ? "mqtt://127.0.0.1:1"
                                                                    : s / "no-snmpd.sock";
        // The site file and the plug-in are named outright because the copied tree holds neither;
        // otherwise their absence could be the configuration error instead of the module.
        const std::vector<std::string> args = {s / "bin/powermon",
                                               "--simulate",
                                               "--rounds",
                                               "1",
                                               "--config",
                                               POWERMON_EXAMPLE_SITE,
                                               "--plugin",
                                               POWERMON_PLUGIN,
                                               "--db",
                                               s / "h.db",
                                               "--events",
                                               s / "e.jsonl",
                                               c.option,
                                               value};
        apptest::Child p(args, s / "out", s / "err");
        const apptest::Exit e = p.Wait(30);
        const std::string err = read_file(s / "err");
        EXPECT_EQ(e.code, 2) << err;
        for (const auto& text : c.said) EXPECT_NE(err.find(text), std::string::npos) << text << " in: " << err;
        // The whole path is looked for, which also shows that the module was sought beside the
        // copied program and not in the build tree.
        EXPECT_NE(err.find(module), std::string::npos) << err;
        // Nothing was polled or stored.
        EXPECT_FALSE(fs::exists(s / "h.db"));
    }
}

}  // namespace
