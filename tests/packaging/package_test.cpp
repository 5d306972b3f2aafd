// The Debian package: made by cpack from this build tree, listed, read by lintian, installed
// into a scratch root with dpkg --root (its maintainer scripts run against that root: the
// machine's own users, units and /etc are never touched), its unit checked and scored by
// systemd-analyze, the installed programs run from that root, its logrotate file run, and the
// package removed and purged again.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"

namespace {

namespace fs = std::filesystem;
using apptest::Child;
using apptest::read_file;
using apptest::Scratch;
using apptest::Sim;
using apptest::write_file;
using pkgtest::contains;
using pkgtest::Ran;
using pkgtest::rounds_in;
using pkgtest::run;
using pkgtest::wait_for;

Json::Value first_event(const std::string& events)
{
    std::istringstream in(read_file(events));
    std::string line;
    std::getline(in, line);
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(line, v)) << line;
    return v;
}

// The lintian warnings the package keeps, each with its reason; anything else lintian says at
// warning level or above fails the test. None is kept now.
const std::map<std::string, std::string> kKeptWarnings = {};

void make_executable(const std::string& path, const std::string& text)
{
    write_file(path, text);
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
}

// A root dpkg can install into: its database, and the users and groups of a fresh system.
void make_root(const std::string& root)
{
    fs::create_directories(root + "/var/lib/dpkg/info");
    fs::create_directories(root + "/var/lib/dpkg/updates");
    fs::create_directories(root + "/etc");
    write_file(root + "/var/lib/dpkg/status", "");
    write_file(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    write_file(root + "/etc/group", "root:x:0:\ndialout:x:20:\n");
}

// `text` with each `{NAME}` replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// Commands the maintainer scripts may call, put first on their PATH: systemd-sysusers and
// systemd-tmpfiles run for real only when told to work inside `root`; systemctl and
// deb-systemd-invoke, which act on the running system, only say that they were called.
void make_stubs(const std::string& dir, const std::string& root, const std::string& calls)
{
    constexpr const char* kInsideRootOnly = R"(#!/bin/sh
echo "{TOOL} $*" >> '{CALLS}'
case " $* " in *" --root={ROOT} "*) exec /usr/bin/{TOOL} "$@" ;; esac
echo 'refused: not inside the scratch root' >> '{CALLS}'
exit 1
)";
    constexpr const char* kSayOnly = R"(#!/bin/sh
echo "{TOOL} $*" >> '{CALLS}'
exit 0
)";
    fs::create_directories(dir);
    for (const char* tool : {"systemd-sysusers", "systemd-tmpfiles"}) {
        make_executable(dir + "/" + tool, fill(kInsideRootOnly, {{"TOOL", tool}, {"CALLS", calls}, {"ROOT", root}}));
    }
    for (const char* tool : {"systemctl", "deb-systemd-invoke", "deb-systemd-helper", "useradd", "adduser"}) {
        make_executable(dir + "/" + tool, fill(kSayOnly, {{"TOOL", tool}, {"CALLS", calls}}));
    }
}

std::string passwd_entry(const std::string& passwd, const std::string& user)
{
    std::istringstream in(passwd);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(user + ":", 0) == 0) return line;
    }
    return {};
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(line);
    while (std::getline(in, f, ':')) out.push_back(f);
    if (!line.empty() && line.back() == ':') out.emplace_back();
    return out;
}

