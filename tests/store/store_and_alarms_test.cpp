// The history store, the alarm engine, the worker and the value reader, without a line.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/common/errors.h"
#include "app/controller/alarm_engine.h"
#include "app/controller/worker.h"
#include "app/site/child_values.h"
#include "app/store/history_store.h"
#include "host/ZRVVDevice.h"
#include "temp_db.h"

namespace {

using powermon::AlarmEngine;
using powermon::AlarmTransition;
using powermon::HistoryStore;

rule_value rule(const std::string& key, std::uint32_t seq, bool active, const std::string& text = "t")
{
    rule_value r;
    r.key = key;
    r.seq = seq;
    r.active = active ? 1 : 0;
    r.level = 3;
    r.signal = "06015";
    r.name = "交流输入电压过低告警";
    r.text = text;
    return r;
}

TEST_F(TempDb, NewestImagePerDeviceAndTypeWithAnyBytes)
{
    HistoryStore store(path_);
    const std::vector<unsigned char> a1 = {1, 2, 3}, a2 = {0, 0x27, 0x22, 0xFF}, d1 = {9};
    store.SaveImage(1001, "kavex-ac", a1.data(), a1.size(), 100);
    store.SaveImage(1001, "kavex-ac", a2.data(), a2.size(), 101);
    store.SaveImage(1000, "kavex-rc", d1.data(), d1.size(), 101);
    // A type that would end a quoted SQL string is only data to a bound statement.
    store.SaveImage(5, "x'); DROP TABLE history; --", d1.data(), d1.size(), 102);
    EXPECT_EQ(store.NewestImage(1001, "kavex-ac"), a2);
    EXPECT_EQ(store.NewestImage(1000, "kavex-rc"), d1);
    EXPECT_FALSE(store.NewestImage(1000, "kavex-ac").has_value());
    EXPECT_EQ(store.NewestImage(5, "x'); DROP TABLE history; --"), d1);
    store.SaveImage(7, "empty", nullptr, 0, 103);
    ASSERT_TRUE(store.NewestImage(7, "empty").has_value());
    EXPECT_TRUE(store.NewestImage(7, "empty")->empty());
}

TEST_F(TempDb, WalJournalAndReopen)
{
    {
        HistoryStore store(path_);
        const unsigned char b = 1;
        store.SaveImage(1, "t", &b, 1, 1);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
    HistoryStore again(path_);
    EXPECT_EQ(again.ImageCount(1, "t"), 1U);
}

TEST_F(TempDb, PruneKeepsTheNewestImageAndTheLastTransition)
{
    HistoryStore store(path_);
    const unsigned char b = 1;
    for (int t = 0; t < 5; ++t) store.SaveImage(1001, "kavex-ac", &b, 1, t);
    store.SaveImage(1002, "kavex-dc", &b, 1, 1);
    AlarmTransition raised;
    raised.data_id = 1001;
    raised.key = "AC_0";
    raised.seq = 1;
    raised.raised = true;
    raised.time = 1;
    store.LogAlarm(raised);
    AlarmTransition cleared = raised;
    cleared.raised = false;
    cleared.time = 2;
    store.LogAlarm(cleared);
    raised.time = 3;
    store.LogAlarm(raised);

    EXPECT_EQ(store.Prune(3.5), 4 + 2);
    EXPECT_EQ(store.ImageCount(1001, "kavex-ac"), 1U);
    EXPECT_EQ(store.ImageCount(1002, "kavex-dc"), 1U);
    const auto last = store.LastTransitions();
    ASSERT_EQ(last.size(), 1U);
    EXPECT_TRUE(last[0].raised);
    EXPECT_EQ(last[0].time, 3);
}

TEST_F(TempDb, SimulatedRowsAreKeptApartFromTheRealUnits)
{
    const std::vector<unsigned char> real = {1, 2, 3};
    const std::vector<unsigned char> invented = {9, 9};
    AlarmTransition fuse;
    fuse.data_id = 1002;
    fuse.key = "DC_3";
    fuse.seq = 3;
    fuse.raised = true;
    {
        HistoryStore store(path_);
        store.SaveImage(1002, "kavex-dc", real.data(), real.size(), 10);
        store.MarkSimulated(true);
        store.SaveImage(1002, "kavex-dc", invented.data(), invented.size(), 20);
        store.LogAlarm(fuse);
        EXPECT_EQ(store.NewestImage(1002, "kavex-dc"), invented);
        EXPECT_EQ(store.LastTransitions().size(), 1U);
        // Pruning keeps the newest of each kind.
        store.Prune(1e12);
        EXPECT_EQ(store.NewestImage(1002, "kavex-dc"), invented);
    }
    HistoryStore store(path_);
    EXPECT_EQ(store.NewestImage(1002, "kavex-dc"), real) << "a real run restored a simulated image";
    EXPECT_TRUE(store.LastTransitions().empty()) << "a real run took over a simulated alarm";
}

TEST_F(TempDb, AStoreFromBeforeSimulatedRowsWereMarkedHoldsRealRows)
{
    // The tables as an earlier powermon made them, with one image and one raised alarm.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE history (id INTEGER PRIMARY KEY, t REAL NOT NULL, data_id INTEGER NOT NULL, "
                           "type TEXT NOT NULL, image BLOB NOT NULL);"
                           "INSERT INTO history (t, data_id, type, image) VALUES (5, 1001, 'kavex-ac', x'0102');"
                           "CREATE TABLE alarm_log (id INTEGER PRIMARY KEY, t REAL NOT NULL, data_id INTEGER NOT NULL,"
                           " rule TEXT NOT NULL, seq INTEGER NOT NULL, level INTEGER NOT NULL, signal TEXT NOT NULL,"
                           " name TEXT NOT NULL, text TEXT NOT NULL, state TEXT NOT NULL);"
                           "INSERT INTO alarm_log (t, data_id, rule, seq, level, signal, name, text, state) VALUES"
                           " (5, 1001, 'AC_0', 1, 3, '06015', 'n', 't', 'raised');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    HistoryStore store(path_);
    EXPECT_EQ(store.NewestImage(1001, "kavex-ac"), (std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(store.LastTransitions().size(), 1U);
    store.MarkSimulated(true);
    EXPECT_FALSE(store.NewestImage(1001, "kavex-ac"));
}

// A round's images and values are one transaction: a store that refuses it keeps none of it,
// and the next round goes in whole.
TEST_F(TempDb, ARoundIsStoredWholeOrNotAtAll)
{
    HistoryStore store(path_, 50);
    std::vector<powermon::HistoryImage> images(3);
    images[0] = {1001, "kavex-ac", {1, 2, 3}, 100};
    images[1] = {1002, "kavex-dc", {4}, 100};
    images[2] = {1003, "kavex-dc", {5}, 100};  // a buffer kept for reuse, not part of the round
    powermon::ChildValues dc;
    dc.data_id = 1002;
    dc.type = "kavex-dc";
    powermon::NamedValue v;
    v.name = "v";
    v.ok = true;
    v.value = 53.5F;
    v.unit = "V";
    dc.values.push_back(v);
    const std::vector<powermon::ChildValues> children{dc};
    const auto samples = [this] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM samples", -1, &st, nullptr);
        const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    };

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THROW(store.SaveRound(images.data(), 2, 101, &children), std::runtime_error);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(store.ImageCount(1001, "kavex-ac"), 0U);
    EXPECT_EQ(samples(), 0);

    store.SaveRound(images.data(), 2, 102, &children);
    EXPECT_EQ(store.ImageCount(1001, "kavex-ac"), 1U);
    EXPECT_EQ(store.ImageCount(1002, "kavex-dc"), 1U);
    EXPECT_EQ(store.ImageCount(1003, "kavex-dc"), 0U);
    EXPECT_EQ(samples(), 1) << "the sample cache was read again after the rollback";
    // Images alone, outside a round's values.
    store.SaveRound(images.data(), 1, 0, nullptr);
    EXPECT_EQ(store.ImageCount(1001, "kavex-ac"), 2U);
    EXPECT_EQ(samples(), 1);
}

// The statements a round runs are kept from round to round. A round that fails in any of them
// leaves them ready for the next round, which stores exactly its own rows, and leaves no
// transaction or read open: another connection can still checkpoint the whole journal away.
TEST_F(TempDb, ARoundAfterAFailedOneStoresItsRowsAndHoldsNothingOpen)
{
    struct Case {
        const char* failing;
        std::size_t images;  // 0: the values' insert is the first write, and fails
        int values;  // go in statements of 128, 64, ... 2 and 1 rows: 37 is 32 + 4 + 1
    };
    for (const Case& c :
         {Case{"the image insert", 1, 2}, Case{"a values insert of one row", 0, 1},
          Case{"a values insert of a few rows", 0, 37}, Case{"a values insert past the largest statement", 0, 300}}) {
        SCOPED_TRACE(c.failing);
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + "-wal");
        std::filesystem::remove(path_ + "-shm");
        sqlite3* other = nullptr;
        {
            HistoryStore store(path_, 50);
            std::vector<powermon::HistoryImage> images{{1001, "kavex-ac", {1, 2, 3}, 100}};
            std::vector<powermon::ChildValues> children(1);
            children[0].data_id = 1002;
            children[0].type = "kavex-dc";
            std::string expected;  // t:milli of each series in turn
            for (int k = 0; k < c.values; ++k) {
                children[0].values.push_back({"x" + std::to_string(k), true, static_cast<float>(k), "", "V"});
                expected +=
                    (k == 0 ? "100:" : " 100:") + std::to_string(k * 1000) + " 102:" + std::to_string(k * 1000 + 500);
            }
            store.SaveRound(images.data(), c.images, 100, &children);

            ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            for (auto& v : children[0].values) v.value += 0.5F;
            EXPECT_THROW(store.SaveRound(images.data(), c.images, 101, &children), std::runtime_error);
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

            store.SaveRound(images.data(), c.images, 102, &children);
            EXPECT_EQ(store.ImageCount(1001, "kavex-ac"), 2 * c.images);
            EXPECT_NO_THROW(store.LogAlarm(AlarmTransition{}, true)) << "no transaction was left open";

            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(
                          other,
                          "SELECT group_concat(t || ':' || milli, ' ') FROM (SELECT * FROM samples ORDER BY series, t)",
                          -1, &st, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), expected);
            sqlite3_finalize(st);
            ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(st, 0), 0) << "a statement of the store still holds a read open";
            sqlite3_finalize(st);
        }
        sqlite3_close(other);
    }
}

