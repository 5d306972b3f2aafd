// Which files the history store takes and which it refuses untouched, and how faults that last
// (a store that fails, noise on the line) are reported while powermon runs.
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "app/common/errors.h"
#include "app/common/fault_notice.h"
#include "app/controller/powermon_controller.h"
#include "app/http/http_render.h"
#include "app/http/live_state.h"
#include "app/outputs/display.h"
#include "app/outputs/event_sink.h"
#include "app/outputs/event_writer.h"
#include "app/store/history_store.h"
#include "app/store/store_sink.h"
#include "temp_db.h"

namespace {

using powermon::FaultNotice;
using powermon::HistoryStore;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs SQL on its own connection, as another program would.
void sql(const std::string& path, const std::string& text)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    const std::string why = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

long long pragma(const std::string& path, const char* name)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr);
    const long long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

using Dir = TempDb;

// What ConfigError the store throws for the file, or "" when it opens.
std::string refusal(const std::string& path)
{
    try {
        HistoryStore store(path, 50);
    } catch (const powermon::ConfigError& e) {
        return e.what();
    }
    return "";
}

struct Foreign {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* message;
};

TEST_F(Dir, FilesThatAreNotPowermonStoresAreRefusedUntouched)
{
    const auto text = [](const std::string& body) {
        return [body](const std::string& p) { std::ofstream(p, std::ios::binary) << body; };
    };
    const auto made_by = [](const std::string& statements) {
        return [statements](const std::string& p) { sql(p, statements); };
    };
    const std::string ours = std::to_string(powermon::kStoreApplicationId);
    const std::vector<Foreign> cases = {
        {"plain text", text(std::string(200, 'x')), "file is not a database"},
        {"another program's application id", made_by("CREATE TABLE t (x); PRAGMA application_id = 7"),
         "not a powermon history store (application id 0x00000007)"},
        {"another program's tables", made_by("CREATE TABLE t (x)"), "holds a table \"t\""},
        {"our table names beside another's", made_by("CREATE TABLE history (x); CREATE TABLE notes (x)"),
         "holds a table \"notes\""},
        {"a layout version without our id", made_by("PRAGMA user_version = 3"), "layout version 3"},
        {"a newer powermon's store", made_by("PRAGMA application_id = " + ours + "; PRAGMA user_version = 99"),
         "made by a newer powermon"},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + std::to_string(&c - cases.data()) + ".db";
        c.make(path);
        const bool plain = std::filesystem::is_regular_file(path);
        const std::string before = plain ? slurp(path) : "";
        const std::string why = refusal(path);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_NE(why.find(path), std::string::npos) << "the message does not name the file: " << why;
        if (plain) {
            EXPECT_EQ(slurp(path), before) << "the file was altered";
        }
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    }
}

TEST_F(Dir, NewStoreCarriesOurIdAndVersionAndAnOlderStoreIsAdoptedWithItsRows)
{
    { HistoryStore store(path_); }
    EXPECT_EQ(pragma(path_, "application_id"), powermon::kStoreApplicationId);
    EXPECT_EQ(pragma(path_, "user_version"), powermon::kStoreSchemaVersion);

    // A store of a powermon that wrote no id: its own tables only, with a row.
    const std::string old = dir_ + "/old.db";
    sql(old,
        "CREATE TABLE history (id INTEGER PRIMARY KEY, t REAL NOT NULL, data_id INTEGER NOT NULL, type TEXT NOT "
        "NULL, image BLOB NOT NULL); INSERT INTO history (t, data_id, type, image) VALUES (1, 1001, 'kavex-ac', x'0102')");
    {
        HistoryStore store(old);
        EXPECT_EQ(store.NewestImage(1001, "kavex-ac"), (std::vector<unsigned char>{1, 2}));
    }
    EXPECT_EQ(pragma(old, "application_id"), powermon::kStoreApplicationId);
    // An empty file (left by an earlier start) is a new store.
    const std::string empty = dir_ + "/empty.db";
    std::ofstream(empty).close();
    EXPECT_EQ(refusal(empty), "");
}

