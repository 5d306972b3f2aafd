// Heap allocations made by this process, counted by the replacement of the global allocation
// functions in alloc_counter.cpp. Only the benchmark programs link it: it is how they tell
// whether a round allocates, and how many times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct AllocCount {
    std::uint64_t allocations = 0;  // calls of operator new (every form)
    std::uint64_t bytes = 0;        // bytes asked for by those calls
};

// Since the program started, on every thread.
AllocCount alloc_count();

// What was allocated between construction and Delta().
class AllocScope {
public:
    AllocScope() : start_(alloc_count()) {}
    AllocCount Delta() const
    {
        const AllocCount now = alloc_count();
        return AllocCount{now.allocations - start_.allocations, now.bytes - start_.bytes};
    }

private:
    AllocCount start_;
};

// The call stacks of allocations, recorded while tracing is on (on the thread that turned it
// on). Recording does not allocate: the stacks go into a fixed buffer, and allocations past its
// end are counted but not recorded.
constexpr int kTraceDepth = 32;
struct AllocTrace {
    std::size_t size = 0;
    int depth = 0;
    void* frames[kTraceDepth] = {};
};
void start_alloc_trace();
// Stops recording and returns what was recorded.
std::vector<AllocTrace> stop_alloc_trace();

}  // namespace bench
