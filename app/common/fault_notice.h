// A fault that may last (a store that cannot be written, noise on the line): said once when it
// begins, at most once a repeat interval while it lasts (with the count since it was last said),
// and once when it ends (with the total and how long it lasted). Not locked: the owner keeps the
// calls apart.
#pragma once

#include <string>

namespace powermon {

// A count with the words that go with it: counted(1, "write", "writes") is "1 write",
// counted(3, "reply was", "replies were") is "3 replies were".
inline std::string counted(unsigned long n, const char* one, const char* many)
{
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

class FaultNotice {
public:
    enum class Say { Nothing, Began, Continues, Ended };

    struct Report {
        Say say = Say::Nothing;
        unsigned long since_said = 0;  // failures since the last report, this one included
        unsigned long total = 0;       // failures since the fault began
        double seconds = 0;            // since the fault began
    };

    explicit FaultNotice(double repeat_seconds) : repeat_seconds_(repeat_seconds) {}

    bool Active() const { return active_; }
    double LastFailure() const { return last_failure_; }

    // One failure at `now` (seconds, any steady clock).
    Report Failed(double now)
    {
        Report r;
        ++total_;
        ++since_said_;
        last_failure_ = now;
        if (!active_) {
            active_ = true;
            began_ = now;
            total_ = 1;
            since_said_ = 1;
            r.say = Say::Began;
        } else if (now - last_said_ >= repeat_seconds_) {
            r.say = Say::Continues;
        }
        r.since_said = since_said_;
        r.total = total_;
        r.seconds = now - began_;
        if (r.say != Say::Nothing) {
            last_said_ = now;
            since_said_ = 0;
        }
        return r;
    }

    // The fault is over (a write went through, the line has been quiet long enough): Ended
    // once, with the totals; Nothing when there was no fault.
    Report Recovered(double now)
    {
        Report r;
        if (!active_) return r;
        active_ = false;
        r.say = Say::Ended;
        r.since_said = since_said_;
        r.total = total_;
        r.seconds = now - began_;
        since_said_ = 0;
        total_ = 0;
        return r;
    }

private:
    double repeat_seconds_;
    bool active_ = false;
    double began_ = 0;
    double last_said_ = 0;
    double last_failure_ = 0;
    unsigned long total_ = 0;
    unsigned long since_said_ = 0;
};

}  // namespace powermon
