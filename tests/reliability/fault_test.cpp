// powermon against powermon-sim misbehaving on purpose: corrupted, dropped, late, foreign and
// noisy replies, a long silence, and a unit that restarts in the middle of a round. powermon
// must never crash or hang, must report what it dropped and where it stalled, and must complete
// rounds again within two round times once the fault is over.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "host/pmbus_frame.h"
#include "reliability_support.h"

namespace {

using namespace reltest;

constexpr unsigned kDc = 1002;


struct FaultCase {
    const char* name;
    std::vector<std::string> sim_args;
    const char* frame_error;  // reason that must be reported, or nullptr
    bool stalls;  // stall events must be reported (a spoiled reply is sent for again at once)
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name << ":";
    for (const auto& a : c.sim_args) *os << " " << a;
}

// Each fault plays for the first kFaultSeconds of the unit's life, then the line is clean.
constexpr double kFaultSeconds = 8;
constexpr double kRunSeconds = 17;

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreReportedAndRoundsResumeWithinTwoRoundTimes)
{
    const FaultCase& c = GetParam();
    Scratch s;
    write_file(s / "site.json", quick_site());
    const auto sim_start = std::chrono::steady_clock::now();
    Sim sim(s, "sim", c.sim_args);
    const double offset = seconds_since(sim_start);  // unit time at powermon's start, about
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--seconds", std::to_string(kRunSeconds),
                         "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));

    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty()) << ev.bad_lines.front();
    if (c.frame_error != nullptr) {
        const auto errors = ev.only("frame_error");
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const Json::Value& f) { return f["reason"].asString() == c.frame_error; }))
            << "no frame_error " << c.frame_error;
    }
    if (c.stalls) {
        EXPECT_FALSE(ev.only("stall").empty()) << "no stall reported";
    }

    const double fault_end = kFaultSeconds - offset;  // in powermon's event time
    std::vector<double> after;
    for (double r : ev.round_times()) {
        if (r >= fault_end) after.push_back(r);
    }
    ASSERT_GE(after.size(), 2U) << "rounds did not resume after the fault";
    const double period = round_period(after);
    const double resumed = first_round_after(ev, fault_end);
    // A command in flight when the fault ended may still have to time out first.
    EXPECT_LE(resumed - fault_end, 2 * period + kTimeoutMs / 1000.0)
        << "first round " << resumed - fault_end << " s after the fault, round time " << period << " s";
}