TEST_F(TempDb, UnusableFileIsAConfigurationError)
{
    {
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a database, just some text long enough to be read as a header.........", f);
        std::fclose(f);
    }
    EXPECT_THROW(HistoryStore{path_}, powermon::ConfigError);
    EXPECT_THROW(HistoryStore{dir_ + "/missing/dir/h.db"}, powermon::ConfigError);
}

TEST(AlarmEngine, TransitionsByDataIdKeyAndSequence)
{
    AlarmEngine e;
    // First sight: a rule that does not hold is no transition; one that holds is raised.
    EXPECT_TRUE(e.Check(1001, {rule("AC_0", 1, false), rule("AC_0", 12, false)}, 1).empty());
    auto t = e.Check(1001, {rule("AC_0", 1, true, "交流屏1输入线/相电压AB/A"), rule("AC_0", 12, false)}, 2);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_TRUE(t[0].raised);
    EXPECT_EQ(t[0].seq, 1U);
    EXPECT_EQ(t[0].text, "交流屏1输入线/相电压AB/A");
    EXPECT_EQ(t[0].level, 3U);
    // The same key and sequence on another device is another alarm.
    EXPECT_EQ(e.Check(1002, {rule("AC_0", 1, true)}, 3).size(), 1U);
    // Still holding: nothing; then cleared.
    EXPECT_TRUE(e.Check(1001, {rule("AC_0", 1, true)}, 4).empty());
    ASSERT_EQ(e.Active().size(), 2U);
    EXPECT_EQ(e.Active()[0].time, 2) << "an alarm that is up keeps the time it was raised";
    EXPECT_EQ(e.Active()[0].text, "t") << "an alarm that is up shows what the device says now";
    t = e.Check(1001, {rule("AC_0", 1, false)}, 5);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_FALSE(t[0].raised);
    ASSERT_EQ(e.Active().size(), 1U);
    EXPECT_EQ(e.Active()[0].data_id, 1002U);
}

