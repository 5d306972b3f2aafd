// Keeps a line about a fault that repeats from flooding the log: for each slot (a step of the
// polling round) and each kind of fault there (the line that says it), a run of refused replies
// is said when it begins, at most once a minute while it lasts, and the step's runs end with one
// line when a reply is taken again. Kinds are kept apart, so a new fault at a step is said when
// it first happens even while another one there is being held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FaultLog {
public:
    // A run that goes on is said again after this long.
    static constexpr std::int64_t kRepeatMs = 60000;

    explicit FaultLog(std::size_t slots) : slots_(slots) {}

    // A reply of the slot was refused at now_ms for a fault of the given kind (the line that
    // says it): true when its line is to be said now.
    bool Refused(std::size_t slot, const void* kind, std::int64_t now_ms)
    {
        if (slot >= slots_.size()) return true;
        Slot& s = slots_[slot];
        ++s.refused;
        for (Run& r : s.runs) {
            if (r.kind != kind) continue;
            if (now_ms - r.said_ms < kRepeatMs) return false;
            r.said_ms = now_ms;
            return true;
        }
        // A step has a handful of kinds of fault, so the list stays short.
        s.runs.push_back(Run{kind, now_ms});
        return true;
    }

    // A reply of the slot was taken: how many were refused in the runs that this ends, 0 when
    // there were none.
    unsigned Taken(std::size_t slot)
    {
        if (slot >= slots_.size()) return 0;
        Slot& s = slots_[slot];
        const unsigned n = s.refused;
        s.refused = 0;
        s.runs.clear();
        return n;
    }

private:
    struct Run {
        const void* kind = nullptr;
        std::int64_t said_ms = 0;  // when its line was last said
    };
    struct Slot {
        unsigned refused = 0;  // replies refused since the step's last taken reply
        std::vector<Run> runs;
    };
    std::vector<Slot> slots_;
};
