// Keeps a line about a fault that repeats from flooding the log: for each slot (a step of the
// polling round) a run of refused replies is said when it begins, at most once a minute while it
// lasts, and once more when a reply is taken again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FaultLog {
public:
    // A run that goes on is said again after this long.
    static constexpr std::int64_t kRepeatMs = 60000;

    explicit FaultLog(std::size_t slots) : runs_(slots) {}

    // A reply of the slot was refused at now_ms; true when its line is to be said now.
    bool Refused(std::size_t slot, std::int64_t now_ms)
    {
        if (slot >= runs_.size()) return true;
        Run& r = runs_[slot];
        ++r.refused;
        if (r.refused > 1 && now_ms - r.said_ms < kRepeatMs) return false;
        r.said_ms = now_ms;
        return true;
    }

    // A reply of the slot was taken: how many were refused in the run that this ends, 0 when
    // there was none.
    unsigned Taken(std::size_t slot)
    {
        if (slot >= runs_.size()) return 0;
        const unsigned n = runs_[slot].refused;
        runs_[slot] = Run{};
        return n;
    }

private:
    struct Run {
        unsigned refused = 0;  // replies refused since the run began
        std::int64_t said_ms = 0;
    };
    std::vector<Run> runs_;
};