// A rule its device reports unchanged is taken as kept without being looked at, but only while
// its entry holds what that rule left there: whatever else reaches the same entry (a rule of the
// same identity later in the batch, another device of the same data id, a batch without a place)
// still counts. Batches drawn from a small pool, so that every such meeting happens, give the
// same transitions and the same active set with places as without.
TEST(AlarmEngine, RulesReportedUnchangedGiveWhatAFullCheckGives)
{
    AlarmEngine with_places;
    AlarmEngine without;
    const int devices[2] = {0, 1};  // two devices of data id 1000
    std::vector<rule_value> previous[2];
    unsigned state = 12345;
    const auto draw = [&state](unsigned n) {
        state = state * 1103515245U + 12345U;
        return (state >> 16) % n;
    };
    const auto same = [](const rule_value& a, const rule_value& b) {
        return a.active == b.active && a.key == b.key && a.signal == b.signal && a.level == b.level && a.seq == b.seq &&
            a.name == b.name && a.text == b.text && a.data_id == b.data_id;
    };
    for (int batch = 0; batch < 3000; ++batch) {
        const unsigned d = draw(3);  // 2: a batch without a place (the site's own alarms)
        std::vector<rule_value> rules;
        if (d < 2 && draw(4) != 0 && !previous[d].empty()) {
            rules = previous[d];  // mostly a steady round: a flag or a text changes now and then
            for (auto& r : rules) {
                if (draw(8) == 0) r.active ^= 1;
                if (draw(16) == 0) r.text = draw(2) == 0 ? "a" : "b";
            }
        } else {
            const unsigned n = 1 + draw(4);
            for (unsigned i = 0; i < n; ++i) {
                rules.push_back(rule(draw(2) == 0 ? "K1" : "K2", draw(2), draw(2) == 0, draw(2) == 0 ? "a" : "b"));
            }
        }
        for (auto& r : rules) r.data_id = 1000;
        const double time = batch;
        std::vector<AlarmTransition> a;
        if (d < 2) {
            std::vector<unsigned char> unchanged(rules.size(), 0);
            for (std::size_t i = 0; i < rules.size() && i < previous[d].size(); ++i) {
                unchanged[i] = same(rules[i], previous[d][i]) ? 1 : 0;
            }
            a = with_places.Check(1000, rules, time, host::RoundPlace{&devices[d], &unchanged});
            previous[d] = rules;
        } else {
            a = with_places.Check(1000, rules, time);
        }
        const auto b = without.Check(1000, rules, time);
        ASSERT_EQ(a.size(), b.size()) << "batch " << batch;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].key, b[i].key) << "batch " << batch;
            EXPECT_EQ(a[i].seq, b[i].seq) << "batch " << batch;
            EXPECT_EQ(a[i].raised, b[i].raised) << "batch " << batch;
            EXPECT_EQ(a[i].text, b[i].text) << "batch " << batch;
        }
    }
    const auto a = with_places.Active();
    const auto b = without.Active();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].key, b[i].key);
        EXPECT_EQ(a[i].seq, b[i].seq);
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].time, b[i].time);
    }
}

