// The receive side of the engine on reply frames: the frame decoder alone (decode_body on a
// body), and the engine's whole path (the stream decoder finding the frame in a read, then
// decode_body). The frames: the simulated unit's replies of one reference round, and frames of
// 30, 150, 600 and 4092 INFO chars. Each benchmark counts the frame chars it handled (SOI to
// EOI), from which the report gives CPU cycles a char.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/sites.h"
#include "host/pmbus_frame.h"

namespace bench {

namespace {

struct FrameSet {
    std::string name;
    std::vector<std::string> frames;  // SOI to EOI
    std::size_t Chars() const
    {
        std::size_t n = 0;
        for (const std::string& f : frames) n += f.size();
        return n;
    }
};

// A reply frame of `info_chars` INFO chars, its bytes from a small generator so that every
// hex digit occurs.
std::string frame_of(std::size_t info_chars)
{
    std::vector<std::uint8_t> info(info_chars / 2);
    std::uint32_t x = 0x12345678U;
    for (auto& b : info) {
        x = x * 1103515245U + 12345U;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return pmbus::encode(0x21, 0x01, 0x41, 0x00, info.data(), info.size());
}

std::vector<FrameSet> frame_sets()
{
    std::vector<FrameSet> sets;
    FrameSet sim{"sim_round", {}};
    for (const ReplyFrame& r : round_replies(reference_site(), Changes::All)) sim.frames.emplace_back(r.bytes.begin(), r.bytes.end());
    sets.push_back(sim);
    for (const std::size_t chars : {30U, 150U, 600U, 4092U}) {
        sets.push_back({"info_" + std::to_string(chars), {frame_of(chars)}});
    }
    // Frames that do not decode would measure the refusal, not the decoder.
    for (const FrameSet& s : sets) {
        for (const std::string& f : s.frames) {
            pmbus::Frame out;
            if (pmbus::decode_body(f.data() + 1, f.size() - 2, out) != pmbus::FrameError::None) {
                throw std::logic_error("frame of " + s.name + " does not decode");
            }
        }
    }
    return sets;
}

void count_chars(benchmark::State& state, const FrameSet& s)
{
    state.counters["chars"] = static_cast<double>(s.Chars());
    state.counters["frames"] = static_cast<double>(s.frames.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.Chars()));
}

// A chain of dependent additions, one cycle each on every x86-64 core: its time per addition is
// the length of a cycle as this run's processor gives it (turbo, a shared host), against which
// the frame figures are turned into cycles.
constexpr int kChainAdds = 1000;
void cycle_calibration(benchmark::State& state)
{
    std::uint64_t x = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChainAdds / 10; ++i) {
#if defined(__x86_64__)
            asm volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                : "+r"(x));
#else
            x += 10;
            benchmark::DoNotOptimize(x);
#endif
        }
    }
    benchmark::DoNotOptimize(x);
    state.counters["adds"] = kChainAdds;
}

}  // namespace

void register_frame_benchmarks()
{
    benchmark::RegisterBenchmark("cycle/dependent_adds", cycle_calibration)->ComputeStatistics("min", fastest);
    for (const FrameSet& s : frame_sets()) {
        benchmark::RegisterBenchmark(("frame/decode/" + s.name).c_str(), [s](benchmark::State& state) {
            pmbus::Frame out;
            out.info.reserve(pmbus::kMaxInfoChars / 2);
            for (auto _ : state) {
                for (const std::string& f : s.frames) {
                    const pmbus::FrameError e = pmbus::decode_body(f.data() + 1, f.size() - 2, out);
                    benchmark::DoNotOptimize(e);
                }
                benchmark::ClobberMemory();
            }
            count_chars(state, s);
        })->ComputeStatistics("min", fastest);

        benchmark::RegisterBenchmark(("frame/engine/" + s.name).c_str(), [s](benchmark::State& state) {
            pmbus::StreamDecoder decoder;
            pmbus::Frame out;
            out.info.reserve(pmbus::kMaxInfoChars / 2);
            std::size_t decoded = 0;
            for (auto _ : state) {
                // Each reply in the read it arrives in, as the serial loop hands it over.
                for (const std::string& f : s.frames) {
                    decoder.feed(
                        reinterpret_cast<const std::uint8_t*>(f.data()), f.size(),
                        [&](const char* body, std::size_t n) {
                            decoded += pmbus::decode_body(body, n, out) == pmbus::FrameError::None ? 1 : 0;
                        },
                        [](pmbus::FrameError) {});
                }
                benchmark::ClobberMemory();
            }
            benchmark::DoNotOptimize(decoded);
            count_chars(state, s);
        })->ComputeStatistics("min", fastest);
    }
}

}  // namespace bench
