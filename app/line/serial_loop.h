// The serial loop: reads the port and hands the bytes to the protocol engine, gives the engine
// its tick (RefreshStatus and the engine's timeouts), issues the control commands between
// rounds, and stops after the rounds or seconds asked for, or when told to. The line's state
// (LineState) decides when there is a line to poll: while it is lost nothing is polled, and
// once it is back polling starts again at the beginning of a round.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/line/control_request.h"
#include "app/line/line_state.h"
#include "app/line/loop_site.h"
#include "app/line/reply_timing.h"
#include "host/PMBusProtocol.h"
#include "host/plugin_facts.h"

class ZRVSPDevice;

namespace powermon {

class EventWriter;
class SerialPort;

constexpr int kTickMs = 50;
// The longest a pass of the loop waits while the engine has nothing to do (a master holding back
// between rounds, a reply that is not yet due): long enough to sleep through the gap between two
// rounds in one go. A signal, a command from afar, the end of the time asked for and the line's
// health report end a wait at once or come when due, whatever this is.
constexpr std::chrono::milliseconds kLongestPass{2000};
static_assert(kLongestPass >= std::chrono::seconds(host::kRoundGapSeconds), "the gap between rounds in one wait");

struct LoopLimits {
    long rounds = 0;     // 0: no limit
    double seconds = 0;  // 0: no limit
    std::vector<ControlRequest> controls;
    double health_s = 0;  // how often the line's counters are reported; 0: never
};

// How a request from afar ended: the unit's return code (-1 without a reply), whether the
// master sent a command for it, and whether it was run at all (not when powermon stopped first).
struct ControlOutcome {
    int result = -1;
    bool sent = false;
    bool run = true;
};
using ControlResults = std::function<void(const ControlRequest&, const ControlOutcome&)>;

// Control commands that arrive while polling runs (from the status page, from the broker); the
// loop issues them between rounds, in order, like those of the command line. Safe from any thread.
// A command pushed wakes the loop from its wait on the line.
class ControlInbox {
public:
    static constexpr std::size_t kCapacity = 8;
    ControlInbox();
    ~ControlInbox();
    ControlInbox(const ControlInbox&) = delete;
    ControlInbox& operator=(const ControlInbox&) = delete;

    // False when kCapacity commands are already waiting.
    bool Push(const ControlRequest& r)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_.size() >= kCapacity) return false;
            waiting_.push_back(r);
        }
        Wake();
        return true;
    }
    std::vector<ControlRequest> TakeAll()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ControlRequest> out;
        out.swap(waiting_);
        return out;
    }

    // Readable after a push, until ClearWake(); -1 when it could not be made (the loop then
    // finds a command at its next pass).
    int WakeFd() const { return wake_fd_; }
    void ClearWake() const;

private:
    void Wake() const;

    std::mutex mutex_;
    std::vector<ControlRequest> waiting_;
    int wake_fd_ = -1;
};

class SerialLoop : private PMBusProtocol::LineListener {
public:
    SerialLoop(ZRVSPDevice& master, PMBusProtocol& engine, SerialPort& port, LoopSite& controller, EventWriter& events,
               LoopLimits limits, const std::atomic<bool>& stop);
    ~SerialLoop();
    SerialLoop(const SerialLoop&) = delete;
    SerialLoop& operator=(const SerialLoop&) = delete;

    // Called on every pass of the loop, at least once a tick and at least every `every` (signals,
    // the service manager's watchdog).
    void SetHousekeeping(std::function<void()> task, std::chrono::milliseconds every = kLongestPass)
    {
        housekeeping_ = std::move(task);
        longest_pass_ = std::min(every, kLongestPass);
    }

    // Called once a pass, before the loop waits on the line, and at its end: what the plug-in
    // printed and what was logged go out in one piece. Without one, standard output is flushed.
    void SetOutputFlush(std::function<void()> flush) { flush_output_ = std::move(flush); }

    // Commands that arrive while it runs; optional.
    void SetInbox(ControlInbox* inbox) { inbox_ = inbox; }

    // Where the results of requests from afar (those with a request id) go; optional.
    void SetControlResults(ControlResults results) { results_ = std::move(results); }