// Several keys under one sequence number (the site's own alarms are all #0), numbers far past a
// round's, and the active set in (data id, key, sequence) order whatever order they came in.
TEST(AlarmEngine, KeysUnderOneNumberAndFarNumbersAreAlarmsOfTheirOwn)
{
    AlarmEngine e;
    EXPECT_EQ(e.Check(1000, {rule("site.line_lost", 0, true), rule("comm_lost", 0, true)}, 1).size(), 2U);
    EXPECT_EQ(e.Check(1000, {rule("RC_0", 70000, true), rule("RC_0", 4096, true), rule("RC_0", 3, true)}, 2).size(),
              3U);
    EXPECT_EQ(e.Check(999, {rule("AC_0", 1, true)}, 3).size(), 1U);
    EXPECT_TRUE(e.Check(1000, {rule("comm_lost", 0, true), rule("RC_0", 70000, true)}, 4).empty());
    std::vector<std::string> order;
    for (const auto& a : e.Active())
        order.push_back(std::to_string(a.data_id) + " " + a.key + " #" + std::to_string(a.seq));
    EXPECT_EQ(order,
              (std::vector<std::string>{"999 AC_0 #1", "1000 RC_0 #3", "1000 RC_0 #4096", "1000 RC_0 #70000",
                                        "1000 comm_lost #0", "1000 site.line_lost #0"}));
    const auto cleared = e.Check(1000, {rule("site.line_lost", 0, false)}, 5);
    ASSERT_EQ(cleared.size(), 1U);
    EXPECT_EQ(cleared[0].key, "site.line_lost");
    EXPECT_EQ(e.Active().size(), 5U);
}