std::string window(const char* fault, double rate)
{
    return std::string(fault) + "=" + std::to_string(rate) + "@0-" + std::to_string(kFaultSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Line, Faults,
    ::testing::Values(FaultCase{"corrupted_checksums", {"--fault", window("chksum", 0.1)}, "chksum", false},
                      FaultCase{"corrupted_length_checksums", {"--fault", window("lchksum", 0.1)}, "lchksum", false},
                      FaultCase{"dropped_replies", {"--fault", window("drop", 0.2)}, nullptr, true},
                      // Later than the reply timeout: each arrives when nothing is awaited.
                      FaultCase{"late_replies", {"--late-ms", "700", "--fault", window("late", 0.2)}, nullptr, true},
                      FaultCase{"garbage_between_frames", {"--fault", window("garbage", 0.5)}, nullptr, false},
                      FaultCase{"foreign_address", {"--fault", window("foreign_address", 0.2)}, "address", false},
                      FaultCase{"all_at_once",
                                {"--late-ms", "700", "--fault", window("chksum", 0.1), "--fault", window("drop", 0.1),
                                 "--fault", window("late", 0.1), "--fault", window("garbage", 0.3), "--fault",
                                 window("foreign_address", 0.1)},
                                "chksum",
                                true}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(CorruptedFrames, TenPercentForAWholeRunStillCompletesEveryRound)
{
    constexpr int kRounds = 6;
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim sim(s, "sim", {"--fault", "chksum=0.1"});
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--rounds", std::to_string(kRounds),
                         "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());
    EXPECT_EQ(ev.round_times().size(), static_cast<std::size_t>(kRounds));
    EXPECT_FALSE(ev.only("frame_error").empty());
    // Every round still ends with every child's values.
    for (const auto& v : ev.only("values")) {
        if (v["data_id"].asUInt() == kDc && v["after"].asString() == "round") {
            EXPECT_TRUE(v["values"]["v"].isNumeric());
        }
    }
}

// --- The unit restarts in the middle of a round -----------------------------------------------

// A pseudo-terminal that powermon opens, with a relay behind it to a powermon-sim that the test
// kills and starts again while powermon is in the middle of a round. The line itself stays up,
// as it does when the monitoring unit reboots.
class RestartingUnit {
public:
    RestartingUnit(const Scratch& s, std::size_t restart_at_command, double down_seconds)
        : scratch_(s), restart_at_(restart_at_command), down_(down_seconds)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
        path_ = ptsname(master_);
        // Held open so the line never hangs up between powermon's open and close.
        slave_ = open_raw(path_);
        StartSim();
        relay_ = std::thread([this] { Relay(); });
    }
    ~RestartingUnit()
    {
        stop_ = true;
        relay_.join();
        sim_.reset();
        close(sim_fd_);
        close(slave_);
        close(master_);
    }
    const std::string& Port() const { return path_; }
    bool Restarted() const { return restarted_.load(); }

private:
    static int open_raw(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    void StartSim()
    {
        const std::string out = scratch_ / ("sim" + std::to_string(starts_) + ".out");
        const std::string err = scratch_ / ("sim" + std::to_string(starts_) + ".err");
        ++starts_;
        sim_ = std::make_unique<Child>(std::vector<std::string>{POWERMON_SIM_BIN}, out, err);
        std::string port;
        if (!wait_for(
                [&] {
                    const std::string text = read_file(out);
                    const auto nl = text.find('\n');
                    if (nl != std::string::npos) port = text.substr(0, nl);
                    return !port.empty();
                },
                10)) {
            throw std::runtime_error("powermon-sim printed no terminal");
        }
        sim_fd_ = open_raw(port);
    }

    void Relay()
    {
        pmbus::StreamDecoder commands;
        char buf[4096];
        while (!stop_) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {sim_fd_, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) continue;
                std::size_t seen = 0;
                commands.feed(
                    reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n),
                    [&](const char*, std::size_t) { ++seen; }, [](pmbus::FrameError) {});
                commands_ += seen;
                if (!restarted_ && commands_ >= restart_at_) {
                    // The unit goes down with this command unanswered, and comes back fresh.
                    sim_->Signal(SIGKILL);
                    sim_->Wait(5);
                    close(sim_fd_);
                    std::this_thread::sleep_for(std::chrono::duration<double>(down_));
                    tcflush(master_, TCIFLUSH);  // what powermon sent meanwhile went nowhere
                    StartSim();
                    restarted_ = true;
                    continue;
                }
                if (write(sim_fd_, buf, static_cast<std::size_t>(n)) < 0) continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const ssize_t n = read(sim_fd_, buf, sizeof buf);
                if (n > 0 && write(master_, buf, static_cast<std::size_t>(n)) < 0) continue;
            }
        }
    }

    const Scratch& scratch_;
    std::size_t restart_at_;
    double down_;
    int master_ = -1;
    int slave_ = -1;
    int sim_fd_ = -1;
    std::string path_;
    int starts_ = 0;
    std::unique_ptr<Child> sim_;
    std::size_t commands_ = 0;
    std::atomic<bool> restarted_{false};
    std::atomic<bool> stop_{false};
    std::thread relay_;
};

TEST(UnitRestart, MidRoundRestartStallsThenRoundsCompleteAgain)
{
    // The first round asks 14 commands (model query included); the fifth command of the
    // second round goes unanswered while the unit restarts.
    constexpr std::size_t kRestartAt = 14 + 5;
    constexpr double kDownSeconds = 1.5;
    constexpr int kRounds = 5;
    Scratch s;
    write_file(s / "site.json", quick_site());
    RestartingUnit unit(s, kRestartAt, kDownSeconds);
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", unit.Port(), "--rounds", std::to_string(kRounds),
                         "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    EXPECT_TRUE(unit.Restarted());
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());
    const std::vector<double> rounds = ev.round_times();
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds));
    const auto stalls = ev.only("stall");
    ASSERT_FALSE(stalls.empty()) << "the lost command was not reported";
    const double stalled = stalls.front()["t"].asDouble();
    EXPECT_GT(stalled, rounds[0]);
    EXPECT_LT(stalled, rounds[1]);
    // The restarted unit reports everything as changed: the round after it asks every step.
    const double period = rounds[3] - rounds[2];
    EXPECT_LE(rounds[1] - stalled, kDownSeconds + 2 * period + kTimeoutMs / 1000.0);
}

}  // namespace