    // Runs until a limit is reached or `stop` is set.
    void Run();

private:
    // The loop's hold on the master for the run: its writes go to the port, the port's state is
    // its opener, and the engine tells the loop of the commands written and the sequences ended.
    void AttachToMaster();
    void DetachFromMaster();
    // Moves the commands waiting in the inbox behind those already queued.
    void TakeInbox();
    // Milliseconds from now until `when`, rounded up; 0 once it has passed.
    static int MsUntil(std::chrono::steady_clock::time_point when);
    // Waits up to `wait_ms` on the line: for the rest of a frame in progress, for bytes, or, while
    // the line is lost, for its next reopening.
    void ServeLine(int wait_ms);
    void FlushOutput();
    // Ticks the master (while there is a line), takes up a failed write, watches the controller
    // and flushes the events; when the next tick is due.
    std::chrono::steady_clock::time_point TickEngine();
    // Answers the requests from afar still waiting when the loop ends.
    void AnswerUnfinished();
    void CommandWritten(unsigned char group, unsigned char type) override;
    void SequenceEnded(int state, bool round) override;
    void IssueControl(const ControlRequest& req);
    void ReportControl();
    // The control event of a request, sent or not, written at once.
    void WriteControlEvent(const ControlRequest& req, int result, bool sent);
    // Waits up to `wait_ms` for bytes and hands them to the engine; a dead line is marked lost.
    void WaitAndRead(int wait_ms);
    // Waits up to `wait_ms`, at most until the next reopening, and tries it.
    void WaitForLine(int wait_ms);
    // Waits up to `wait_ms` while the rest of a frame in progress comes, then takes it.
    void GatherAndRead(int wait_ms);
    // Reads what is there; the bytes read and handed to the engine. After a poll said the port
    // is readable, nothing to read means the other end is gone.
    std::size_t ReadPort(bool after_poll);
    // After a read: when a frame is in progress, the time its rest takes on the line.
    void PlanGather();
    // The first chars of a reply are in: the rest of it is left to come before the first read.
    void GatherReply();
    // A command goes out: the reply to the one before, when it came, has its length noted.
    void NoteCommand(const unsigned char* data, unsigned int len);
    // After bytes went to the engine: notes the reply's length once the engine has taken it.
    void NoteReplyTaken();
    // What the last reply to the command under way was like; null when there was none.
    ReplyTiming* LastReply();
    // With a command under way and nothing of its reply in yet: its reply is read when due.
    void PlanReply();
    // How long `chars` chars take on the line.
    std::chrono::steady_clock::duration LineTime(std::size_t chars) const;
    // The reply under way had `chars` chars in at this moment.
    void AnchorAt(std::size_t chars);
    // Leaves the line the time to bring `chars` more before the next read (`waiting` are in
    // and not yet read).
    void GatherFor(std::size_t chars, std::size_t waiting = 0);
    void Answer(const ControlRequest& req, const ControlOutcome& outcome);
    // Issues the next control command that waits, when one may go now.
    bool IssueWaitingControl();
    // The line's counters for the broker, every health interval.
    void ReportLinkWhenDue();
    bool Done() const;
    // When the engine is next ticked: when it next wants the line (the awaited reply's deadline,
    // the end of a master's gap between rounds), soon when that is now, and at the latest when
    // the pass must end.
    std::chrono::steady_clock::time_point NextTick() const;
    // The latest a pass of the loop may end.
    std::chrono::steady_clock::time_point PassEnd() const;
    // Readable when a command from afar came; -1 without an inbox.
    int WakeFd() const;
    // Sleeps for `wait`, cut short by a signal or a command from afar; true for the command.
    bool SleepUnlessCalled(std::chrono::nanoseconds wait);

    ZRVSPDevice& master_;
    PMBusProtocol& engine_;
    SerialPort& port_;
    LoopSite& controller_;
    EventWriter& events_;
    LoopLimits limits_;
    const std::atomic<bool>& stop_;
    LineState line_;
    std::function<void()> housekeeping_;
    std::function<void()> flush_output_;
    std::chrono::milliseconds longest_pass_ = kLongestPass;
    std::string write_error_;  // a write of the engine failed: the line is lost after its tick

    unsigned long rounds_ = 0;
    std::size_t next_control_ = 0;
    bool control_in_flight_ = false;
    bool control_ended_ = false;
    bool command_written_ = false;  // the master wrote a command since this was last cleared
    bool sequence_ended_ = false;  // an exchange sequence ended in this pass
    ControlRequest control_;  // the one under way
    bool idle_ = true;  // between two exchange sequences: nothing written since the last one ended
    double next_health_ = 0;
    ControlInbox* inbox_ = nullptr;
    bool gathering_ = false;
    std::chrono::steady_clock::time_point gather_until_;
    // The gathered read is the first since poll said the port was readable.
    bool gather_after_poll_ = false;
    // What the last reply to each command was like, and when the next one is due.
    ReplyTimings replies_;
    std::string command_;  // the command under way
    std::chrono::steady_clock::time_point sent_at_;
    std::size_t reply_chars_ = 0;  // chars read since it went out
    std::uint64_t replies_at_command_ = 0;
    bool reply_noted_ = true;
    // How the gather under way was planned: from the chars a frame still lacks (its end is when
    // they are due), or from the time the last reply took.
    bool gather_counted_ = false;
    bool gather_timed_ = false;
    // When the reply under way was last seen to bring chars, and how many of it were in then.
    std::chrono::steady_clock::time_point anchor_at_;
    std::size_t anchor_chars_ = 0;
    bool anchored_ = false;
    ControlResults results_;
};

}  // namespace powermon
