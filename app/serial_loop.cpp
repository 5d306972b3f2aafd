#include "app/serial_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <poll.h>
#include <signal.h>
#include <time.h>

#include "app/event_writer.h"
#include "app/mqtt_messages.h"
#include "app/powermon_controller.h"
#include "app/serial_port.h"
#include "host/PMBusProtocol.h"

namespace powermon {

namespace {

// Any code the master does not take as a control code reads back the last result.
constexpr int kResultQueryCode = 0;
// A write that the line does not take within this is given up; the reply timeout follows.
constexpr int kWriteTimeoutMs = 1000;
// Room for the longest frame, so a reply that has gathered is taken in one read.
constexpr std::size_t kReadChunk = 8192;
constexpr long long kBitsPerChar = 10;  // 8N1: start bit, 8 data bits, stop bit
// A frame's SOI and the header chars up to and with LENGTH: once they are in, the frame says how
// long it is. No frame is shorter, so waiting for them before the first read never keeps a
// whole frame waiting on a line that brings one char at a time.
constexpr std::size_t kFrameHeadChars = 13;
// Past the turn of a second, so that a clock read then is sure to show the new one.
constexpr std::chrono::milliseconds kSecondTurnsOver{2};

}  // namespace

SerialLoop::SerialLoop(ZRVSPDevice& master, PMBusProtocol& engine, SerialPort& port, PowermonController& controller,
                       EventWriter& events, LoopLimits limits, const std::atomic<bool>& stop)
    : master_(master),
      engine_(engine),
      port_(port),
      controller_(controller),
      events_(events),
      limits_(std::move(limits)),
      stop_(stop),
      line_(port, controller)
{
}

bool SerialLoop::Done() const
{
    if (limits_.seconds > 0 && events_.Now() >= limits_.seconds) return true;
    const bool controls_done = next_control_ >= limits_.controls.size() && !control_in_flight_;
    return limits_.rounds > 0 && rounds_ >= static_cast<unsigned long>(limits_.rounds) && controls_done;
}

void SerialLoop::OnSequenceEnd(int state, bool round)
{
    if (round) ++rounds_;
    idle_ = true;
    if (control_in_flight_ && state == control_.code) control_ended_ = true;
}

void SerialLoop::IssueControl(const ControlRequest& req)
{
    const unsigned char in = req.byte;
    int out = 0;
    int out_len = 0;
    const auto before = engine_.GetStats().commands;
    master_.DeviceIoControl(req.code, req.has_byte ? &in : nullptr, req.has_byte ? 1 : 0, &out, sizeof out, out_len);
    if (engine_.GetStats().commands == before) {
        // Not a control code of this master, or one that needs a BYTE: nothing went out.
        controller_.Note("control " + req.given + ": the master sent no command (not a control code, or BYTE missing)");
        Event e = events_.Make("control");
        e.Int("code", req.code).Int("result", -1).Bool("sent", false);
        if (!req.request_id.empty()) e.Raw("id", req.request_id);
        events_.Write(e);
        Answer(req, {-1, false, true});
        return;
    }
    control_ = req;
    control_in_flight_ = true;
    control_ended_ = false;
}

void SerialLoop::ReportControl()
{
    int result = -1;
    int out_len = 0;
    master_.DeviceIoControl(kResultQueryCode, nullptr, 0, &result, sizeof result, out_len);
    if (out_len != static_cast<int>(sizeof result)) result = -1;
    control_in_flight_ = false;
    controller_.Note("control " + control_.given + ": result " + std::to_string(result) +
                     (result < 0 ? " (no reply)" : ""));
    Event e = events_.Make("control");
    e.Int("code", control_.code).Int("result", result).Bool("sent", true);
    if (!control_.request_id.empty()) e.Raw("id", control_.request_id);
    events_.Write(e);
    Answer(control_, {result, true, true});
}

void SerialLoop::ReportLinkWhenDue()
{
    if (limits_.health_s <= 0 || events_.Now() < next_health_) return;
    controller_.ReportLink();
    next_health_ = events_.Now() + limits_.health_s;
}

bool SerialLoop::IssueWaitingControl()
{
    if (control_in_flight_) return false;
    TakeInbox();
    if (!line_.Up() || rounds_ < 1 || next_control_ >= limits_.controls.size()) return false;
    // A request from the broker goes between two exchange sequences only, never into a round.
    if (!limits_.controls[next_control_].request_id.empty() && !idle_) return false;
    IssueControl(limits_.controls[next_control_++]);
    return true;
}

void SerialLoop::Answer(const ControlRequest& req, const ControlOutcome& outcome)
{
    if (!req.request_id.empty() && results_) results_(req, outcome);
}

std::size_t SerialLoop::ReadPort(bool after_poll)
{
    unsigned char buf[kReadChunk];
    std::size_t total = 0;
    for (bool first = true;; first = false) {
        std::string error;
        const long n = port_.Read(buf, sizeof buf, error);
        if (n < 0) {
            line_.Lost(error, events_.Now());
            return total;
        }
        if (n == 0) {
            // The port said it was readable and has nothing: the other end is gone (a terminal
            // whose adapter vanished reads as end of file).
            if (first && after_poll) line_.Lost("end of file", events_.Now());
            return total;
        }
        total += static_cast<std::size_t>(n);
        engine_.process(buf, static_cast<unsigned int>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return total;
    }
}

void SerialLoop::PlanGather()
{
    // A frame in progress says how many chars it still needs; the line brings them at its baud
    // rate, so reading before then would only take them a few at a time.
    GatherFor(engine_.CharsAwaited());
}

void SerialLoop::GatherFor(std::size_t chars)
{
    gathering_ = chars > 0 && line_.Up();
    if (!gathering_) return;
    const long long us = static_cast<long long>(chars) * kBitsPerChar * 1000000LL / std::max(port_.Baud(), 1);
    gather_until_ = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
}

void SerialLoop::GatherAndRead(int wait_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto until = std::min(gather_until_, now + std::chrono::milliseconds(wait_ms));
    if (now < until) {
        // Sleeps in ppoll, which a signal cuts short, so a stop is taken at once.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
        ::ppoll(nullptr, 0, &ts, nullptr);
    }
    if (Clock::now() < gather_until_) return;  // a tick or a signal came first
    const bool after_poll = gather_after_poll_;
    gather_after_poll_ = false;
    if (ReadPort(after_poll) > 0) {
        PlanGather();
    } else {
        gathering_ = false;  // the line went quiet inside a frame: wait on it again
    }
    events_.Flush();
}

void SerialLoop::WaitAndRead(int wait_ms)
{
    pollfd p{port_.Fd(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    if (p.revents == POLLIN && engine_.CharsAwaited() == 0) {
        // The first chars of a reply: the rest of its head is left to come first, so that one
        // read takes all that says how long the frame is.
        GatherFor(kFrameHeadChars - 1);
        gather_after_poll_ = gathering_;
        return;
    }
    if ((p.revents & POLLIN) != 0) {
        ReadPort(true);
        PlanGather();
        // The reply and what the engine did on it (the next command) go out together.
        events_.Flush();
        return;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // Nothing to read and the other side hung up: the read says why, when it can.
        std::string error;
        unsigned char b = 0;
        const long n = port_.Read(&b, 1, error);
        if (n > 0) {
            engine_.process(&b, 1);
            return;
        }
        line_.Lost(n < 0 ? error : "hung up", events_.Now());
    }
}

void SerialLoop::WaitForLine(int wait_ms)
{
    const double until = line_.UntilRetry(events_.Now());
    const int ms = std::min(wait_ms, static_cast<int>(std::ceil(until * 1000)));
    // Sleeps in poll, which a signal cuts short, so a stop is taken at once.
    if (ms > 0) ::poll(nullptr, 0, ms);
    if (line_.Retry(events_.Now())) engine_.RestartSequence();
}

std::chrono::steady_clock::time_point SerialLoop::NextSecond()
{
    // A master that was given the line and sent nothing holds back until enough time has passed
    // since its last update, a time kept in whole seconds of the local clock: its answer cannot
    // change before the next second begins, so it is asked again then and not every tick. The
    // port is still watched meanwhile; only the ticks are spared.
    using namespace std::chrono;
    const auto wait = until_past_next_second(system_clock::now());
    return steady_clock::now() + duration_cast<steady_clock::duration>(wait);
}

std::chrono::nanoseconds until_past_next_second(std::chrono::system_clock::time_point wall)
{
    // Aimed a little past the turn, never at it: a wake-up that comes a hair early would still
    // read the old second, be declined again and wait a whole second more (rounds three seconds
    // apart instead of two).
    using namespace std::chrono;
    const auto next = floor<seconds>(wall) + seconds(1) + kSecondTurnsOver;
    return duration_cast<nanoseconds>(next - wall);
}

std::chrono::steady_clock::time_point SerialLoop::NextTick(bool declined) const
{
    using namespace std::chrono;
    const auto soon = steady_clock::now() + milliseconds(kTickMs);
    // A failed write is taken up at the next tick, as always.
    if (!write_error_.empty()) return soon;
    const auto longest = steady_clock::now() + longest_pass_;
    if (declined) return std::max(soon, std::min(NextSecond(), longest));
    // While a reply is awaited a tick has nothing to do but notice that it is late; the port
    // is watched meanwhile, and a reply that comes ends the wait.
    const std::int64_t left = engine_.MsToReplyDeadline();
    if (left < 0) return soon;
    return std::max(soon, std::min(steady_clock::now() + milliseconds(left), longest));
}

void SerialLoop::AttachToMaster()
{
    master_.SetWriter([this](const unsigned char* data, unsigned int len) {
        idle_ = false;
        const int n = port_.Write(data, len, kWriteTimeoutMs);
        if (n < 0 && port_.IsOpen()) write_error_ = port_.WriteError();
        return n;
    });
    master_.SetOpener([this] { return port_.IsOpen(); });
    controller_.SetSequenceHook([this](int state, bool round) { OnSequenceEnd(state, round); });
}

void SerialLoop::DetachFromMaster()
{
    controller_.SetSequenceHook(nullptr);
    master_.SetWriter(nullptr);
    master_.SetOpener(nullptr);
}

void SerialLoop::TakeInbox()
{
    if (inbox_ == nullptr) return;
    for (auto& r : inbox_->TakeAll()) limits_.controls.push_back(std::move(r));
}

int SerialLoop::MsUntil(std::chrono::steady_clock::time_point when)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    return now >= when ? 0 : static_cast<int>(ceil<milliseconds>(when - now).count());
}

void SerialLoop::ServeLine(int wait_ms)
{
    if (line_.Up() && gathering_) {
        GatherAndRead(wait_ms);
    } else if (line_.Up()) {
        WaitAndRead(wait_ms);
    } else {
        WaitForLine(wait_ms);
    }
}

std::chrono::steady_clock::time_point SerialLoop::TickEngine()
{
    // No line, no polling: the engine's clock of timeouts stands still while it is gone.
    const bool declined = line_.Up() && engine_.Tick() == 0 && !engine_.IsProcessing();
    if (!write_error_.empty()) {
        line_.Lost("write failed: " + write_error_, events_.Now());
        write_error_.clear();
    }
    controller_.Watch();
    // The tick's own events (a command, a stall, the end of a sequence) and those the worker
    // wrote meanwhile go out together.
    events_.Flush();
    return NextTick(declined);
}

void SerialLoop::AnswerUnfinished()
{
    // Requests from afar still waiting when the loop ends get their answer: the one under way as
    // without a reply, the others as not run.
    if (control_in_flight_) Answer(control_, {-1, true, true});
    TakeInbox();
    for (std::size_t i = next_control_; i < limits_.controls.size(); ++i)
        Answer(limits_.controls[i], {-1, false, false});
}

void SerialLoop::Run()
{
    AttachToMaster();
    auto next_tick = std::chrono::steady_clock::now();
    while (!stop_.load() && !Done()) {
        if (housekeeping_) housekeeping_();
        if (control_in_flight_ && control_ended_) ReportControl();
        // Issuing a command starts a new pass: the limits, the housekeeping and the next command
        // waiting come before the line again.
        if (IssueWaitingControl()) continue;
        ReportLinkWhenDue();
        ServeLine(MsUntil(next_tick));
        if (std::chrono::steady_clock::now() >= next_tick) next_tick = TickEngine();
    }
    AnswerUnfinished();
    events_.Flush();
    DetachFromMaster();
}

}  // namespace powermon
