// Whole polling rounds through the engine: the reply frames decoded, the dispatch, the parsers,
// every round completion with its rules and check task, against a controller that does nothing
// and runs tasks at once. Figures per round: time, heap allocations, rules, and the bytes the
// round puts on the line, from which the CPU time is set against the line time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/alloc_sites.h"
#include "bench/benchmarks.h"
#include "bench/line_time.h"
#include "bench/round_driver.h"

namespace bench {

namespace {

using benchmark::Counter;

const char* changes_name(Changes c) { return c == Changes::All ? "full" : "quiet"; }

void round_benchmark(benchmark::State& state, const BenchSite& site, Changes changes)
{
    RoundDriver driver(site, changes);
    const std::uint64_t rules = driver.Controller().rules;
    const AllocScope scope;
    for (auto _ : state) driver.RunRound();
    const double allocs = static_cast<double>(scope.Delta().allocations);
    const double line_s = line_seconds(driver.RoundBytes());

    state.counters["allocs"] = Counter(allocs, Counter::kAvgIterations);
    state.counters["rules"] = Counter(static_cast<double>(driver.Controller().rules - rules), Counter::kAvgIterations);
    state.counters["commands"] = static_cast<double>(driver.RoundCommands());
    state.counters["line_bytes"] = static_cast<double>(driver.RoundBytes());
    state.counters["line_s"] = line_s;
    // Line seconds per CPU second: how many times faster than the line the round is handled.
    state.counters["x_line"] = Counter(line_s * static_cast<double>(state.iterations()), Counter::kIsRate);
    state.counters["modules"] = site.Modules();
    // Where the allocations of a round are made, by the reply whose handling made them.
    for (const StepAllocations& s : driver.RunRoundByStep()) {
        if (s.allocations == 0) continue;
        char key[32];
        std::snprintf(key, sizeof key, "step_%02X_%02X", unsigned{s.group}, unsigned{s.type});
        state.counters[key] = static_cast<double>(s.allocations);
    }
}

// RoundDone of every child, as the master calls them at the end of a round.
void round_done_benchmark(benchmark::State& state, const BenchSite& site)
{
    RoundDriver driver(site, Changes::All);
    KAVEX& m = driver.Master();
    const std::uint64_t rules = driver.Controller().rules;
    const std::uint64_t tasks = driver.Controller().tasks;
    const AllocScope scope;
    for (auto _ : state) {
        for (const auto& c : m.AcChildren()) c->RoundDone();
        for (const auto& c : m.DcChildren()) c->RoundDone();
        m.RcChild()->RoundDone();
    }
    state.counters["allocs"] = Counter(static_cast<double>(scope.Delta().allocations), Counter::kAvgIterations);
    state.counters["rules"] = Counter(static_cast<double>(driver.Controller().rules - rules), Counter::kAvgIterations);
    state.counters["tasks"] = Counter(static_cast<double>(driver.Controller().tasks - tasks), Counter::kAvgIterations);
    state.counters["children"] = static_cast<double>(m.AcChildren().size() + m.DcChildren().size() + 1);
}

}  // namespace

void register_round_benchmarks()
{
    for (const BenchSite& site : {reference_site(), large_site()}) {
        for (const Changes changes : {Changes::All, Changes::None}) {
            const std::string name = "round/" + site.name + "/" + changes_name(changes);
            benchmark::RegisterBenchmark(name.c_str(), round_benchmark, site, changes)
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
        }
        benchmark::RegisterBenchmark(("round_done/" + site.name).c_str(), round_done_benchmark, site)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", fastest);
    }
    for (const BenchSite& site : one_more_sites()) {
        const bool added = site.name != "reference+nothing";
        // Quiet too: the rounds of powermon's host in process (powermon-bench-host) are quiet
        // ones, and what a unit adds there is set against what it adds here.
        for (const Changes changes : {Changes::All, Changes::None}) {
            benchmark::RegisterBenchmark(("round/" + site.name + "/" + changes_name(changes)).c_str(),
                                         [site, added, changes](benchmark::State& state) {
                                             round_benchmark(state, site, changes);
                                             state.counters["added"] = added ? kMoreUnits : 0;
                                         })
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", fastest);
        }
    }
}

std::string trace_round_allocations()
{
    RoundDriver driver(reference_site(), Changes::All);
    start_alloc_trace();
    driver.RunRound();
    const std::vector<AllocTrace> traces = stop_alloc_trace();
    return std::to_string(traces.size()) + " allocations in one steady-state full round of the reference site:\n" +
           describe_alloc_sites(traces);
}

}  // namespace bench
