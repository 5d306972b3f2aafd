// Registration of the benchmarks of powermon-bench.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// The statistic that scripts/bench reports over repetitions ("min"): the fastest repetition. On
// a shared machine other work only ever adds time, so the minimum is the steadiest estimate.
inline double fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Each parser of every unit on a typical reply, and Get_Value.
void register_unit_benchmarks();
// The frame decoder and the engine's receive path on reply frames.
void register_frame_benchmarks();
// Whole rounds through the engine and round completion, for the reference and the large site.
void register_round_benchmarks();
// The places in our code that allocate during one steady-state round of the reference site.
std::string trace_round_allocations();

}  // namespace bench