TEST_F(Dir, AStoreAnotherProcessHoldsForWritingIsRefused)
{
    { HistoryStore store(path_); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(refusal(path_).find("another process holds it for writing"), std::string::npos);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(refusal(path_), "");
}

// Runs `body` in a child process and gives its exit code: for limits and identities that must
// not reach the test process.
int in_child(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(Dir, AReadOnlyStoreIsRefused)
{
    { HistoryStore store(path_); }
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string path = path_;
    const int code = in_child([path] {
        // Permissions do not bind root: the check runs as nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        return refusal(path).find("is read-only") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(Dir, AStoreThatCannotBeMadeLeavesNoFileBehind)
{
    const std::string path = path_;
    const int code = in_child([path] {
        // A file size limit of a few blocks stands for a disk that is full at start.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        return refusal(path).find("cannot be written") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(std::filesystem::exists(path_ + suffix)) << suffix;
}

// --- Faults that last ---------------------------------------------------------------------------

TEST(FaultNotice, CountsAreSaidWithTheWordsThatGoWithThem)
{
    EXPECT_EQ(powermon::counted(1, "write", "writes"), "1 write");
    EXPECT_EQ(powermon::counted(0, "write", "writes"), "0 writes");
    EXPECT_EQ(powermon::counted(12, "reply was", "replies were"), "12 replies were");
}

TEST(FaultNotice, SaysBeginOnceAMinuteAndEndWithCounts)
{
    struct Step {
        double t;
        bool failed;
        FaultNotice::Say say;
        unsigned long since_said;
        unsigned long total;
    };
    using S = FaultNotice::Say;
    const std::vector<Step> steps = {
        {0, false, S::Nothing, 0, 0},    // no fault: nothing to end
        {1, true, S::Began, 1, 1},       // the first failure is said
        {2, true, S::Nothing, 0, 2},     // then quiet
        {30, true, S::Nothing, 0, 3},
        {61, true, S::Continues, 3, 4},  // a minute after it was said: the three since
        {62, true, S::Nothing, 0, 5},
        {70, false, S::Ended, 1, 5},     // the end: all five
        {71, false, S::Nothing, 0, 0},   // said once
        {80, true, S::Began, 1, 1},      // a second outage is said like the first
        {81, false, S::Ended, 0, 1},
    };
    FaultNotice n(60);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t);
        const auto r = s.failed ? n.Failed(s.t) : n.Recovered(s.t);
        EXPECT_EQ(r.say, s.say);
        if (r.say != S::Nothing) {
            EXPECT_EQ(r.since_said, s.since_said);
            EXPECT_EQ(r.total, s.total);
        }
    }
}

// A controller over a real store and event file, with its log kept in memory.
class ControllerRig : public Dir {
protected:
    void Start(int busy_timeout_ms)
    {
        events_path_ = dir_ + "/e.jsonl";
        events_.Open(events_path_);
        events_.Begin();
        devnull_ = std::fopen("/dev/null", "w");
        display_ = std::make_unique<powermon::Display>(devnull_, false);
        log_sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        log_sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("test", log_sink_);
        controller_ = std::make_shared<powermon::PowermonController>(events_, logger, nullptr);
        controller_->AddSink(&event_sink_);
        controller_->AddSink(display_.get());
        controller_->SetChildren(1000, {});
        store_ = std::make_unique<powermon::StoreSink>(std::make_unique<HistoryStore>(path_, busy_timeout_ms), 30,
                                                       logger, [this] { return events_.Now(); });
        controller_->AttachStore(*store_);
    }
    void TearDown() override
    {
        if (controller_) controller_->Shutdown();
        controller_.reset();
        if (devnull_ != nullptr) std::fclose(devnull_);
        Dir::TearDown();
    }
    // The log lines that contain `part`.
    std::vector<std::string> LogWith(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& l : log_sink_->last_formatted()) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    std::vector<Json::Value> Events(const std::string& name)
    {
        events_.Flush();  // no serial loop here to flush them
        std::vector<Json::Value> out;
        std::istringstream in(slurp(events_path_));
        std::string line;
        Json::CharReaderBuilder b;
        while (std::getline(in, line)) {
            Json::Value v;
            std::string err;
            std::istringstream one(line);
            if (Json::parseFromStream(b, one, &v, &err) && v["event"].asString() == name) out.push_back(v);
        }
        return out;
    }

    powermon::EventWriter events_;
    powermon::EventSink event_sink_{events_};
    powermon::LiveState live_;  // a sink the test adds; it outlives the controller's Shutdown
    std::string events_path_;
    std::FILE* devnull_ = nullptr;
    std::unique_ptr<powermon::Display> display_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink_;
    std::unique_ptr<powermon::StoreSink> store_;  // outlives the controller's Shutdown
    std::shared_ptr<powermon::PowermonController> controller_;
};

TEST_F(ControllerRig, EveryStoreOutageIsSaidAndHistoryEventsOnlyForStoredRows)
{
    Start(20);
    const unsigned char image[] = {1, 2, 3};
    const auto save = [this, &image](int n) {
        for (int i = 0; i < n; ++i) controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image);
    };
    // Another writer holding the store stands for a disk that refuses writes for a while.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    const auto outage = [&](int failed) {
        // The store's alarm of the outage before is written by now.
        controller_->DrainWorker();
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        save(failed);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    };
    save(2);
    outage(3);
    save(1);
    outage(2);
    save(1);
    sqlite3_close(other);

    EXPECT_EQ(LogWith("storing a history image failed").size(), 2U) << "each outage is said when it begins";
    const auto ended = LogWith("works again");
    ASSERT_EQ(ended.size(), 2U) << "each outage is said when it ends";
    EXPECT_NE(ended[0].find("3 writes failed"), std::string::npos) << ended[0];
    EXPECT_NE(ended[1].find("2 writes failed"), std::string::npos) << ended[1];
    EXPECT_TRUE(LogWith("still fails").empty()) << "repeated within the minute";
    EXPECT_EQ(Events("history").size(), 4U);
    // Read as any reader would: a second writer of the store is refused while the first runs.
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM history WHERE data_id = 1001", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 4);
    sqlite3_finalize(count);
    sqlite3_close(other);
}

// A sink that asks the store, on its own read-only connection, what is committed when it is
// handed a fact: the store runs before every sink, and what it decided comes with the fact.
class CommittedProbe : public powermon::SiteSink {
public:
    explicit CommittedProbe(std::string path) : path_(std::move(path)) {}
    void Stored(unsigned int data_id, const std::string& /*type*/, std::size_t /*len*/) override
    {
        stored.push_back(Rows("history WHERE data_id = " + std::to_string(data_id)));
    }
    void Transition(const powermon::AlarmTransition& t, bool logged) override
    {
        transitions.push_back({t.key, t.event_id, logged, Rows("alarm_log WHERE id = " + std::to_string(t.event_id))});
    }
    long long Rows(const std::string& where) const
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + where).c_str(), -1, &st, nullptr);
        const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    struct Seen {
        std::string key;
        std::int64_t id;
        bool logged;
        long long rows;  // of that id in the alarm log, when the sink was handed it
    };
    std::vector<long long> stored;  // the device's committed images, when each was said stored
    std::vector<Seen> transitions;

private:
    std::string path_;
};

TEST_F(ControllerRig, TheStoreRecordsEachFactBeforeTheSinksAreHandedIt)
{
    Start(20);
    CommittedProbe probe(path_);
    controller_->AddSink(&probe);
    // The controller stops while the probe is still there, however the test ends.
    const std::shared_ptr<void> stop(nullptr, [this](void*) { controller_->Shutdown(); });
    const unsigned char image[] = {1, 2, 3};
    // A round's image waits for the round's values; outside a round it is stored at once.
    controller_->CheckThresholdWork([&] { controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image); });
    controller_->DrainWorker();
    controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image);
    EXPECT_EQ(probe.stored, (std::vector<long long>{1, 2})) << "an image said stored before its commit";

    rule_value r;
    r.data_id = 1000;
    r.key = "ac_fail";
    r.level = 1;
    r.signal = "06001";
    r.name = "交流停电告警";
    r.text = "t";
    r.active = 1;
    controller_->DoBatchCheckThreshold(1000, {r});
    // Another writer holds the store: the clearance and the store's own alarm keep their numbers
    // and reach the sinks unlogged.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    r.active = 0;
    controller_->DoBatchCheckThreshold(1000, {r});
    controller_->DrainWorker();
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The next write goes through: the store's alarm clears, logged after those that waited.
    controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image);
    controller_->DrainWorker();

    const auto& t = probe.transitions;
    ASSERT_EQ(t.size(), 4U);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"ac_fail", true}, {"ac_fail", false}, {powermon::kStoreFailingKey, false}, {powermon::kStoreFailingKey, true}};
    for (std::size_t k = 0; k < t.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t[k].key, expected[k].first);
        EXPECT_EQ(t[k].logged, expected[k].second);
        EXPECT_EQ(t[k].rows, t[k].logged ? 1 : 0) << "handed to the sinks before the store decided";
        if (k > 0) {
            EXPECT_GT(t[k].id, t[k - 1].id);
        }
        EXPECT_EQ(probe.Rows("alarm_log WHERE id = " + std::to_string(t[k].id)), 1)
            << "written later under the number the sinks were given";
    }
}

