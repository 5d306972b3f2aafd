// The installed tree: `cmake --install` into a scratch prefix, then the installed powermon, run
// from another directory with no --plugin and no --config, polls powermon-sim. It must load
// the plug-in and the host library from the prefix (not from the build tree), tell a service
// manager it is ready and alive (NOTIFY_SOCKET, as systemd's Type=notify sets it), and give its
// log lines the journal's priorities when standard error is the journal's stream.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace {

using apptest::Child;
using apptest::read_file;
using apptest::Scratch;
using apptest::Sim;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A datagram socket where the service manager's notifications arrive.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Everything received so far, one message a line.
    std::string Drain()
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<std::size_t>(n));
            got_ += '\n';
        }
        return got_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string got_;
};

std::string device_and_inode(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Install, TheInstalledProgramRunsFromItsPrefixAsAService)
{
    Scratch s;
    const std::string prefix = s / "prefix";
    {
        Child install({POWERMON_CMAKE, "--install", POWERMON_BUILD_DIR, "--prefix", prefix}, s / "install.out",
                      s / "install.err");
        const apptest::Exit e = install.Wait(120);
        ASSERT_TRUE(e.finished && e.code == 0) << read_file(s / "install.err");
    }
    const std::string lib = prefix + "/" POWERMON_INSTALL_LIBDIR;
    for (const std::string& f :
         {prefix + "/bin/powermon", lib + "/libkavex.so", lib + "/libpowermon_host.so",
          prefix + "/include/powermon/host/ZRVSPDevice.h", prefix + "/include/powermon/host/PMBusProtocol.h",
          prefix + "/share/powermon/example-site.json", prefix + "/lib/systemd/system/powermon.service",
          prefix + "/bin/powermon-sim", prefix + "/etc/powermon/site.json", prefix + "/etc/logrotate.d/powermon"}) {
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    }
    const std::string unit = read_file(prefix + "/lib/systemd/system/powermon.service");
    for (const char* line : {"Type=notify", "Restart=on-failure", "SupplementaryGroups=dialout", "StateDirectory=powermon",
                             "--db %S/powermon/powermon.db", "WatchdogSec="}) {
        EXPECT_TRUE(contains(unit, line)) << line;
    }
    EXPECT_TRUE(contains(unit, "ExecStart=" + prefix + "/bin/powermon ")) << unit;
    {
        // systemd's own reading of the unit.
        Child verify({"/usr/bin/systemd-analyze", "verify", prefix + "/lib/systemd/system/powermon.service"},
                     s / "verify.out", s / "verify.err");
        const apptest::Exit e = verify.Wait(60);
        ASSERT_TRUE(e.finished);
        EXPECT_EQ(e.code, 0) << read_file(s / "verify.err");
        EXPECT_EQ(read_file(s / "verify.err"), "");
    }

    // From another directory, with the defaults, as a service would run it.
    Sim sim(s, "sim", {});
    std::filesystem::create_directory(s / "run");
    const std::string err = s / "pm.err";
    apptest::write_file(err, "");
    NotifySocket notify(s / "notify");
    Child pm({prefix + "/bin/powermon", "--port", sim.Port(), "--db", "site.db", "--events", "e.jsonl"}, s / "pm.out",
             err,
             {"NOTIFY_SOCKET=" + s / "notify", "WATCHDOG_USEC=300000", "JOURNAL_STREAM=" + device_and_inode(err)},
             s / "run");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(read_file(s / "run/e.jsonl"), "\"round\":true") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(contains(read_file(s / "run/e.jsonl"), "\"round\":true")) << read_file(err);
    const std::string maps = read_file("/proc/" + std::to_string(pm.Pid()) + "/maps");
    EXPECT_TRUE(contains(maps, lib + "/libkavex.so")) << maps;
    EXPECT_TRUE(contains(maps, lib + "/libpowermon_host.so")) << maps;
    EXPECT_FALSE(contains(maps, POWERMON_BUILD_DIR "/")) << "the build tree is used: " << maps;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    pm.Signal(SIGTERM);
    const apptest::Exit e = pm.Wait(30);
    ASSERT_TRUE(e.finished);
    EXPECT_EQ(e.code, 0) << read_file(err);
    EXPECT_TRUE(std::filesystem::exists(s / "run/site.db"));

    Json::Value start;
    std::istringstream first(read_file(s / "run/e.jsonl"));
    std::string line;
    std::getline(first, line);
    ASSERT_TRUE(Json::Reader().parse(line, start)) << line;
    EXPECT_EQ(start["plugin"].asString().rfind(prefix + "/", 0), 0U) << line;
    EXPECT_FALSE(start["simulated"].asBool());

    // Under the journal every line carries its priority and no time stamp of its own.
    const std::string log = read_file(err);
    ASSERT_FALSE(log.empty());
    std::istringstream lines(log);
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' && line[1] <= '7') << line;
    }
    EXPECT_TRUE(contains(log, "<6>watching site-1000 (data id 1000): 1 AC panel, 1 DC panel")) << log;

#if POWERMON_HAVE_SYSTEMD
    const std::string said = notify.Drain();
    EXPECT_TRUE(contains(said, "READY=1")) << said;
    std::size_t pings = 0;
    for (auto at = said.find("WATCHDOG=1"); at != std::string::npos; at = said.find("WATCHDOG=1", at + 1)) ++pings;
    EXPECT_GE(pings, 2U) << "too few watchdog pings: " << said;
    EXPECT_TRUE(contains(said, "STOPPING=1")) << said;
    // After each round the status line says how the site is.
    EXPECT_TRUE(contains(said, "STATUS=1 round, 0 alarms, line healthy") ||
                contains(said, "STATUS=2 rounds, 0 alarms, line healthy"))
        << said;
#endif
}

// The manual pages are installed where man finds them, and man reads them without a warning.
TEST(Install, ManualPagesOfBothProgramsReadByMan)
{
    Scratch s;
    const std::string prefix = s / "prefix";
    {
        Child install({POWERMON_CMAKE, "--install", POWERMON_BUILD_DIR, "--prefix", prefix}, s / "install.out",
                      s / "install.err");
        const apptest::Exit e = install.Wait(120);
        ASSERT_TRUE(e.finished && e.code == 0) << read_file(s / "install.err");
    }
    for (const std::string program : {"powermon", "powermon-sim"}) {
        SCOPED_TRACE(program);
        const std::string page = prefix + "/" POWERMON_INSTALL_MANDIR "/man1/" + program + ".1.gz";
        ASSERT_TRUE(std::filesystem::exists(page)) << page;
        Child man({"/usr/bin/man", "--warnings", "-l", page}, s / (program + ".man"), s / (program + ".warn"),
                  {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"});
        const apptest::Exit e = man.Wait(60);
        ASSERT_TRUE(e.finished);
        EXPECT_EQ(e.code, 0) << read_file(s / (program + ".warn"));
        EXPECT_EQ(read_file(s / (program + ".warn")), "");
        const std::string text = read_file(s / (program + ".man"));
        for (const char* part : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES", "--seconds"}) {
            EXPECT_TRUE(contains(text, part)) << part << " in\n" << text;
        }
        // The program beside its page runs from the prefix.
        Child version({prefix + "/bin/" + program, "--version"}, s / (program + ".out"), s / (program + ".err"));
        const apptest::Exit v = version.Wait(30);
        EXPECT_TRUE(v.finished && v.code == 0) << read_file(s / (program + ".err"));
        EXPECT_TRUE(contains(read_file(s / (program + ".out")), program + " ")) << read_file(s / (program + ".out"));
    }
}

}  // namespace
