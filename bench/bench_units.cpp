// Each parser of every unit on a typical reply of the reference site, and Get_Value for fixed
// names and for channel names. The units are standalone children (no master, no controller),
// fed the info bytes of the simulated unit's replies as the master hands them over.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ac/KAVEXAC.h"
#include "bench/alloc_counter.h"
#include "bench/benchmarks.h"
#include "bench/sites.h"
#include "dc/KAVEXDC.h"
#include "rc/KAVEXRC.h"

namespace bench {

namespace {

// The per-unit replies (AC and DC) start with the data flag and the unit count; the master
// hands each child the blocks after them.
constexpr std::size_t kUnitHead = 2;

using Parse = std::function<int(const unsigned char*, int)>;

template <typename Unit, typename Member>
Parse parser(Unit* unit, Member member)
{
    return [unit, member](const unsigned char* data, int len) { return (unit->*member)(data, len); };
}

struct Units {
    std::shared_ptr<KAVEXAC> ac = std::make_shared<KAVEXAC>();
    std::shared_ptr<KAVEXDC> dc = std::make_shared<KAVEXDC>();
    std::shared_ptr<KAVEXRC> rc = std::make_shared<KAVEXRC>();
    std::vector<ReplyFrame> replies = round_replies(reference_site(), Changes::All);

    Units()
    {
        const Json::Value none(Json::objectValue);
        ac->InitV(nullptr, kFirstAcDataId, none);
        dc->InitV(nullptr, kFirstDcDataId, none);
        rc->InitV(nullptr, kMasterDataId, none);
        // One round's worth of replies, in the round's order, so that the counts the later
        // replies are checked against are known, and the records are ready for Get_Value.
        for (const Case& c : Cases()) Check(c);
        ac->RoundDone();
        dc->RoundDone();
        rc->RoundDone();
    }

    struct Case {
        std::string name;
        Parse parse;
        const std::uint8_t* data;
        int len;
    };

    std::vector<Case> Cases()
    {
        std::vector<Case> out;
        auto per_unit = [&](const char* name, std::uint8_t g, std::uint8_t t, Parse p) {
            const std::vector<std::uint8_t>& info = reply_for(replies, g, t).info;
            out.push_back({name, std::move(p), info.data() + kUnitHead, static_cast<int>(info.size() - kUnitHead)});
        };
        auto whole = [&](const char* name, std::uint8_t g, std::uint8_t t, Parse p) {
            const std::vector<std::uint8_t>& info = reply_for(replies, g, t).info;
            out.push_back({name, std::move(p), info.data(), static_cast<int>(info.size())});
        };
        namespace g = sim::group;
        namespace t = sim::type;
        per_unit("ac/parse40_41", g::kAc, t::kAnalog, parser(ac.get(), &KAVEXAC::parse40_41));
        per_unit("ac/parse40_43", g::kAc, t::kSwitch, parser(ac.get(), &KAVEXAC::parse40_43));
        per_unit("ac/parse40_44", g::kAc, t::kAlarm, parser(ac.get(), &KAVEXAC::parse40_44));
        per_unit("dc/parse42_41", g::kDc, t::kAnalog, parser(dc.get(), &KAVEXDC::parse42_41));
        per_unit("dc/parse42_44", g::kDc, t::kAlarm, parser(dc.get(), &KAVEXDC::parse42_44));
        whole("rc/parse41_41", g::kRc, t::kAnalog, parser(rc.get(), &KAVEXRC::parse41_41));
        whole("rc/parse41_43", g::kRc, t::kSwitch, parser(rc.get(), &KAVEXRC::parse41_43));
        whole("rc/parse41_44", g::kRc, t::kAlarm, parser(rc.get(), &KAVEXRC::parse41_44));
        whole("rc/parse40_46", g::kAc, t::kParam, parser(rc.get(), &KAVEXRC::parse40_46));
        whole("rc/parse42_46", g::kDc, t::kParam, parser(rc.get(), &KAVEXRC::parse42_46));
        whole("rc/parse43_41", g::kSolar, t::kAnalog, parser(rc.get(), &KAVEXRC::parse43_41));
        whole("rc/parse43_43", g::kSolar, t::kSwitch, parser(rc.get(), &KAVEXRC::parse43_43));
        whole("rc/parse43_44", g::kSolar, t::kAlarm, parser(rc.get(), &KAVEXRC::parse43_44));
        return out;
    }

    // A parser that refuses a typical reply would make its figure meaningless.
    static void Check(const Case& c)
    {
        const int r = c.parse(c.data, c.len);
        if (r <= 0 || r > c.len) {
            throw std::logic_error(c.name + " refuses the simulated unit's reply (" + std::to_string(r) + " of " +
                                   std::to_string(c.len) + " bytes)");
        }
    }
};

Units& units()
{
    static Units u;
    return u;
}

void set_alloc_counter(benchmark::State& state, const AllocScope& scope)
{
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(scope.Delta().allocations), benchmark::Counter::kAvgIterations);
}

}  // namespace

void register_unit_benchmarks()
{
    for (const Units::Case& c : units().Cases()) {
        benchmark::RegisterBenchmark(("parser/" + c.name).c_str(), [c](benchmark::State& state) {
            const AllocScope scope;
            for (auto _ : state) {
                const int r = c.parse(c.data, c.len);
                benchmark::DoNotOptimize(r);
            }
            set_alloc_counter(state, scope);
            state.counters["bytes"] = c.len;
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * c.len);
        })->ComputeStatistics("min", fastest);
    }

    struct Query {
        const char* bench;
        const char* name;
        const VDeviceInterface* device;
    };
    const Query queries[] = {
        {"value/ac/fixed:ia", "ia", units().ac.get()},
        {"value/ac/fixed:ic_alert", "ic_alert", units().ac.get()},
        {"value/ac/channel:channel_0_a", "channel_0_a", units().ac.get()},
        {"value/ac/channel:channel_2_f", "channel_2_f", units().ac.get()},
        {"value/dc/fixed:v", "v", units().dc.get()},
        {"value/dc/fixed:i", "i", units().dc.get()},
    };
    for (const Query& q : queries) {
        const std::string name = q.name;
        q.device->Get_Value(0, name);  // throws now rather than in the middle of the run
        const VDeviceInterface* device = q.device;
        benchmark::RegisterBenchmark(q.bench, [device, name](benchmark::State& state) {
            const AllocScope scope;
            for (auto _ : state) {
                const float v = device->Get_Value(0, name);
                benchmark::DoNotOptimize(v);
            }
            set_alloc_counter(state, scope);
        })->ComputeStatistics("min", fastest);
    }
}

}  // namespace bench