TEST_F(ControllerRig, FaultsStillOnAtTheStopAreSaidWithTheirTotals)
{
    Start(20);
    const unsigned char image[] = {1, 2, 3};
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 3; ++i) controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image);
    for (int i = 0; i < 4; ++i) controller_->OnFrameError("chksum");
    controller_->Shutdown();
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    const auto store = LogWith("still failing at the stop");
    ASSERT_EQ(store.size(), 1U);
    EXPECT_NE(store[0].find("3 writes failed"), std::string::npos) << store[0];
    const auto frames = LogWith("up to the stop");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_NE(frames[0].find("4 dropped"), std::string::npos) << frames[0];
    controller_->Shutdown();
    EXPECT_EQ(LogWith("at the stop").size(), 1U) << "said again by a second stop";
}

// Replies lost now and then (noise that spoils a frame, a unit busy for a moment) are one fault
// that lasts until the unit has answered for a while, not a pair of log lines a lost reply;
// what is left of it at the stop is said with its totals.
struct MissingReplies {
    bool answers_between;
    const char* at_stop;
};

class MissingRepliesRig : public ControllerRig, public ::testing::WithParamInterface<MissingReplies> {};

TEST_P(MissingRepliesRig, AreOneFaultSaidOnceAndAtTheStop)
{
    Start(powermon::kStoreBusyTimeoutMs);
    const unsigned char info[] = {0x00};
    for (int i = 0; i < 5; ++i) {
        controller_->OnStall(1);
        if (GetParam().answers_between) controller_->OnRx(0x40, 0, info, sizeof info);
    }
    EXPECT_EQ(LogWith("no reply from the unit").size(), 1U) << "said once when it began";
    EXPECT_TRUE(LogWith("answers again").empty()) << "over before the unit had answered for a while";
    controller_->Shutdown();
    EXPECT_EQ(LogWith(GetParam().at_stop).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Stop, MissingRepliesRig,
                         ::testing::Values(MissingReplies{true, "the unit answers again: 5 replies were missing"},
                                           MissingReplies{false,
                                                          "replies from the unit missing up to the stop: 5 in"}));

// While the master polls without a confirmed model, the view and the status API say so after
// every round; once the check is made, they no longer do.
TEST_F(ControllerRig, ModelNotConfirmedIsShownUntilTheCheckIsMade)
{
    Start(powermon::kStoreBusyTimeoutMs);
    controller_->AddSink(&live_);
    const auto round = [&] {
        controller_->OnSequenceEnd(17, true);
        controller_->DrainWorker();
        return live_.Current();
    };
    controller_->OnModelConfirmed(1000, false);
    auto snap = round();
    ASSERT_TRUE(snap);
    EXPECT_NE(powermon::Display::Render(*snap).find("  model not confirmed"), std::string::npos);
    Json::Value status;
    std::istringstream in(powermon::status_json(snap.get(), 1));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &status, nullptr));
    EXPECT_EQ(status["model"].asString(), "not confirmed");

    controller_->OnModelConfirmed(1000, true);
    snap = round();
    EXPECT_EQ(powermon::Display::Render(*snap).find("model not confirmed"), std::string::npos);
    // The model the unit answered stands there instead (null when the rig's unit named none).
    std::istringstream after(powermon::status_json(snap.get(), 1));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), after, &status, nullptr));
    EXPECT_TRUE(status["model"].isNull()) << status["model"];
}

