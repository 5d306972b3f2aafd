// Rounds complete on one thread (the serial loop's part: the engine, the master, the parsers,
// RoundDone) while other threads read every child's values, and the check tasks run on the
// host program's worker thread, as in powermon. Meant for the ThreadSanitizer build, where any
// data race between the readers, the round and the tasks fails the run; in other builds it
// checks that nothing is lost or torn while they overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/worker.h"
#include "host/plugin_facts.h"
#include "json_fixture.h"
#include "master/KAVEX.h"
#include "sim/site.h"
#include "sim/unit.h"

namespace {

constexpr int kRounds = 40;
// Real time between ticks, so that the readers and the worker run while rounds are under way.
constexpr auto kTickPause = std::chrono::milliseconds(3);
constexpr int kReaders = 3;
// Bounds the serial loop: a round of the default site takes about fifteen exchanges.
constexpr int kMaxTicks = kRounds * 200;
constexpr std::int64_t kRoundGapSeconds = host::kRoundGapSeconds;

// Everything a device hands the controller, from any thread. Check tasks go to the worker.
class ThreadedController : public ZRVController {
public:
    ThreadedController() : worker_([this](const char*) { ++task_errors; }) {}

    void InfoLog(unsigned int, const std::string& line) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        last_log_ = line;
        ++logs;
    }
    void SendSP(unsigned int, int kind, const unsigned char* d, unsigned int n, bool) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        published_[kind].assign(d, d + n);
    }
    void CheckThresholdWork(std::function<void()> task) override { worker_.Post(std::move(task)); }
    bool DoBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) override
    {
        batches += rules.empty() ? 0 : 1;
        return true;
    }
    void SaveDeviceHistory(unsigned int id, const std::string&, const unsigned char* d, unsigned int n) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stored_[id].assign(d, d + n);
        ++saves;
    }
    void OnSequenceEnd(int, bool round) override { rounds += round ? 1 : 0; }

    std::vector<unsigned char> Stored(unsigned int id)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stored_[id];
    }
    void Drain() { worker_.Drain(); }
    void Stop() { worker_.Stop(); }

    std::atomic<int> logs{0};
    std::atomic<int> batches{0};
    std::atomic<int> saves{0};
    std::atomic<int> rounds{0};
    std::atomic<int> task_errors{0};

private:
    std::mutex mutex_;
    std::string last_log_;
    std::map<int, std::vector<unsigned char>> published_;
    std::map<unsigned int, std::vector<unsigned char>> stored_;
    powermon::Worker worker_;  // last: it stops first
};

// The simulated unit answers on a clock the serial loop moves; its values move with it.
struct Line {
    std::int64_t now_ms = 0;
    sim::Unit unit{sim::default_site(), {}, {}, [this] { return now_ms; }};
    std::deque<std::string> pending;
};

struct ReaderTally {
    std::atomic<long> answers{0};
    std::atomic<long> refusals{0};
    std::atomic<long> wrong{0};  // anything but a value or one of the four refusals
};

void read_forever(const std::vector<std::shared_ptr<ZRVVDevice>>& children, const std::atomic<bool>& stop,
                  ReaderTally& tally)
{
    static const char* const kNames[] = {"ia",          "ib",          "ic",          "ia_alert", "channel_0_a",
                                         "channel_1_b", "channel_2_f", "channel_9_a", "v",        "i", "x"};
    while (!stop.load()) {
        for (const auto& child : children) {
            for (const char* name : kNames) {
                try {
                    const float v = child->Get_Value(0, name);
                    tally.wrong += std::isfinite(v) ? 0 : 1;
                    ++tally.answers;
                } catch (const std::out_of_range&) {
                    ++tally.refusals;
                } catch (...) {
                    ++tally.wrong;
                }
            }
            child->IsDataReady();
            child->LastUpdate();
        }
    }
}

TEST(Concurrency, ReadersAndCheckTasksOverlapRoundsWithoutRaceOrLoss)
{
    auto ctrl = std::make_shared<ThreadedController>();
    auto master = std::make_shared<KAVEX>();
    const Json::Value site = fixture::json(
        R"({"data_id":100,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}],"rcSetting":{}})");
    master->Init(ctrl, 100, site);
    ASSERT_TRUE(master->InitSetting(site));
    Line line;
    master->SetClock([&line] { return line.now_ms; });
    master->SetWriter([&line](const unsigned char* d, unsigned int n) {
        for (const sim::Output& o : line.unit.feed(d, n)) line.pending.push_back(o.bytes);
        return static_cast<int>(n);
    });
    const std::vector<std::shared_ptr<ZRVVDevice>> children = master->GetAllChildVDevices();
    ASSERT_EQ(children.size(), 3U);

    std::atomic<bool> stop{false};
    ReaderTally tally;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back([&] { read_forever(children, stop, tally); });

    // The serial loop: tick, hand the unit's bytes to the engine, let time pass.
    for (int tick = 0; tick < kMaxTicks && ctrl->rounds.load() < kRounds; ++tick) {
        master->SetLastUpdate(master->LastUpdate() - kRoundGapSeconds);
        master->Tick();
        while (!line.pending.empty()) {
            std::string bytes = std::move(line.pending.front());
            line.pending.pop_front();
            master->process(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
        }
        line.now_ms += 50;
        std::this_thread::sleep_for(kTickPause);
    }
    ctrl->Drain();
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(ctrl->rounds.load(), kRounds);
    EXPECT_EQ(ctrl->task_errors.load(), 0);
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_GT(tally.answers.load(), 0) << "the readers never saw a value";
    // Every round's check task of the AC and DC children stored their image; none was lost.
    EXPECT_EQ(ctrl->saves.load(), 2 * kRounds);
    EXPECT_EQ(ctrl->Stored(101).size(), 32U + 30U * 3U);
    EXPECT_EQ(ctrl->Stored(102).size(), 238U);
    ctrl->Stop();
}

}  // namespace
