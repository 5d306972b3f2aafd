// The line's health: what the protocol engine reports of the line (commands written, valid
// replies, bad frames, replies that did not come), counted since start, and the two faults that
// can last on it, each said in the log when it begins, at most once a minute while it lasts and
// when it ends:
// - bad frames: the first 10 of each second are `frame_error` events, the rest of the second
//   are counted and handed on as one `frame_errors` event, so noise cannot fill a disk; over
//   when none has come for 10 s;
// - missing replies: over when the unit has answered and none has been missed for 10 s.
// Used on the serial loop's thread; the counts and the last reply's time may be read from any.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "app/common/fault_notice.h"
#include "app/site/site_sink.h"
#include "app/site/site_view.h"

namespace powermon {

class LineHealth {
public:
    static constexpr double kFaultRepeatSeconds = 60.0;
    static constexpr double kFrameErrorQuietSeconds = 10.0;
    static constexpr double kStallQuietSeconds = 10.0;
    static constexpr unsigned long kFrameErrorEventsPerSecond = 10;

    // Where the frame error events it makes go (the sinks).
    using EventOut = std::function<void(const LineEvent&)>;

    LineHealth(EventOut out, std::shared_ptr<spdlog::logger> log);

    // Each call is handed the event time `now` (EventWriter::Now) and first says what time alone
    // has ended (Tick); the caller hands on the line's own event (tx, rx, stall) after it.
    void Tx(double now);
    void Rx(double now);
    void Stall(int state, double now);
    // Hands on the frame_error event itself, or counts it beyond the second's allowance.
    void FrameError(const char* reason, double now);
    // Hands on the frame errors counted beyond the allowance once their second is over, and says
    // when the line has been quiet long enough.
    void Tick(double now);
    // Hands on what is counted beyond the allowance now (at the stop).
    void FlushFrameErrorCounts();
    // The faults still on at the stop, said with their totals, which would be lost otherwise.
    void SayFaultsStillOn(double now);

    // The counts and whether the unit answers; `comm_alarm`: the master's communication alarm.
    LinkHealth Snapshot(double now, bool comm_alarm) const;
    // False from a missing reply until the next valid one.
    bool Up() const { return up_; }
    // The event time of the last valid reply, -1 before the first.
    double LastReply() const { return last_reply_.load(); }

private:
    void SayUnitAnswers(const FaultNotice::Report& r);

    EventOut out_;
    std::shared_ptr<spdlog::logger> log_;
    std::atomic<unsigned long> commands_{0};
    std::atomic<unsigned long> replies_{0};
    std::atomic<unsigned long> frame_errors_{0};
    std::atomic<unsigned long> stalls_{0};
    std::atomic<double> last_reply_{-1};
    bool up_ = true;
    // Bad frames: the notice for the log, the per-reason counts since it last spoke, and the
    // events of the current second (beyond the allowance only counted).
    FaultNotice frame_notice_;
    std::map<std::string, unsigned long> frame_reasons_said_;
    double frame_window_start_ = -1;
    unsigned long frame_window_events_ = 0;
    std::map<std::string, unsigned long> frame_window_counted_;
    FaultNotice stall_notice_;  // replies that did not come
};

}  // namespace powermon
