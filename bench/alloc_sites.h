// Turns the recorded call stacks of allocations into the places in our code that made them:
// file and line of the first few frames outside the standard library and outside bench/, with
// how many allocations each place made. Needs addr2line (binutils) and debug information, which
// scripts/bench builds with.
#pragma once

#include <string>
#include <vector>

#include "bench/alloc_counter.h"

namespace bench {

// One line per place, the most frequent first.
std::string describe_alloc_sites(const std::vector<AllocTrace>& traces);

}  // namespace bench
