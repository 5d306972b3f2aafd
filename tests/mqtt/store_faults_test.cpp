// The store and the events under faults of the file system, on a real file system: a small
// tmpfs mounted for the test (it runs as root) and filled up while powermon runs with a broker;
// a second powermon on the same store; the store deleted under a running powermon.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "broker.h"

namespace {

using apptest::Child;
using apptest::read_file;
using apptest::Scratch;
using apptest::write_file;
using mqtttest::Broker;
using mqtttest::Subscriber;
using mqtttest::wait_for;

using Powermon = apptest::PowermonRun<90>;

// A tmpfs of `size` mounted at DIR/name for the test's life.
class Tmpfs {
public:
    Tmpfs(const Scratch& s, const std::string& name, const char* size) : dir_(s / name)
    {
        std::filesystem::create_directory(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool Mounted() const { return mounted_; }
    std::string operator/(const std::string& n) const { return dir_ + "/" + n; }
    // Fills what is left with one file.
    void Fill() const
    {
        std::FILE* f = std::fopen((dir_ + "/filler").c_str(), "wb");
        if (f == nullptr) return;
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {}
        std::fclose(f);
        // What the last short write took.
        f = std::fopen((dir_ + "/filler2").c_str(), "wb");
        if (f != nullptr) {
            while (std::fputc('x', f) != EOF && std::fflush(f) == 0) {}
            std::fclose(f);
        }
    }
    void Free() const
    {
        std::filesystem::remove(dir_ + "/filler");
        std::filesystem::remove(dir_ + "/filler2");
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

std::vector<std::int64_t> alarm_log_ids(const std::string& db)
{
    std::vector<std::int64_t> ids;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return ids;
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "SELECT id FROM alarm_log ORDER BY id", -1, &s, nullptr);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(h);
    return ids;
}

// Strict: every line one JSON object; returns the alarm events, and the bad lines in `bad`.
std::vector<Json::Value> events_of(const std::string& path, std::vector<std::string>& bad, double& last_t)
{
    std::vector<Json::Value> alarms;
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::string err;
        if (!r->parse(line.data(), line.data() + line.size(), &v, &err) || !v.isObject() || !v["event"].isString()) {
            bad.push_back(line);
            continue;
        }
        last_t = v["t"].asDouble();
        if (v["event"].asString() == "alarm") alarms.push_back(v);
    }
    return alarms;
}

std::string mqtt_site(const Scratch& s, int port)
{
    const std::string path = s / "site.json";
    write_file(path,
               R"({"data_id": 1000, "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}],
        "rcSetting": {"data_id": 1000},
        "mqtt": {"host": "127.0.0.1", "port": )" +
                   std::to_string(port) + R"(, "topic_prefix": "disk", "site": "s1", "reconnect_max_seconds": 1}})");
    return path;
}

// A fuse of the DC panel blows for four seconds every eight, from 2 s to 30 s: each state
// holds for a round or more (the built-in unit's rounds take about 3 s).
std::string fuse_scenario(const Scratch& s)
{
    std::string events;
    for (int f = 0; f < 4; ++f) {
        if (!events.empty()) events += ", ";
        events += R"({"at": )" + std::to_string(2 + 8 * f) + R"(, "set": "fuse", "panel": 0, "fuse": )" +
            std::to_string(f) + "}";
        events += R"(, {"at": )" + std::to_string(6 + 8 * f) + R"(, "clear": "fuse", "panel": 0, "fuse": )" +
            std::to_string(f) + "}";
    }
    const std::string path = s / "scenario.json";
    write_file(path, R"({"events": [)" + events + "]}");
    return path;
}

TEST(StoreFaults, AFullDiskLosesNoTransitionAndTheEventsStayWholeLines)
{
    Scratch s;
    Tmpfs disk(s, "disk", "1m");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs (not root?)";
    Broker broker(s);
    Subscriber sub(broker.Port(), "disk/s1/alarm");
    Powermon p(s, "pm",
               {"--config", mqtt_site(s, broker.Port()), "--simulate", "--sim-scenario", fuse_scenario(s), "--seconds",
                "30", "--db", disk / "h.db", "--events", disk / "e.jsonl", "--log", s / "pm.log"});
    ASSERT_TRUE(wait_for([&] { return !sub.Messages().empty(); }, 15)) << read_file(p.err);
    const std::size_t before = sub.Messages().size();
    disk.Fill();
    // Transitions come while nothing can be written.
    EXPECT_TRUE(wait_for([&] { return sub.Messages().size() >= before + 2; }, 20))
        << "no transition while the disk was full\n"
        << read_file(s / "pm.log");
    disk.Free();
    const auto e = p.Wait();
    ASSERT_TRUE(e.finished);
    EXPECT_EQ(e.code, 0) << read_file(p.err);

    // Every message carries a number of its own, above 0.
    std::set<std::int64_t> ids;
    const auto messages = sub.Messages();
    for (const auto& m : messages) {
        const Json::Value v = mqtttest::parse_json(m.payload);
        const std::int64_t id = v["event_id"].asInt64();
        EXPECT_GT(id, 0) << m.payload;
        EXPECT_TRUE(ids.insert(id).second) << "event_id " << id << " came twice: " << m.payload;
    }
    EXPECT_GE(messages.size(), 6U);
    // Once there was room again every transition reached the store, under its number.
    const auto logged = alarm_log_ids(disk / "h.db");
    EXPECT_EQ(std::set<std::int64_t>(logged.begin(), logged.end()), ids);

    // The events file holds whole lines only, and writing went on after the outage.
    std::vector<std::string> bad;
    double last_t = 0;
    events_of(disk / "e.jsonl", bad, last_t);
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_GT(last_t, 29) << "the events stopped at " << last_t << " s";
    const std::string log = read_file(s / "pm.log");
    EXPECT_NE(log.find("events file " + disk / "e.jsonl" + ": writing failed: No space left on device"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("events file " + disk / "e.jsonl" + " written again: "), std::string::npos) << log;
    EXPECT_NE(log.find("works again"), std::string::npos) << log;
}

// The log on a full disk: a line is in the file whole or not at all, and once there is room the
// lines lost are said, with their count.
TEST(StoreFaults, ALogOnAFullDiskKeepsWholeLinesAndSaysWhatItLost)
{
    Scratch s;
    Tmpfs disk(s, "logdisk", "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs (not root?)";
    Powermon p(s, "pm",
               {"--simulate", "--sim-scenario", fuse_scenario(s), "--seconds", "14", "--db", s / "h.db", "--log",
                disk / "pm.log"});
    ASSERT_TRUE(wait_for([&] { return read_file(disk / "pm.log").find("alarm raised") != std::string::npos; }, 10))
        << read_file(p.err);
    disk.Fill();
    // Lines come while the log cannot be written: more than the room left in the file's last
    // page, which a full tmpfs still gives (each SIGHUP logs the log's reopening).
    for (int i = 0; i < 150; ++i) {
        p.child->Signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    disk.Free();
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const std::string log = read_file(disk / "pm.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Every line begins with its date: none is the tail of a line cut short.
        EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[7] == '-' && line[13] == ':') << line;
    }
    EXPECT_NE(log.find("log file " + disk / "pm.log" + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(" could not be written in "), std::string::npos) << log;
    EXPECT_NE(log.find("(No space left on device)"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped after"), std::string::npos) << log;
}

TEST(StoreFaults, ASecondPowermonOnTheStoreIsRefusedAndADeletedStoreIsSaid)
{
    struct Case {
        const char* name;
        bool second;  // a second powermon on the store; else the store is deleted under the first
    };
    for (const Case c : {Case{"second powermon", true}, Case{"store deleted", false}}) {
        SCOPED_TRACE(c.name);
        Scratch s;
        Powermon first(s, "pm1", {"--simulate", "--seconds", "10", "--db", s / "h.db", "--log", s / "pm1.log"});
        ASSERT_TRUE(wait_for(
            [&] {
                return read_file(s / "pm1.log").find("completed") != std::string::npos ||
                    !alarm_log_ids(s / "h.db").empty() || std::filesystem::exists(s / "h.db.lock");
            },
            10));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (c.second) {
            const auto before = alarm_log_ids(s / "h.db");
            Powermon second(s, "pm2", {"--simulate", "--rounds", "3", "--db", s / "h.db"});
            const auto e = second.Wait(20);
            EXPECT_EQ(e.code, 2);
            const std::string err = read_file(second.err);
            EXPECT_NE(
                err.find("history store " + s / "h.db" + " is in use by pid " + std::to_string(first.child->Pid())),
                std::string::npos)
                << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(alarm_log_ids(s / "h.db"), before);
            EXPECT_EQ(first.Wait().code, 0);
            continue;
        }
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(s / ("h.db" + std::string(suffix)));
        // Said within a round or two.
        EXPECT_TRUE(wait_for(
            [&] { return read_file(s / "pm1.log").find("was deleted while powermon runs") != std::string::npos; }, 6))
            << read_file(s / "pm1.log");
        EXPECT_EQ(first.Wait().code, 0);
        const std::string log = read_file(s / "pm1.log");
        EXPECT_NE(log.find("was deleted while powermon ran: "), std::string::npos) << log;
        EXPECT_NE(log.find("stored since are lost with it"), std::string::npos) << log;
    }
}

}  // namespace