TEST(Package, BuiltListedLintedInstalledIntoAScratchRootRunAndRemoved)
{
    if (geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to give the files their owners";
    Scratch s;
    const std::string machine_passwd = read_file("/etc/passwd");
    const std::string machine_group = read_file("/etc/group");

    // --- Made by cpack from this build tree ---
    const std::string out = s / "pkg";
    const Ran made =
        run(s, {POWERMON_CPACK, "-G", "DEB", "--config", POWERMON_BUILD_DIR "/CPackConfig.cmake", "-B", out});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    std::string deb;
    for (const auto& f : fs::directory_iterator(out)) {
        if (f.path().extension() == ".deb") deb = f.path();
    }
    ASSERT_FALSE(deb.empty()) << made.out;
    EXPECT_EQ(fs::path(deb).filename().string().rfind("powermon_", 0), 0U) << deb;

    // --- Listed: every file where Debian has it, owned by root ---
    const Ran listed = run(s, {"/usr/bin/dpkg-deb", "-c", deb});
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::map<std::string, std::string> modes;  // path -> mode and owner
    {
        std::istringstream in(listed.out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string mode, owner, size, date, time, path;
            w >> mode >> owner >> size >> date >> time >> path;
            EXPECT_EQ(owner, "root/root") << line;
            modes[path.substr(1)] = mode;
        }
    }
    for (const char* f : {"/usr/bin/powermon", "/usr/bin/powermon-sim"}) EXPECT_EQ(modes[f], "-rwxr-xr-x") << f;
    for (const char* f : {"/usr/lib/powermon/libkavex.so", "/usr/lib/powermon/libpowermon_host.so",
                          "/usr/lib/powermon/powermon-page.so", "/usr/lib/powermon/powermon-mqtt.so",
                          "/usr/lib/powermon/powermon-snmp.so", "/etc/powermon/site.json", "/etc/logrotate.d/powermon",
                          "/lib/systemd/system/powermon.service", "/usr/share/doc/powermon/README.md",
                          "/usr/share/doc/powermon/copyright", "/usr/share/doc/powermon/changelog.gz",
                          "/usr/lib/sysusers.d/powermon.conf", "/usr/lib/tmpfiles.d/powermon.conf",
                          "/usr/share/powermon/example-site.json", "/usr/share/snmp/mibs/POWERMON-MIB.mib",
                          "/usr/share/man/man1/powermon.1.gz", "/usr/share/man/man1/powermon-sim.1.gz"}) {
        EXPECT_EQ(modes.count(f), 1U) << f << " is not in the package:\n" << listed.out;
    }
    for (const auto& [path, mode] : modes) {
        EXPECT_FALSE(contains(path, "/include/")) << "the framework's headers are not packaged: " << path;
    }
    const Ran depends = run(s, {"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
    for (const char* lib : {"libc6", "libsqlite3", "libjsoncpp", "libmosquitto", "libspdlog", "systemd"}) {
        EXPECT_TRUE(contains(depends.out, lib)) << lib << " missing from Depends: " << depends.out;
    }
    const Ran conffiles = run(s, {"/usr/bin/dpkg-deb", "-I", deb, "conffiles"});
    EXPECT_EQ(conffiles.out, "/etc/powermon/site.json\n/etc/logrotate.d/powermon\n");

    // --- lintian: no error, and only the warnings kept above ---
    const Ran lint = run(s, {"/usr/bin/lintian", "--no-cfg", deb}, {}, 240);
    EXPECT_NE(lint.code, -1) << "lintian did not finish";
    {
        std::istringstream in(lint.out);
        for (std::string line; std::getline(in, line);) {
            EXPECT_NE(line.rfind("E: ", 0), 0U) << line;
            if (line.rfind("W: ", 0) == 0) {
                std::istringstream w(line.substr(3));
                std::string pkg, tag;
                w >> pkg >> tag;
                EXPECT_EQ(kKeptWarnings.count(tag), 1U) << "a warning not kept on purpose: " << line;
            }
        }
    }

    // --- Installed into a scratch root; the maintainer scripts work inside it ---
    const std::string root = s / "root";
    const std::string calls = s / "calls.txt";
    make_root(root);
    make_stubs(s / "stubs", root, calls);
    const std::vector<std::string> env{"PATH=" + s / "stubs" + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    const std::vector<std::string> dpkg{"/usr/bin/dpkg", "--root=" + root, "--force-script-chrootless",
                                        "--force-depends", "--log=/dev/null"};
    auto dpkg_with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = dpkg;
        args.insert(args.end(), more.begin(), more.end());
        return run(s, args, env);
    };
    const Ran installed = dpkg_with({"-i", deb});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    const std::string said = read_file(calls);
    EXPECT_TRUE(contains(said, "systemd-sysusers --root=" + root + " powermon.conf")) << said;
    EXPECT_TRUE(contains(said, "systemd-tmpfiles --root=" + root + " --create powermon.conf")) << said;
    EXPECT_FALSE(contains(said, "refused")) << said;
    EXPECT_FALSE(contains(said, "systemctl")) << "the running system was told: " << said;

    // The system user, in dialout, with the state directory as its home and no shell.
    const std::vector<std::string> user = fields(passwd_entry(read_file(root + "/etc/passwd"), "powermon"));
    ASSERT_EQ(user.size(), 7U) << read_file(root + "/etc/passwd");
    const int uid = std::stoi(user[2]);
    EXPECT_GT(uid, 0);
    EXPECT_LT(uid, 1000) << "a system user";
    EXPECT_EQ(user[5], "/var/lib/powermon");
    EXPECT_EQ(user[6], "/usr/sbin/nologin");
    const std::vector<std::string> dialout = fields(passwd_entry(read_file(root + "/etc/group"), "dialout"));
    ASSERT_EQ(dialout.size(), 4U);
    EXPECT_EQ(dialout[3], "powermon");
    struct stat st {};
    ASSERT_EQ(stat((root + "/var/lib/powermon").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(static_cast<int>(st.st_uid), uid);
    EXPECT_EQ(st.st_mode & 07777, 0750U);
    // Nothing enabled: no unit linked anywhere under /etc/systemd.
    EXPECT_FALSE(fs::exists(root + "/etc/systemd")) << "something was enabled";
    EXPECT_TRUE(contains(read_file(root + "/var/lib/dpkg/status"), "Conffiles:"));
    // The machine's own users and groups are as they were.
    EXPECT_EQ(read_file("/etc/passwd"), machine_passwd);
    EXPECT_EQ(read_file("/etc/group"), machine_group);

    // --- The unit: read by systemd and scored ---
    const std::string unit_path = root + "/lib/systemd/system/powermon.service";
    const std::string unit = read_file(unit_path);
    for (const char* line :
         {"ExecStart=/usr/bin/powermon --config /etc/powermon/site.json --db %S/powermon/powermon.db", "User=powermon",
          "SupplementaryGroups=dialout", "StateDirectory=powermon", "LogsDirectory=powermon", "LimitNOFILE=",
          "ProtectSystem=strict", "DeviceAllow=char-tty* rw", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"}) {
        EXPECT_TRUE(contains(unit, line)) << line;
    }
    {
        // systemd's reading, with the program where the scratch root has it.
        std::string copy = unit;
        copy = std::regex_replace(copy, std::regex("/usr/bin/powermon"), root + "/usr/bin/powermon");
        write_file(s / "powermon.service", copy);
        const Ran verify = run(s, {"/usr/bin/systemd-analyze", "verify", s / "powermon.service"});
        EXPECT_EQ(verify.code, 0) << verify.err;
        EXPECT_EQ(verify.err, "");
    }
    const Ran security =
        run(s, {"/usr/bin/systemd-analyze", "security", "--offline=true", "--root=" + root, "powermon.service"});
    std::smatch m;
    const std::regex overall("Overall exposure level for powermon\\.service: ([0-9.]+)");
    ASSERT_TRUE(std::regex_search(security.out, m, overall)) << security.out << security.err;
    const double exposure = std::stod(m[1]);
    std::cout << "systemd-analyze security: exposure " << exposure << "\n";
    EXPECT_LE(exposure, 2.0) << security.out;

    // --- The installed programs, run from the scratch root ---
    const std::string bin = root + "/usr/bin/powermon";
    const std::string logs = s / "log";
    fs::create_directories(logs);
    {
        // The built-in unit with the bundled example, though an installed site file is there.
        Child pm({bin, "--simulate", "--db", s / "sim.db", "--events", logs + "/events.jsonl"}, s / "pm.out",
                 s / "pm.err");
        ASSERT_TRUE(wait_for([&] { return rounds_in(logs + "/events.jsonl") >= 2; }, 30)) << read_file(s / "pm.err");
        const std::string maps = read_file("/proc/" + std::to_string(pm.Pid()) + "/maps");
        EXPECT_TRUE(contains(maps, root + "/usr/lib/powermon/libkavex.so")) << maps;
        EXPECT_TRUE(contains(maps, root + "/usr/lib/powermon/libpowermon_host.so")) << maps;
        EXPECT_FALSE(contains(maps, POWERMON_BUILD_DIR "/")) << "the build tree is used";
        EXPECT_FALSE(contains(maps, "powermon-page.so")) << "the status page's module is loaded unasked";

        // The shipped logrotate file, pointed at this directory, moves the events aside and
        // has powermon open a new file; the old one holds the first rounds whole.
        std::string rotate = read_file(root + "/etc/logrotate.d/powermon");
        rotate = std::regex_replace(rotate, std::regex("/var/log/powermon"), logs);
        rotate = std::regex_replace(rotate, std::regex("su powermon powermon"), "su root root");
        rotate =
            std::regex_replace(rotate, std::regex("systemctl kill [^\n]*"), "kill -HUP " + std::to_string(pm.Pid()));
        write_file(s / "logrotate.conf", rotate);
        const Ran rotated =
            run(s, {"/usr/sbin/logrotate", "--force", "--state", s / "logrotate.state", s / "logrotate.conf"});
        EXPECT_EQ(rotated.code, 0) << rotated.err;
        EXPECT_TRUE(fs::exists(logs + "/events.jsonl.1"));
        EXPECT_TRUE(wait_for([&] { return rounds_in(logs + "/events.jsonl") >= 1; }, 20)) << read_file(s / "pm.err");
        pm.Signal(SIGTERM);
        const apptest::Exit e = pm.Wait(30);
        ASSERT_TRUE(e.finished);
        EXPECT_EQ(e.code, 0) << read_file(s / "pm.err");
        EXPECT_GE(rounds_in(logs + "/events.jsonl.1"), 2U);
        const Json::Value start = first_event(logs + "/events.jsonl.1");
        EXPECT_TRUE(start["simulated"].asBool());
        EXPECT_EQ(start["plugin"].asString().rfind(root + "/usr/", 0), 0U) << start;
    }
    {
        // The page's and the SNMP agent's modules, asked for, are found where the package put them.
        Child pm({bin, "--simulate", "--db", s / "features.db", "--events", s / "features.jsonl", "--http",
                  "127.0.0.1:0", "--snmp-agentx", s / "no-snmpd.sock"},
                 s / "features.out", s / "features.err");
        ASSERT_TRUE(wait_for([&] { return rounds_in(s / "features.jsonl") >= 1; }, 30))
            << read_file(s / "features.err");
        const std::string maps = read_file("/proc/" + std::to_string(pm.Pid()) + "/maps");
        EXPECT_TRUE(contains(maps, root + "/usr/lib/powermon/powermon-page.so")) << maps;
        EXPECT_TRUE(contains(maps, root + "/usr/lib/powermon/powermon-snmp.so")) << maps;
        pm.Signal(SIGTERM);
        const apptest::Exit e = pm.Wait(30);
        ASSERT_TRUE(e.finished);
        EXPECT_EQ(e.code, 0) << read_file(s / "features.err");
    }
    {
        // Without --config the installed site file is the one used.
        std::string site = read_file(root + "/etc/powermon/site.json");
        site = std::regex_replace(site, std::regex("\"data_id\": 1000,"), "\"data_id\": 4242,");
        write_file(root + "/etc/powermon/site.json", site);
        Sim sim(s, "sim", {});
        const Ran real =
            run(s, {bin, "--port", sim.Port(), "--rounds", "1", "--db", s / "site.db", "--events", s / "site.jsonl"});
        EXPECT_EQ(real.code, 0) << real.err;
        EXPECT_EQ(first_event(s / "site.jsonl")["data_id"].asInt(), 4242);
    }
    const Ran sim_version = run(s, {root + "/usr/bin/powermon-sim", "--version"});
    EXPECT_EQ(sim_version.code, 0) << sim_version.err;

    // --- Removed: the site file and the store stay; purged: they go, the user stays ---
    write_file(root + "/var/lib/powermon/powermon.db", "history");
    const Ran removed = dpkg_with({"-r", "powermon"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_FALSE(fs::exists(bin));
    EXPECT_TRUE(fs::exists(root + "/etc/powermon/site.json"));
    EXPECT_TRUE(fs::exists(root + "/var/lib/powermon/powermon.db"));
    const Ran purged = dpkg_with({"-P", "powermon"});
    ASSERT_EQ(purged.code, 0) << purged.err;
    EXPECT_FALSE(fs::exists(root + "/etc/powermon/site.json"));
    EXPECT_FALSE(fs::exists(root + "/var/lib/powermon"));
    EXPECT_FALSE(passwd_entry(read_file(root + "/etc/passwd"), "powermon").empty());
    EXPECT_FALSE(contains(read_file(calls), "systemctl")) << read_file(calls);
    EXPECT_EQ(read_file("/etc/passwd"), machine_passwd);
}

}  // namespace
