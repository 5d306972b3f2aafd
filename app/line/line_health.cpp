#include "app/line/line_health.h"

#include "app/common/text_escape.h"

namespace powermon {

LineHealth::LineHealth(EventOut out, std::shared_ptr<spdlog::logger> log)
    : out_(std::move(out)),
      log_(std::move(log)),
      frame_notice_(kFaultRepeatSeconds),
      stall_notice_(kFaultRepeatSeconds)
{
}

void LineHealth::Tx(double now)
{
    ++commands_;
    Tick(now);
}

void LineHealth::Rx(double now)
{
    last_reply_.store(now);
    ++replies_;
    Tick(now);
    up_ = true;
}

void LineHealth::Stall(int state, double now)
{
    ++stalls_;
    Tick(now);
    up_ = false;
    const auto r = stall_notice_.Failed(now);
    if (r.say == FaultNotice::Say::Began) {
        log_->warn("no reply from the unit (command state {}); polling goes on", state);
    } else if (r.say == FaultNotice::Say::Continues) {
        log_->warn("replies from the unit still missing: {} since the last report, {} in {:.0f} s", r.since_said,
                   r.total, r.seconds);
    }
}

void LineHealth::FrameError(const char* reason, double now)
{
    ++frame_errors_;
    if (frame_window_start_ < 0 || now - frame_window_start_ >= 1.0) {
        FlushFrameErrorCounts();
        frame_window_start_ = now;
        frame_window_events_ = 0;
    }
    if (frame_window_events_ < kFrameErrorEventsPerSecond) {
        ++frame_window_events_;
        LineEvent e;
        e.kind = LineEvent::Kind::FrameError;
        e.reason = reason;
        if (out_) out_(e);
    } else {
        ++frame_window_counted_[reason];
    }

    ++frame_reasons_said_[reason];
    const auto r = frame_notice_.Failed(now);
    if (r.say == FaultNotice::Say::Began) {
        log_->warn("dropped a bad frame from the line ({}); while bad frames go on they are counted", reason);
        frame_reasons_said_.clear();
    } else if (r.say == FaultNotice::Say::Continues) {
        std::string reasons;
        for (const auto& [name, n] : frame_reasons_said_) {
            reasons += (reasons.empty() ? "" : ", ") + name + " " + std::to_string(n);
        }
        log_->warn("bad frames from the line go on: {} since the last report ({}), {} in {:.0f} s", r.since_said,
                   reasons, r.total, r.seconds);
        frame_reasons_said_.clear();
    }
}

void LineHealth::FlushFrameErrorCounts()
{
    if (frame_window_counted_.empty()) return;
    LineEvent e;
    e.kind = LineEvent::Kind::FrameErrors;
    for (const auto& [name, n] : frame_window_counted_) e.count += n;
    e.reasons = &frame_window_counted_;
    e.since = frame_window_start_;
    if (out_) out_(e);
    frame_window_counted_.clear();
}

void LineHealth::Tick(double now)
{
    if (frame_window_start_ >= 0 && now - frame_window_start_ >= 1.0) FlushFrameErrorCounts();
    if (frame_notice_.Active() && now - frame_notice_.LastFailure() >= kFrameErrorQuietSeconds) {
        const auto r = frame_notice_.Recovered(now);
        log_->info("no bad frame from the line for {:.0f} s: {} dropped in {:.0f} s", kFrameErrorQuietSeconds,
                   counted(r.total, "was", "were"), r.seconds);
        frame_reasons_said_.clear();
    }
    if (stall_notice_.Active() && up_ && now - stall_notice_.LastFailure() >= kStallQuietSeconds) {
        SayUnitAnswers(stall_notice_.Recovered(now));
    }
}

void LineHealth::SayUnitAnswers(const FaultNotice::Report& r)
{
    log_->info("the unit answers again: {} missing in {:.0f} s", counted(r.total, "reply was", "replies were"),
               r.seconds);
}

void LineHealth::SayFaultsStillOn(double now)
{
    const auto frames = frame_notice_.Recovered(now);
    if (frames.say == FaultNotice::Say::Ended) {
        log_->warn("bad frames from the line up to the stop: {} dropped in {:.0f} s", frames.total, frames.seconds);
    }
    const auto stalls = stall_notice_.Recovered(now);
    if (stalls.say == FaultNotice::Say::Ended) {
        if (up_) {
            SayUnitAnswers(stalls);
        } else {
            log_->warn("replies from the unit missing up to the stop: {} in {:.0f} s", stalls.total, stalls.seconds);
        }
    }
}

LinkHealth LineHealth::Snapshot(double now, bool comm_alarm) const
{
    const double last = last_reply_.load();
    LinkHealth h;
    h.commands = commands_.load();
    h.replies = replies_.load();
    h.frame_errors = frame_errors_.load();
    h.stalls = stalls_.load();
    h.up = up_;
    h.comm_alarm = comm_alarm;
    h.last_reply_age = last < 0 ? -1 : now - last;
    return h;
}

}  // namespace powermon
