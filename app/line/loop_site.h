// The site as the serial loop and the line's state see it: what they tell it (a note for the
// log, the line lost and back, a tick to watch the unit's silence, the time to report the line's
// counters) and the hold on its check-task worker while a pass of the loop runs. The controller
// the devices report to is one; the line knows nothing more of what is above it.
#pragma once

#include <functional>
#include <string>

namespace powermon {

class LoopSite {
public:
    virtual ~LoopSite() = default;

    virtual void Note(const std::string& line) = 0;
    // The line's counters, for the broker.
    virtual void ReportLink() = 0;
    // Called every tick.
    virtual void Watch() = 0;
    // When Watch next has something due (the event clock's seconds), so that a pass of the loop
    // ends then however long the line is quiet; negative: nothing before the next tick.
    virtual double NextWatchAt() const { return -1; }
    // What the pass queues for the worker waits until WakeWorker(), once a pass.
    virtual void HoldWorkerWakes() = 0;
    virtual void WakeWorker() = 0;
    virtual void ReleaseWorkerWakes() = 0;

    virtual void LineLost(const std::string& port, const std::string& why) = 0;
    virtual void LineBack(const std::string& port, double seconds_gone) = 0;
    virtual void LineLostAtStop(const std::string& port, double seconds_gone) = 0;
};

}  // namespace powermon
