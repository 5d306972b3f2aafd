#include "app/line/serial_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "app/line/serial_port.h"
#include "app/outputs/event_writer.h"
#include "host/PMBusProtocol.h"
#include "host/clock.h"
#include "host/ttime.h"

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
// A reply planned from the time the last one took is read this much after it is due, so that a
// unit a hair slower than the last time is still read in one go.
constexpr std::chrono::microseconds kReplyLateness{1000};
// A search for a quicker unit reads a reply at most one longest pass earlier.
static_assert(ReplyTiming::kLongestEarlier == kLongestPass, "the reply timing's longest search step");

}  // namespace

ControlInbox::ControlInbox() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ControlInbox::~ControlInbox()
{
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ControlInbox::Wake() const
{
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // Full only after 2^64 - 2 pushes nobody took; the loop wakes either way.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ControlInbox::ClearWake() const
{
    if (wake_fd_ < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

SerialLoop::SerialLoop(ZRVSPDevice& master, PMBusProtocol& engine, SerialPort& port, LoopSite& controller,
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

SerialLoop::~SerialLoop() { DetachFromMaster(); }

bool SerialLoop::Done() const
{
    if (limits_.seconds > 0 && events_.Now() >= limits_.seconds) return true;
    const bool controls_done = next_control_ >= limits_.controls.size() && !control_in_flight_;
    return limits_.rounds > 0 && rounds_ >= static_cast<unsigned long>(limits_.rounds) && controls_done;
}

void SerialLoop::CommandWritten(unsigned char /*group*/, unsigned char /*type*/) { command_written_ = true; }

void SerialLoop::SequenceEnded(int state, bool round)
{
    if (round) ++rounds_;
    idle_ = true;
    sequence_ended_ = true;
    if (control_in_flight_ && state == control_.code) control_ended_ = true;
}

void SerialLoop::IssueControl(const ControlRequest& req)
{
    const unsigned char in = req.byte;
    int out = 0;
    int out_len = 0;
    command_written_ = false;
    master_.DeviceIoControl(req.code, req.has_byte ? &in : nullptr, req.has_byte ? 1 : 0, &out, sizeof out, out_len);
    if (!command_written_) {
        // Not a control code of this master, or one that needs a BYTE: nothing went out.
        controller_.Note("control " + req.given + ": the master sent no command (not a control code, or BYTE missing)");
        WriteControlEvent(req, -1, false);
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
    WriteControlEvent(control_, result, true);
    Answer(control_, {result, true, true});
}

void SerialLoop::WriteControlEvent(const ControlRequest& req, int result, bool sent)
{
    Event e = events_.Make("control");
    e.Int("code", req.code).Int("result", result).Bool("sent", sent);
    if (!req.request_id.empty()) e.Raw("id", req.request_id);
    // A control's outcome goes out at once: whoever asked for it is watching, and the next tick,
    // which would take it along, may be a whole round gap away.
    events_.Write(e);
    events_.Flush();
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
        reply_chars_ += static_cast<std::size_t>(n);
        engine_.process(buf, static_cast<unsigned int>(n));
        NoteReplyTaken();
        if (static_cast<std::size_t>(n) < sizeof buf) return total;
    }
}

void SerialLoop::PlanGather()
{
    // A frame in progress says how many chars it still needs; the line brings them at its baud
    // rate, so reading before then would only take them a few at a time. Once the reply is taken,
    // the next command's reply is planned.
    GatherFor(engine_.CharsAwaited());
    PlanReply();
}

void SerialLoop::GatherReply()
{
    // A reply as long as the last one to the same command is in once the chars it lacks have
    // come, counted from what the port holds already (a line adapter hands chars over in bursts).
    // Without one the head comes first: it says how long the frame is. A reply shorter than the
    // last is read when its last char would have come; one that is longer gathers again.
    const std::size_t in = std::max<std::size_t>(port_.Waiting(), 1);
    const ReplyTiming* last = LastReply();
    const std::size_t whole = std::max(last != nullptr ? last->chars : 0, kFrameHeadChars);
    AnchorAt(reply_chars_ + in);
    GatherFor(whole > in ? whole - in : 0, in);
}

void SerialLoop::PlanReply()
{
    if (gathering_ || reply_noted_ || reply_chars_ > 0 || !line_.Up()) return;
    const ReplyTiming* last = LastReply();
    if (last == nullptr || !last->known) return;
    gathering_ = true;
    gather_counted_ = false;
    gather_timed_ = true;
    gather_after_poll_ = false;
    gather_until_ = sent_at_ + last->delay + LineTime(last->chars) + kReplyLateness;
}

void SerialLoop::NoteCommand(const unsigned char* data, unsigned int len)
{
    NoteReplyTaken();
    command_.assign(reinterpret_cast<const char*>(data), len);
    reply_chars_ = 0;
    replies_at_command_ = engine_.GetStats().replies;
    reply_noted_ = false;
    gathering_ = false;
    gather_counted_ = false;
    gather_timed_ = false;
    anchored_ = false;
}

void SerialLoop::NoteReplyTaken()
{
    if (reply_noted_ || engine_.GetStats().replies == replies_at_command_) return;
    reply_noted_ = true;
    using Clock = std::chrono::steady_clock;
    const auto now = host::clock::SteadyNow();
    ReplyTiming* last = LastReply();
    if (last == nullptr) last = &replies_.Add(command_);
    last->chars = reply_chars_;
    if (gather_timed_) {
        // It was in when it was due.
        last->InWhenDue();
        return;
    }
    // The frame's last char was due at the end of a counted gather, or came before it; read
    // on its coming, it came just now.
    const auto end = gather_counted_ ? std::min(now, gather_until_) : now;
    last->Measured(std::max(end - sent_at_ - LineTime(reply_chars_), Clock::duration::zero()));
}

ReplyTiming* SerialLoop::LastReply() { return replies_.Find(command_); }

std::chrono::steady_clock::duration SerialLoop::LineTime(std::size_t chars) const
{
    const long long ns = static_cast<long long>(chars) * kBitsPerChar * 1000000000LL / std::max(port_.Baud(), 1);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns));
}

void SerialLoop::AnchorAt(std::size_t chars)
{
    anchor_at_ = host::clock::SteadyNow();
    anchor_chars_ = chars;
    anchored_ = true;
}

void SerialLoop::GatherFor(std::size_t chars, std::size_t waiting)
{
    gathering_ = chars > 0 && line_.Up();
    if (!gathering_) return;
    const auto now = host::clock::SteadyNow();
    // Counted from the moment chars were seen to come in, not from this read: a read between two
    // of a line adapter's bursts would otherwise plan the end as late as the time since the last.
    const std::size_t total = reply_chars_ + waiting + chars;
    if (anchored_ && total >= anchor_chars_) {
        gather_until_ = std::max(now, anchor_at_ + LineTime(total - anchor_chars_));
    } else {
        gather_until_ = now + LineTime(chars);
    }
    gather_counted_ = true;
    gather_timed_ = false;
}

void SerialLoop::GatherAndRead(int wait_ms)
{
    const auto now = host::clock::SteadyNow();
    const auto tick = now + std::chrono::milliseconds(wait_ms);
    auto until = std::min(gather_until_, tick);
    // A tick that falls before the frame is in waits for it rather than cost a wake-up and a read
    // of its own (a long reply would otherwise be read in as many pieces as ticks fall in it):
    // until then the tick has nothing to do. Only the reply's deadline is kept, since a reply is
    // taken only when it came in time, and the pass still ends when it must; a failed write is
    // taken up at once.
    if (gather_until_ > tick && write_error_.empty()) {
        auto end = std::min(gather_until_, PassEnd());
        const std::int64_t deadline = engine_.MsToReplyDeadline();
        if (deadline >= 0) end = std::min(end, now + std::chrono::milliseconds(deadline));
        until = std::max(until, end);
    }
    // A command from afar: the pass takes it up, and the gather goes on after it.
    if (now < until && SleepUnlessCalled(until - now)) return;
    // A tick or a signal that comes first reads what is in all the same: the tick may be the
    // reply's deadline, and a reply that is in must not be taken for one that never came.
    const bool after_poll = gather_after_poll_;
    gather_after_poll_ = false;
    const bool timed = gather_timed_;
    const bool cut_short = until < gather_until_;
    if (ReadPort(after_poll) > 0) {
        if (timed && !cut_short && engine_.CharsAwaited() > 0) {
            // A reply read when due and not quite in: its next chars are waited for, since
            // they show when the line brings them, and with them when this reply ends.
            gathering_ = false;
            gather_timed_ = false;
        } else {
            // Read before it was due (at its deadline, at the end of a pass), the reply is
            // still coming: its chars are coming in now, and the rest is counted from here.
            if (timed) AnchorAt(reply_chars_);
            PlanGather();
        }
    } else {
        // Nothing yet (a reply due later than the last, or the line went quiet inside a
        // frame): wait on the line again.
        gathering_ = false;
        gather_timed_ = false;
    }
    events_.Flush();
}

int SerialLoop::WakeFd() const { return inbox_ != nullptr ? inbox_->WakeFd() : -1; }

bool SerialLoop::SleepUnlessCalled(std::chrono::nanoseconds wait)
{
    // In ppoll, which a signal cuts short, so a stop is taken at once.
    const auto ns = host::clock::RealWait(wait).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    pollfd wake{WakeFd(), POLLIN, 0};
    if (::ppoll(&wake, wake.fd >= 0 ? 1 : 0, &ts, nullptr) <= 0) return false;
    inbox_->ClearWake();
    return true;
}

void SerialLoop::WaitAndRead(int wait_ms)
{
    pollfd fds[2] = {{port_.Fd(), POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    if (host::clock::Poll(fds, fds[1].fd >= 0 ? 2 : 1, wait_ms) <= 0) return;
    if (fds[1].revents != 0) inbox_->ClearWake();
    const pollfd& p = fds[0];
    if (p.revents == 0) return;
    if (p.revents == POLLIN && engine_.CharsAwaited() == 0) {
        GatherReply();
        gather_after_poll_ = gathering_;
        if (gathering_) return;
    }
    if ((p.revents & POLLIN) != 0) {
        gather_counted_ = false;
        gather_timed_ = false;
        ReadPort(true);
        // The chars came just now: what is still missing is counted from here.
        AnchorAt(reply_chars_);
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
            ++reply_chars_;
            engine_.process(&b, 1);
            NoteReplyTaken();
            return;
        }
        line_.Lost(n < 0 ? error : "hung up", events_.Now());
    }
}

void SerialLoop::WaitForLine(int wait_ms)
{
    const double until = line_.UntilRetry(events_.Now());
    const int ms = std::min(wait_ms, static_cast<int>(std::ceil(until * 1000)));
    if (ms > 0) SleepUnlessCalled(std::chrono::milliseconds(ms));
    if (line_.Retry(events_.Now())) engine_.RestartSequence();
}

std::chrono::steady_clock::time_point SerialLoop::PassEnd() const
{
    // The time asked for and the line's health report end a pass when they are due.
    using namespace std::chrono;
    const auto now = host::clock::SteadyNow();
    auto end = now + longest_pass_;
    const auto at = [&](double t) {
        return now + duration_cast<steady_clock::duration>(duration<double>(std::max(t - events_.Now(), 0.0)));
    };
    if (limits_.seconds > 0) end = std::min(end, at(limits_.seconds));
    if (limits_.health_s > 0) end = std::min(end, at(next_health_));
    if (const double watch = controller_.NextWatchAt(); watch >= 0) end = std::min(end, at(watch));
    return end;
}

std::chrono::steady_clock::time_point SerialLoop::NextTick() const
{
    using namespace std::chrono;
    const auto now = host::clock::SteadyNow();
    const auto soon = now + milliseconds(kTickMs);
    // A failed write is taken up at the next tick, as always.
    if (!write_error_.empty()) return soon;
    // While a reply is awaited a tick has nothing to do but notice that it is late, and while
    // the master holds back between rounds nothing but ask it again when the gap ends; the port
    // is watched meanwhile, and a reply or a command from afar ends the wait. While the line is
    // lost nothing is polled: only a reply awaited when it went is waited out.
    const std::int64_t wait = line_.Up() ? engine_.MsToNextSend() : engine_.MsToReplyDeadline();
    if (wait < 0) return soon;
    return std::max(soon, std::min(now + milliseconds(wait), PassEnd()));
}

void SerialLoop::AttachToMaster()
{
    master_.SetWriter([this](const unsigned char* data, unsigned int len) {
        idle_ = false;
        NoteCommand(data, len);
        const int n = port_.Write(data, len, kWriteTimeoutMs);
        sent_at_ = host::clock::SteadyNow();
        if (n < 0 && port_.IsOpen()) write_error_ = port_.WriteError();
        return n;
    });
    master_.SetOpener([this] { return port_.IsOpen(); });
    engine_.SetLineListener(this);
}

void SerialLoop::DetachFromMaster()
{
    engine_.SetLineListener(nullptr);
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
    const auto now = host::clock::SteadyNow();
    return now >= when ? 0 : static_cast<int>(ceil<milliseconds>(when - now).count());
}

void SerialLoop::FlushOutput()
{
    if (flush_output_) {
        flush_output_();
    } else {
        std::fflush(stdout);
    }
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
    // Whether the tick does more than write a command: nothing waits to be written before it,
    // and it reports no reply missing.
    const bool nothing_waited = !events_.Waiting();
    const auto stalls = engine_.GetStats().stalls;
    // No line, no polling: the engine's clock of timeouts stands still while it is gone.
    if (line_.Up()) engine_.Tick();
    PlanReply();
    if (!write_error_.empty()) {
        line_.Lost("write failed: " + write_error_, events_.Now());
        write_error_.clear();
    }
    controller_.Watch();
    // The tick's own events (a command, a stall, the end of a sequence) and those the worker
    // wrote meanwhile go out together; a tick that only wrote a command leaves it for its reply
    // (or the tick that finds it missing), so that the exchange goes out in one write.
    const bool only_a_command =
        nothing_waited && engine_.GetStats().stalls == stalls && engine_.MsToReplyDeadline() >= 0;
    if (!only_a_command) events_.Flush();
    return NextTick();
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
    // The worker is woken once a pass for what this thread gave it, until the loop ends.
    struct HeldWakes {
        LoopSite& controller;
        explicit HeldWakes(LoopSite& c) : controller(c) { controller.HoldWorkerWakes(); }
        ~HeldWakes() { controller.ReleaseWorkerWakes(); }
        HeldWakes(const HeldWakes&) = delete;
        HeldWakes& operator=(const HeldWakes&) = delete;
    } held_wakes(controller_);
    auto next_tick = host::clock::SteadyNow();
    while (!stop_.load() && !Done()) {
        if (housekeeping_) housekeeping_();
        if (control_in_flight_ && control_ended_) ReportControl();
        // Issuing a command starts a new pass: the limits, the housekeeping and the next command
        // waiting come before the line again.
        if (IssueWaitingControl()) continue;
        ReportLinkWhenDue();
        // What this thread gave the worker in the last pass (a round's check tasks, its values)
        // starts now, in one wake-up, while this one waits on the line.
        controller_.WakeWorker();
        // What the plug-in printed and what was logged in the last pass (a control's result
        // among them) go out in one piece before the loop waits on the line.
        FlushOutput();
        sequence_ended_ = false;
        ServeLine(MsUntil(next_tick));
        if (sequence_ended_ && line_.Up()) {
            // The reply that ended a sequence: the master holds back until its gap between rounds
            // ends, and is asked then, in one wait.
            next_tick = NextTick();
        } else if (const std::int64_t due_ms = engine_.MsToReplyDeadline(); due_ms >= 0 && line_.Up()) {
            // What the engine took may bring its deadline forward: a spoiled reply is sent for
            // again as soon as the line is quiet, not when the timeout planned for it would have
            // come.
            next_tick = std::min(next_tick, host::clock::SteadyNow() + std::chrono::milliseconds(due_ms));
        }
        if (host::clock::SteadyNow() >= next_tick) next_tick = TickEngine();
    }
    FlushOutput();
    AnswerUnfinished();
    line_.SayIfLostAtStop(events_.Now());
    events_.Flush();
    DetachFromMaster();
}

}  // namespace powermon
