// powermon-bench: the parsers, Get_Value and whole rounds, with heap allocations counted.
//
// The units write a few trace lines to standard output on every reply (the AC analog values, the
// DC analog block head); those go to /dev/null here, so the results (console, on standard error)
// stay readable and the cost of writing them is still paid. --benchmark_out=FILE writes the
// results as JSON, which powermon-bench-report turns into the table of scripts/bench.
//
//   powermon-bench [benchmark options]   run the benchmarks
//   powermon-bench --trace-allocs         print where in our code (file:line) one steady-state
//                                         round of the reference site allocates, and how often
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "bench/benchmarks.h"

namespace {

bool discard_stdout()
{
    std::cout.flush();
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    const bool ok = ::dup2(null, STDOUT_FILENO) >= 0;
    ::close(null);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--trace-allocs") == 0) {
                discard_stdout();
                std::cerr << bench::trace_round_allocations();
                return 0;
            }
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
        // Before the registration: setting up the units already feeds them replies.
        if (!discard_stdout()) std::cerr << "powermon-bench: cannot send the units' trace lines to /dev/null\n";
        bench::register_unit_benchmarks();
        bench::register_round_benchmarks();
        bench::register_frame_benchmarks();
        benchmark::ConsoleReporter console;
        console.SetOutputStream(&std::cerr);
        console.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&console);
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::cerr << "powermon-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