TEST(AlarmEngine, SeededFlagsAreNotRaisedAgain)
{
    AlarmEngine e;
    AlarmTransition up;
    up.data_id = 1002;
    up.key = "DC_0";
    up.seq = 1;
    up.raised = true;
    e.Seed({up});
    EXPECT_EQ(e.Active().size(), 1U);
    EXPECT_TRUE(e.Check(1002, {rule("DC_0", 1, true)}, 1).empty());
    EXPECT_EQ(e.Check(1002, {rule("DC_0", 1, false)}, 2).size(), 1U);
}

TEST(Worker, RunsInOrderAndStopRunsWhatIsQueued)
{
    std::vector<int> ran;
    std::atomic<bool> release{false};
    {
        powermon::Worker w([](const char*) {});
        w.Post([&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran.push_back(0);
        });
        for (int i = 1; i <= 50; ++i) w.Post([&ran, i] { ran.push_back(i); });
        release = true;
        w.Stop();
        ASSERT_EQ(ran.size(), 51U);
        for (int i = 0; i <= 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
        // After the stop nothing is lost: a task runs at once.
        w.Post([&ran] { ran.push_back(99); });
        EXPECT_EQ(ran.back(), 99);
    }
}

TEST(Worker, AFailingTaskIsReportedAndTheNextRuns)
{
    std::string failure;
    bool next = false;
    powermon::Worker w([&failure](const char* what) { failure = what; });
    w.Post([] { throw std::runtime_error("boom"); });
    w.Post([&next] { next = true; });
    w.Drain();
    EXPECT_EQ(failure, "boom");
    EXPECT_TRUE(next);
}

// A thread that holds its wakes does not wake a sleeping worker: its tasks run when it says, in
// the order of the queue; the tasks of other threads wake the worker at once, and a drain or a
// release leaves nothing waiting.
TEST(Worker, HeldWakesRunTheHoldersTasksWhenItSays)
{
    powermon::Worker w(nullptr);
    std::atomic<int> ran{0};
    const auto reaches = [&ran](int n) {
        for (int i = 0; i < 5000 && ran.load() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ran.load() == n;
    };
    // Once it has run a task and found nothing more, the worker sleeps: a held task lets it.
    w.Post([] {});
    w.Drain();
    w.HoldWakes();
    w.Post([&ran] { ran = 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ran.load(), 0) << "a held task ran before its thread woke the worker";
    w.WakeHeld();
    EXPECT_TRUE(reaches(1));

    w.Post([&ran] { ran = 2; });
    std::thread([&] { w.Post([&ran] { ran = ran.load() == 2 ? 3 : -1; }); }).join();
    EXPECT_TRUE(reaches(3)) << "another thread's task did not run, or ran before the held one";

    w.Post([&ran] { ran = 4; });
    w.Drain();
    EXPECT_EQ(ran.load(), 4);
    w.Post([&ran] { ran = 5; });
    w.ReleaseWakes();
    EXPECT_TRUE(reaches(5));
    w.Post([&ran] { ran = 6; });
    EXPECT_TRUE(reaches(6)) << "a task posted after the release waited";
}

// An AC child with a given number of inputs that answers every name, or refuses all of them.
class FakeAc : public ZRVVDevice {
public:
    FakeAc(unsigned inputs, const char* refusal) : inputs_(inputs), refusal_(refusal)
    {
        device_type_ = "kavex-ac";
        data_id_ = 1001;
        SetValueInputs(inputs);
    }
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    float Get_Value(unsigned int, const std::string& name) const override
    {
        if (refusal_ != nullptr) {
            ++refused_;
            throw std::out_of_range(refusal_);
        }
        if (name.rfind("channel_", 0) == 0 && std::stoul(name.substr(8)) >= inputs_) {
            ++refused_;
            throw std::out_of_range("通道参数越界");
        }
        return 1.5F;
    }
    unsigned inputs_;
    const char* refusal_;
    mutable unsigned refused_ = 0;  // queries answered with an exception
};

TEST(ValueReader, CountsInputsAndKeepsThemWhileRefused)
{
    powermon::ValueReader reader;
    FakeAc ac(2, nullptr);
    auto v = reader.Read(ac);
    ASSERT_EQ(v.values.size(), 6U + 2 * 4);
    EXPECT_EQ(v.values[6].name, "channel_0_a");
    EXPECT_EQ(v.values.back().name, "channel_1_f");
    EXPECT_TRUE(v.values.back().ok);
    EXPECT_EQ(powermon::values_json(v).substr(0, 17), "{\"ia\":1.5,\"ib\":1.");
    // Steady rounds ask for nothing the child does not have: not one query is refused.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(reader.Read(ac).values.size(), v.values.size());
    EXPECT_EQ(ac.refused_, 0U);
    // An input added to the child is listed from the next reading on.
    ac.inputs_ = 3;
    ac.SetValueInputs(3);
    EXPECT_EQ(reader.Read(ac).values.size(), 6U + 3 * 4);
    EXPECT_EQ(ac.refused_, 0U);
    ac.inputs_ = 2;
    ac.SetValueInputs(2);
    reader.Read(ac);

    ac.refusal_ = "数据已超时";
    v = reader.Read(ac);
    ASSERT_EQ(v.values.size(), 6U + 2 * 4) << "the inputs known stay listed with the refusal";
    EXPECT_FALSE(v.values.back().ok);
    EXPECT_EQ(v.values.back().refusal, "数据已超时");
    // A refused value is absent from the numbers and its text stands under its own key.
    EXPECT_EQ(powermon::values_json(v), "{}");
    EXPECT_TRUE(powermon::any_refused(v));
    EXPECT_NE(powermon::refusals_json(v).find("\"channel_1_f\":\"数据已超时\""), std::string::npos);

    FakeAc never(3, "数据未就绪");
    EXPECT_EQ(reader.Read(never).values.size(), 6U);

    // Read over an earlier reading's values (refused, and more of them): the same as read afresh.
    powermon::ChildValues reused = v;
    ac.refusal_ = nullptr;
    ac.inputs_ = 1;
    ac.SetValueInputs(1);
    reader.ReadInto(reused, ac);
    const powermon::ChildValues fresh = reader.Read(ac);
    ASSERT_EQ(reused.values.size(), 6U + 1 * 4);
    EXPECT_EQ(powermon::values_json(reused), powermon::values_json(fresh));
    EXPECT_FALSE(powermon::any_refused(reused));
    EXPECT_EQ(reused.values.back().name, "channel_0_f");
}

}  // namespace