TEST_F(ControllerRig, NoiseOnTheLineIsCountedNotWrittenOneByOne)
{
    Start(powermon::kStoreBusyTimeoutMs);
    for (int i = 0; i < 500; ++i) controller_->OnFrameError("chksum");
    for (int i = 0; i < 100; ++i) controller_->OnFrameError("hex");
    controller_->Shutdown();

    EXPECT_EQ(Events("frame_error").size(), 10U);
    const auto counted = Events("frame_errors");
    ASSERT_EQ(counted.size(), 1U);
    EXPECT_EQ(counted[0]["count"].asUInt(), 590U);
    EXPECT_EQ(counted[0]["reasons"]["chksum"].asUInt(), 490U);
    EXPECT_EQ(counted[0]["reasons"]["hex"].asUInt(), 100U);
    EXPECT_EQ(LogWith("dropped a bad frame").size(), 1U) << "said once when it began";
    const auto at_stop = LogWith("up to the stop");
    ASSERT_EQ(at_stop.size(), 1U) << "and once at the stop, still on";
    EXPECT_NE(at_stop[0].find("600 dropped"), std::string::npos) << at_stop[0];
    EXPECT_EQ(LogWith("bad frame").size(), 2U) << "nothing in between";
}

}  // namespace

namespace {

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST_F(ControllerRig, EventsGoOutABatchAtATimeInWholeLines)
{
    Start(powermon::kStoreBusyTimeoutMs);
    const std::size_t at_start = lines_in(slurp(events_path_));
    const unsigned char info[] = {0x01, 0xFF};
    for (int i = 0; i < 20; ++i) controller_->OnTx(0x40, 0x41, info, sizeof info);
    EXPECT_EQ(lines_in(slurp(events_path_)), at_start) << "written before the batch was done";
    events_.Flush();
    const std::string batch = slurp(events_path_);
    EXPECT_EQ(lines_in(batch), at_start + 20);
    EXPECT_EQ(batch.back(), '\n');

    // A batch that outgrows the buffer is written at once, still in whole lines.
    const std::vector<unsigned char> big(2000, 0xA5);
    std::size_t written = 0;
    for (; written < 200 && slurp(events_path_).size() == batch.size(); ++written) {
        controller_->OnTx(0x41, 0x41, big.data(), big.size());
    }
    const std::string grown = slurp(events_path_);
    EXPECT_GT(grown.size(), batch.size()) << "nothing written after " << written << " events";
    EXPECT_GE(grown.size() - batch.size(), powermon::EventWriter::kFlushBytes);
    EXPECT_EQ(grown.back(), '\n');
}

TEST_F(ControllerRig, AnAlarmIsWrittenAtOnce)
{
    Start(powermon::kStoreBusyTimeoutMs);
    rule_value r;
    r.active = 1;
    r.key = "AC_0";
    r.signal = "06015";
    r.level = 2;
    r.seq = 1;
    r.name = "交流输入停电";
    r.text = "交流屏1";
    r.data_id = 1001;
    controller_->DoBatchCheckThreshold(1001, {r});
    const std::string text = slurp(events_path_);  // no flush of our own
    EXPECT_NE(text.find("\"event\":\"alarm\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}
