// powermon-bench-report: the table of scripts/bench. Reads the JSON of powermon-bench
// (--benchmark_out), of powermon-bench-line and of powermon-bench-host (--benchmark_out), and
// prints every figure next to its target.
//
//   powermon-bench-report BENCH.json [LINE.json] [--host HOST.json]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

namespace {

// Targets.
constexpr double kMaxCpuPerLine = 1.0 / 10000;  // CPU time of a round against its line time
constexpr double kMinUtilisation = 0.98;
// Round completion allocates a bounded number of times, whatever the number of rules: a child's
// check task, with some room.
constexpr double kMaxRoundDoneAllocsPerChild = 2;
// The large site may cost up to this much more per module than the reference site and still
// count as linear: a round has a fixed part (13 exchanges), so the cost per module tends to fall.
constexpr double kLinearAllowance = 1.25;
// Event times are written in whole milliseconds.
constexpr double kEventResolutionS = 0.001;
// The engine's receive path (stream decoder and frame decoder) on reply frames.
constexpr double kMaxCyclesPerChar = 3.0;
// powermon against the paced simulated unit, a round.
// powermon's CPU a round against the floor poller's (bench/floor_poller.cpp) in the same runs: at
// the reference site, and at the 8/8/60/40 site.
constexpr double kMaxFloorRatioReference = 1.25;
constexpr double kMaxFloorRatioLarge = 1.5;
// Every system call a round, all threads (strace -f -c).
constexpr double kMaxHostSyscallsPerRound = 40;
constexpr double kMaxHostSyscallsPerRoundLarge = 60;
// What one more AC panel, DC panel or rectifier adds to powermon's CPU a round on the line, against
// what it adds to the plug-in's round through the engine.
constexpr double kMaxHostPerUnitRatio = 2;
// What the host program may hold resident at its peak at the reference site, plug-in, SQLite and
// buffers included.
constexpr double kMaxHostPeakKiB = 10 * 1024;

// The three widths are minimums for printf: a longer text is printed whole and pushes the rest of
// its row to the right. Header and Row share them, which keeps the columns under their titles.
constexpr int kFigureWidth = 50;
constexpr int kMeasuredWidth = 34;
constexpr int kTargetWidth = 32;

// Being noreturn, it lets callers use a pointer right after their null check. The exception ends
// in the handler in main, which prints the text and returns 1.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The caller has to keep the returned value alive for as long as a Results built on it is in use,
// because Results points into it.
Json::Value read_json(const std::string& path)
{
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    Json::CharReaderBuilder b;
    // Google Benchmark writes NaN for the variation of a counter that is always 0.
    b["allowSpecialFloats"] = true;
    Json::Value v;
    std::string err;
    if (!Json::parseFromStream(b, in, &v, &err)) fail(path + ": " + err);
    return v;
}

// The format must hold exactly one conversion for a double; a literal percent sign is written as
// %%. Text beyond 63 characters is cut off by snprintf.
std::string format(const char* fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string format_time_ns(double ns)
{
    const double size = ns < 0 ? -ns : ns;
    if (size < 1e3) return format("%.1f ns", ns);
    if (size < 1e6) return format("%.1f us", ns / 1e3);
    return format("%.2f ms", ns / 1e6);
}

// Counters arrive from the JSON as doubles and are rounded for display only. The targets are
// checked on the unrounded value, so 0.2 allocations prints as 0 and still misses a target of 0.
std::string count(double v) { return format("%.0f", v); }

// Rows are printed as they come and only the two tallies are kept, so the order of calls is the
// order of the output and Summary() has to come last.
class Table {
public:
    void Section(const std::string& title)
    {
        std::printf("\n%s\n", title.c_str());
    }
    // status: true met, false missed; no target when `target` is empty.
    void Row(const std::string& figure, const std::string& measured, const std::string& target = "",
             int status = kNoTarget)
    {
        // A row without a target leaves the status column blank and enters neither tally.
        const char* s = status == kNoTarget ? "" : status == kMet ? "met" : "MISSED";
        if (status == kMet) ++met_;
        if (status == kMissed) ++missed_;
        std::printf("  %-*s %-*s %-*s %s\n", kFigureWidth, figure.c_str(), kMeasuredWidth, measured.c_str(),
                    kTargetWidth, target.c_str(), s);
    }
    void Note(const std::string& text) { std::printf("  %s\n", text.c_str()); }
    void Header()
    {
        std::printf("  %-*s %-*s %-*s %s\n", kFigureWidth, "figure", kMeasuredWidth, "measured", kTargetWidth, "target",
                    "status");
        std::printf("  %s %s %s %s\n", std::string(kFigureWidth, '-').c_str(), std::string(kMeasuredWidth, '-').c_str(),
                    std::string(kTargetWidth, '-').c_str(), "------");
    }
    void Summary() const { std::printf("\n%d targets met, %d missed\n", met_, missed_); }
    int Missed() const { return missed_; }

    static constexpr int kNoTarget = -1;
    static constexpr int kMissed = 0;
    static constexpr int kMet = 1;
    // A comparison with NaN is false, so a figure that could not be computed counts as missed
    // rather than met.
    static int Status(bool ok) { return ok ? kMet : kMissed; }

private:
    int met_ = 0;
    int missed_ = 0;
};

// An index over the parsed output that holds pointers into it, not copies. The JSON value given to
// the constructor must outlive this object and stay unchanged.
class Results {
public:
    // With --benchmark_repetitions the fastest repetition ("min", see bench/benchmarks.h) stands
    // for each benchmark; without, its one run.
    explicit Results(const Json::Value& root) : root_(root)
    {
        for (const Json::Value& b : root["benchmarks"]) {
            const std::string name = b["run_name"].asString();
            if (b["run_type"].asString() == "aggregate") {
                // This replaces the pointer to a plain run stored earlier under the same name, but
                // adds nothing to order_, so a repeated benchmark is still listed once.
                if (b["aggregate_name"].asString() == "min") by_name_[name] = &b;
            } else if (by_name_.count(name) == 0) {
                // The first plain run stands in until a "min" aggregate turns up. Later
                // repetitions are skipped by the check above.
                by_name_[name] = &b;
                order_.push_back(name);
            }
        }
    }
    // For results that may be absent: the caller gets null and decides. Get() is for those the
    // report cannot do without, and throws.
    const Json::Value* Find(const std::string& name) const
    {
        const auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }
    const Json::Value& Get(const std::string& name) const
    {
        const Json::Value* b = Find(name);
        if (b == nullptr) fail("no result for " + name + " in the benchmark output");
        return *b;
    }
    // Brings a result to nanoseconds whatever unit its benchmark reports in: a cpu_time of 2.5
    // with "us" gives 2500. A unit other than the three tested here is taken as nanoseconds.
    static double CpuNs(const Json::Value& b)
    {
        const std::string unit = b["time_unit"].asString();
        const double scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1.0;
        return b["cpu_time"].asDouble() * scale;
    }
    // In the order they ran.
    std::vector<std::pair<std::string, const Json::Value*>> WithPrefix(const std::string& prefix) const
    {
        std::vector<std::pair<std::string, const Json::Value*>> out;
        // Walks order_ because the map would give the names sorted.
        for (const std::string& name : order_) {
            // rfind from position 0 matches only at the start of the name. The prefix is cut off,
            // so "parser/x" is returned as "x".
            if (name.rfind(prefix, 0) == 0) out.emplace_back(name.substr(prefix.size()), by_name_.at(name));
        }
        return out;
    }
    const Json::Value& Context() const { return root_["context"]; }

private:
    // A reference, so building a Results from a temporary would leave it dangling.
    const Json::Value& root_;
    std::map<std::string, const Json::Value*> by_name_;
    std::vector<std::string> order_;
};

void parsers(Table& t, const Results& r)
{
    t.Section("Parsers, one typical reply of the reference site (per call)");
    for (const auto& [name, b] : r.WithPrefix("parser/")) {
        const double allocs = (*b)["allocs"].asDouble();
        // The time is shown for information; only the allocation count decides the status.
        t.Row(name + " (" + count((*b)["bytes"].asDouble()) + " bytes)",
              format_time_ns(Results::CpuNs(*b)) + ", " + count(allocs) + " allocs", "0 allocs",
              Table::Status(allocs == 0));
    }
}

void values(Table& t, const Results& r)
{
    t.Section("Get_Value (per call)");
    for (const auto& [name, b] : r.WithPrefix("value/")) {
        // No target is passed, so these rows do not enter the summary.
        t.Row(name, format_time_ns(Results::CpuNs(*b)) + ", " + count((*b)["allocs"].asDouble()) + " allocs");
    }
}

// The allocations of each reply's handling, round completion taken out of the last one.
std::string steps_text(const Json::Value& b, double round_done_allocs)
{
    std::string out;
    for (const std::string& key : b.getMemberNames()) {
        if (key.rfind("step_", 0) != 0) continue;
        double n = b[key].asDouble();
        // The reply to this command is the one that completes the round, so the completion's
        // allocations are inside its count. They have their own row in rounds() and would
        // otherwise be shown twice.
        if (key == "step_43_44") n -= round_done_allocs;
        if (n <= 0) continue;
        // Relies on two characters for each code: with 3 allocations, "step_43_44" becomes
        // "43/44:3".
        out += (out.empty() ? "" : " ") + key.substr(5, 2) + "/" + key.substr(8, 2) + ":" + count(n);
    }
    return out.empty() ? "none" : out;
}

// Combines two kinds of benchmark: round/ measures a whole round, round_done/ its completion
// alone. Subtracting the second from the first leaves the share of the engine, dispatch and
// parsers. All of these results are required, so a missing one ends the report.
void rounds(Table& t, const Results& r)
{
    for (const char* site : {"reference", "large"}) {
        const Json::Value& done = r.Get(std::string("round_done/") + site);
        const double done_allocs = done["allocs"].asDouble();
        const double rules = done["rules"].asDouble();
        for (const char* mode : {"full", "quiet"}) {
            const Json::Value& b = r.Get(std::string("round/") + site + "/" + mode);
            const double cpu_ns = Results::CpuNs(b);
            const double line_s = b["line_s"].asDouble();
            const double allocs = b["allocs"].asDouble();
            const double engine = allocs - done_allocs;
            // Both sides in seconds: 20000 ns of CPU over a line time of 2 s gives 1e-5, which is
            // below the limit of 1e-4.
            const double ratio = cpu_ns * 1e-9 / line_s;
            t.Section(std::string("Round through the engine: ") + site + " site, " + mode + " round (" +
                      count(b["commands"].asDouble()) + " commands, " + count(b["line_bytes"].asDouble()) +
                      " bytes = " + format("%.3f", line_s) + " s at 9600 baud)");
            t.Row("time per round (CPU)", format_time_ns(cpu_ns));
            t.Row("heap allocations per round", count(allocs));
            // The figure is a difference of two separate measurements and may come out below zero,
            // hence the test for at most 0 instead of equality.
            t.Row("  engine, dispatch, parsers", count(engine), "0", Table::Status(engine <= 0));
            t.Note("    by reply handled: " + steps_text(b, done_allocs));
            const double children = done["children"].asDouble();
            // The limit grows with the children and not with the rules: 5 children allow 10
            // allocations, whether they carry ten rules or a thousand.
            t.Row("  round completion (RoundDone of " + count(children) + " children)",
                  count(done_allocs) + " for " + count(rules) + " rules (" + format("%.2f", done_allocs / children) +
                      " a child)",
                  "<= " + count(kMaxRoundDoneAllocsPerChild * children) + " (" + count(kMaxRoundDoneAllocsPerChild) +
                      " a child, none a rule)",
                  Table::Status(done_allocs <= kMaxRoundDoneAllocsPerChild * children));
            t.Row("CPU time / line time", format("%.2e", ratio), "< " + format("%.0e", kMaxCpuPerLine),
                  Table::Status(ratio < kMaxCpuPerLine));
        }
        // Outside the loop over modes, because the completion is measured once for each site.
        t.Row("round completion alone", format_time_ns(Results::CpuNs(done)) + " CPU");
    }

    t.Section("Cost against the number of modules (AC inputs, DC panels, rectifiers, solar modules)");
    for (const char* mode : {"full", "quiet"}) {
        const Json::Value& ref = r.Get(std::string("round/reference/") + mode);
        const Json::Value& large = r.Get(std::string("round/large/") + mode);
        // Compares growth in time with growth in modules. If the large site has 10 times the
        // modules, its round may take up to 12.5 times as long and still be reported as met.
        const double cost = Results::CpuNs(large) / Results::CpuNs(ref);
        const double modules = large["modules"].asDouble() / ref["modules"].asDouble();
        t.Row(std::string("large / reference, ") + mode + " round",
              format("%.2fx", cost) + " (" + format_time_ns(Results::CpuNs(ref) / ref["modules"].asDouble()) + " -> " +
                  format_time_ns(Results::CpuNs(large) / large["modules"].asDouble()) + " a module)",
              format("~%.2fx", modules) + " (" + count(large["modules"].asDouble()) + "/" +
                  count(ref["modules"].asDouble()) + " modules)",
              Table::Status(cost <= modules * kLinearAllowance));
    }
}

// The units whose cost the bench measures one at a time: the name of the site with more of them
// (in the engine's benchmarks and the line run), and what the table calls them.
struct UnitKind {
    const char* site;
    const char* what;
};
constexpr UnitKind kUnitKinds[] = {{"ac_panels", "one more AC panel (3 inputs)"},
                                   {"dc_panels", "one more DC panel"},
                                   {"rectifiers", "one more rectifier"}};

// What one more unit of a kind adds to the plug-in's round through the engine (`mode`: "full" or
// "quiet"), in ns, and how many more the site had; a negative count when it was not measured.
std::pair<double, double> engine_per_unit_ns(const Results& r, const char* site, const std::string& mode = "full")
{
    const Json::Value* b = r.Find(std::string("round/reference+") + site + "/" + mode);
    if (b == nullptr) return {0, -1};
    // The reference site measured right before the others, so that a busy machine moves them alike.
    const Json::Value* next_to = r.Find("round/reference+nothing/" + mode);
    const Json::Value* alone = r.Find("round/reference/" + mode);
    if (next_to == nullptr && alone == nullptr) return {0, -1};
    const double base = Results::CpuNs(next_to != nullptr ? *next_to : *alone);
    // A site with a few more of the unit: what they add over their number.
    const double added = std::max((*b)["added"].asDouble(), 1.0);
    return {(Results::CpuNs(*b) - base) / added, added};
}

void one_more(Table& t, const Results& r)
{
    t.Section("What one more unit adds to a full round of the reference site (through the engine, CPU)");
    for (const UnitKind& u : kUnitKinds) {
        const auto [ns, added] = engine_per_unit_ns(r, u.site);
        if (added < 0) continue;
        t.Row(u.what, format_time_ns(ns) + " (" + count(added) + " more: " + format_time_ns(ns * added) + ")");
        const auto [quiet_ns, quiet_added] = engine_per_unit_ns(r, u.site, "quiet");
        if (quiet_added >= 0) t.Row("  in a quiet round", format_time_ns(quiet_ns));
    }
}

// One benchmark of powermon-bench-host, each repetition apart: its CPU a round (the whole
// process) and the counters it gives.
struct HostRuns {
    std::vector<double> cpu_ns;  // a round, one a repetition
    std::map<std::string, std::vector<double>> counters;
};

std::map<std::string, HostRuns> host_runs(const Json::Value& root)
{
    std::map<std::string, HostRuns> out;
    for (const Json::Value& b : root["benchmarks"]) {
        if (b["run_type"].asString() == "aggregate") continue;
        std::string name = b["run_name"].asString();
        // "host_round/reference/iterations:300/process_time": the benchmark's own name.
        if (const auto at = name.find("/iterations:"); at != std::string::npos) name.resize(at);
        HostRuns& h = out[name];
        h.cpu_ns.push_back(Results::CpuNs(b));
        for (const char* key : {"unit_us", "reference_us", "more_us", "commands"}) {
            if (b.isMember(key)) h.counters[key].push_back(b[key].asDouble());
        }
    }
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "12.3 us (10.1 to 14.2, 7 repetitions)"
std::string with_spread(const std::vector<double>& ns)
{
    if (ns.empty()) return "not measured";
    const auto [lo, hi] = std::minmax_element(ns.begin(), ns.end());
    return format_time_ns(median(ns)) + " (" + format_time_ns(*lo) + " to " + format_time_ns(*hi) + ", " +
        count(static_cast<double>(ns.size())) + " repetitions)";
}

// What one more unit adds to the host's round in process, less what it adds to the engine's
// quiet round, one figure a repetition; empty when not measured.
std::vector<double> host_added_ns(const std::map<std::string, HostRuns>& h, const Results& r, const char* site,
                                  double& engine_ns)
{
    const auto it = h.find(std::string("host_unit/") + site);
    const auto [ns, added] = engine_per_unit_ns(r, site, "quiet");
    engine_ns = ns;
    if (it == h.end() || added < 0 || it->second.counters.count("unit_us") == 0) return {};
    std::vector<double> out;
    for (const double us : it->second.counters.at("unit_us")) out.push_back(us * 1e3 - ns);
    return out;
}

// The host's cost a round in process (bench/host_round.cpp): the reference and the 8/8/60/40
// sites, and what one more unit adds, beside the engine's own.
void host_in_process(Table& t, const std::map<std::string, HostRuns>& h, const Results& r)
{
    if (h.empty()) return;
    t.Section("powermon's host in process, CPU a round of the whole process (powermon-bench-host: the plug-in, "
              "controller, store on its worker, events, view; the unit's replies at once), median of the repetitions");
    for (const char* site : {"reference", "8/8/60/40"}) {
        const auto it = h.find(std::string("host_round/") + site);
        if (it == h.end()) continue;
        const auto c = it->second.counters.find("commands");
        t.Row(std::string(site) + " site, a round" +
                  (c != it->second.counters.end() ? " (" + format("%.1f", median(c->second)) + " commands)" : ""),
              with_spread(it->second.cpu_ns));
    }
    for (const UnitKind& k : kUnitKinds) {
        const auto it = h.find(std::string("host_unit/") + k.site);
        if (it == h.end() || it->second.counters.count("unit_us") == 0) continue;
        std::vector<double> unit_ns;
        for (const double us : it->second.counters.at("unit_us")) unit_ns.push_back(us * 1e3);
        t.Row(k.what, with_spread(unit_ns));
        double engine_ns = 0;
        const std::vector<double> added = host_added_ns(h, r, k.site, engine_ns);
        if (added.empty()) continue;
        t.Row("  the engine's own (quiet round)", format_time_ns(engine_ns));
        t.Row("  the host's added cost", with_spread(added));
    }
}

void frames(Table& t, const Results& r)
{
    const Json::Value* cal = r.Find("cycle/dependent_adds");
    if (cal == nullptr) fail("no cycle calibration in the benchmark output");
    // Each addition waits for the one before it, so the time of one stands for a clock cycle: 1000
    // additions in 250 ns make a cycle of 0.25 ns. Every figure below is divided by this, so the
    // report stops without it.
    const double cycle_ns = Results::CpuNs(*cal) / (*cal)["adds"].asDouble();
    t.Section("Frame decoding, CPU cycles a frame char (SOI to EOI; a cycle is " + format("%.3f ns", cycle_ns) +
              " here, the time of one dependent addition)");
    for (const auto& [name, b] : r.WithPrefix("frame/engine/")) {
        // Paired by the rest of the name. Its time is divided by the character count of the
        // engine's result, so both benchmarks must decode the same frames.
        const Json::Value* alone = r.Find("frame/decode/" + name);
        const double chars = (*b)["chars"].asDouble();
        // 4096 characters in 2048 ns are 0.5 ns each, or 2 cycles when a cycle takes 0.25 ns.
        const double engine = Results::CpuNs(*b) / chars / cycle_ns;
        // Names other than sim_round need a lead of five characters before the size. On a shorter
        // name substr throws and the report ends.
        const std::string what = name == "sim_round" ? "the simulated unit's replies of a round (" +
                                                           count((*b)["frames"].asDouble()) + " frames, " +
                                                           count(chars) + " chars)"
                                                     : "one frame of " + name.substr(5) + " INFO chars";
        t.Note(what);
        if (alone != nullptr) {
            t.Row("  frame decoder alone", format("%.2f cycles a char", Results::CpuNs(*alone) / chars / cycle_ns));
        }
        t.Row("  stream decoder + frame decoder", format("%.2f cycles a char", engine),
              "<= " + format("%.0f", kMaxCyclesPerChar) + " cycles a char", Table::Status(engine <= kMaxCyclesPerChar));
    }
}

std::string cpu_runs(const Json::Value& who)
{
    const Json::Value& runs = who["cpu_s_runs"];
    if (runs.size() < 2) return format("%.3f ms", who["cpu_s"].asDouble() * 1e3);
    double lo = 1e9, hi = -1e9;
    for (const Json::Value& v : runs) {
        lo = std::min(lo, v.asDouble());
        hi = std::max(hi, v.asDouble());
    }
    return format("%.3f ms", who["cpu_s"].asDouble() * 1e3) + " (" + format("%.2f", lo * 1e3) + " to " +
        format("%.2f", hi * 1e3) + ", " + count(runs.size()) + " runs)";
}

std::string mib(double kb) { return format("%.1f MiB", kb / 1024); }

// Where powermon's resident memory lay at its peak, one line, and its largest libraries.
void memory_rows(Table& t, const Json::Value& m)
{
    if (!m.isMember("rss_kb") || m["rss_kb"].asDouble() <= 0) return;
    const auto part = [&m](const char* key) { return format("%.2f", m[key].asDouble() / 1024); };
    t.Row("  at its peak (smaps, " + mib(m["rss_kb"].asDouble()) + ")",
          "heap " + part("heap_kb") + ", thread stacks " + part("stacks_kb") + ", libraries " + part("libraries_kb") +
              ", program " + part("program_kb") + ", other " + part("other_kb") + " MiB");
    std::string libs;
    for (const Json::Value& l : m["top_libraries"]) {
        libs += (libs.empty() ? "" : ", ") + l["name"].asString() + " " + mib(l["kb"].asDouble());
    }
    if (!libs.empty()) t.Note("    largest libraries: " + libs);
}

// powermon and the floor poller, each site the line run measured. The targets are in the table's
// last section; these are the figures behind them.
void floor_sites(Table& t, const Json::Value* l)
{
    if (l == nullptr || !(*l).isMember("sites")) return;
    for (const Json::Value& s : (*l)["sites"]) {
        const Json::Value& pm = s["powermon"];
        const Json::Value& fl = s["floor"];
        t.Section("powermon and the floor poller at the " + s["site"].asString() + " site (" +
                  count(s["modules"].asDouble()) + " modules) on the line: a run of " + count(s["rounds"].asDouble()) +
                  " rounds less a run of one, median of " + count(s["pairs"].asDouble()) + " such pairs each");
        t.Row("powermon CPU a round (user + system, all threads)", cpu_runs(pm));
        t.Row("floor poller CPU a round", cpu_runs(fl));
        t.Row("powermon / floor", format("%.2fx", s["ratio"].asDouble()));
        const double calls = pm["syscr"].asDouble() + pm["syscw"].asDouble();
        t.Row("powermon's read/write calls a round (/proc/PID/io)",
              count(calls) + " (" + count(pm["syscr"].asDouble()) + " r, " + count(pm["syscw"].asDouble()) +
                  " w; floor " + count(fl["syscr"].asDouble() + fl["syscw"].asDouble()) + ")");
        if (s.isMember("syscalls")) {
            const Json::Value& sc = s["syscalls"];
            std::string top;
            int shown = 0;
            for (const Json::Value& c : sc["calls"]) {
                if (shown++ == 8) break;
                top += (top.empty() ? "" : ", ") + c["name"].asString() + " " + format("%.1f", c["calls"].asDouble());
            }
            t.Row("every system call a round (strace -f -c)", format("%.1f", sc["total"].asDouble()));
            t.Note("    a run of " + count(sc["rounds"].asDouble()) + " rounds less a run of one, once: " + top);
        }
        t.Row("wake-ups a round", count(pm["wakeups"].asDouble()) + " (floor " + count(fl["wakeups"].asDouble()) + ")");
        t.Row("powermon's peak resident memory (VmHWM)",
              mib(pm["max_rss_kb"].asDouble()) + " (floor " + mib(fl["max_rss_kb"].asDouble()) + ")");
        memory_rows(t, s["memory"]);
    }
}

// What one more unit adds to powermon's CPU a round on the line, beside what it adds to the
// plug-in's round through the engine.
void host_units(Table& t, const Json::Value* l, const Results& r)
{
    if (l == nullptr || !(*l).isMember("units")) return;
    const Json::Value& u = (*l)["units"];
    t.Section("Cross-check: what one more unit adds to powermon's CPU a round on the line (reference site and with " +
              count(u["added"].asDouble()) + " more of a unit, " + count(u["pairs"].asDouble()) +
              " pairs of a run of " + count(u["rounds"].asDouble()) + " rounds less a run of one, in turn)");
    t.Row("powermon at the reference site, CPU a round", format("%.3f ms", u["reference_cpu_s"].asDouble() * 1e3));
    for (const UnitKind& k : kUnitKinds) {
        if (!u.isMember(k.site)) continue;
        const Json::Value& x = u[k.site];
        std::string pairs;
        for (const Json::Value& p : x["per_unit_s_pairs"]) {
            pairs += (pairs.empty() ? "" : ", ") + format_time_ns(p.asDouble() * 1e9);
        }
        const auto [engine_ns, added] = engine_per_unit_ns(r, k.site);
        t.Row(k.what, format_time_ns(x["per_unit_s"].asDouble() * 1e9) + " (pairs: " + pairs + ")");
        if (added >= 0) t.Row("  the engine's own (one more unit, above)", format_time_ns(engine_ns));
    }
}

// The host's added cost per unit, in process, against the engine's own: one row a kind of unit.
void host_engine_targets(Table& t, const Results& r, const std::map<std::string, HostRuns>& h)
{
    for (const UnitKind& k : kUnitKinds) {
        const std::string figure = std::string("host / engine, ") + (k.what + 9) + ", in process";  // no "one more "
        const std::string target = "<= " + format("%.0fx", kMaxHostPerUnitRatio);
        double engine_ns = 0;
        const std::vector<double> added = host_added_ns(h, r, k.site, engine_ns);
        if (added.empty()) {
            t.Row(figure, "not measured", target, Table::kMissed);
            continue;
        }
        const double host_ns = median(added);
        // Less than nothing is noise, not a cost: no ratio can be claimed from it, nor from a
        // unit that costs the engine nothing measurable.
        const bool measurable = engine_ns > 0 && host_ns >= 0;
        const double ratio = measurable ? host_ns / engine_ns : 0;
        t.Row(figure,
              (measurable ? format("%.1fx", ratio) : std::string("below the noise")) + " (" + format_time_ns(host_ns) +
                  " / " + format_time_ns(engine_ns) + ")",
              target, Table::Status(measurable && ratio <= kMaxHostPerUnitRatio));
    }
}

// Every target of the whole program in one place: powermon against the floor poller, its system
// calls, what a unit adds to it against what it adds to the engine, its peak memory.
void program_targets(Table& t, const Json::Value* l, const Results& r, const std::map<std::string, HostRuns>& h)
{
    t.Section("The whole program against its targets (powermon on the line, against powermon-sim --pace; host / "
              "engine in process)");
    const Json::Value* ref = nullptr;
    const Json::Value* large = nullptr;
    if (l != nullptr && (*l).isMember("sites")) {
        for (const Json::Value& s : (*l)["sites"]) {
            if (s["site"].asString() == "reference")
                ref = &s;
            else
                large = &s;
        }
    }
    const auto not_measured = [&t](const std::string& figure, const std::string& target) {
        t.Row(figure, "not measured", target, Table::kMissed);
    };
    const struct {
        const Json::Value* site;
        const char* name;
        double max_ratio;
        double max_calls;
    } sites[] = {{ref, "reference site", kMaxFloorRatioReference, kMaxHostSyscallsPerRound},
                 {large, "8/8/60/40 site", kMaxFloorRatioLarge, kMaxHostSyscallsPerRoundLarge}};
    for (const auto& s : sites) {
        const std::string figure = std::string("powermon / floor poller, CPU a round, ") + s.name;
        const std::string target = "<= " + format("%.2fx", s.max_ratio);
        const double ratio = s.site != nullptr ? (*s.site)["ratio"].asDouble() : 0;
        if (ratio <= 0) {
            not_measured(figure, target);
            continue;
        }
        const Json::Value& pm = (*s.site)["powermon"];
        const Json::Value& fl = (*s.site)["floor"];
        t.Row(figure,
              format("%.2fx", ratio) + " (" + format("%.3f", pm["cpu_s"].asDouble() * 1e3) + " / " +
                  format("%.3f ms", fl["cpu_s"].asDouble() * 1e3) + ")",
              target, Table::Status(ratio <= s.max_ratio));
    }
    for (const auto& s : sites) {
        const std::string figure = std::string("system calls a round (all), ") + s.name;
        const std::string target = "<= " + count(s.max_calls);
        if (s.site == nullptr || !(*s.site).isMember("syscalls")) {
            not_measured(figure, target);
            continue;
        }
        const double calls = (*s.site)["syscalls"]["total"].asDouble();
        t.Row(figure, format("%.1f", calls), target, Table::Status(calls <= s.max_calls));
    }
    host_engine_targets(t, r, h);
    const std::string peak_target = "<= " + format("%.0f MiB", kMaxHostPeakKiB / 1024);
    if (ref == nullptr) {
        not_measured("peak resident memory (VmHWM), reference site", peak_target);
    } else {
        const double peak = (*ref)["powermon"]["max_rss_kb"].asDouble();
        t.Row("peak resident memory (VmHWM), reference site",
              mib(peak) + " (floor " + mib((*ref)["floor"]["max_rss_kb"].asDouble()) + ")", peak_target,
              Table::Status(peak <= kMaxHostPeakKiB));
        memory_rows(t, (*ref)["memory"]);
    }
}

void host(Table& t, const Json::Value* l, const Results& r)
{
    if (l == nullptr || !(*l).isMember("host")) return;
    const Json::Value& h = (*l)["host"];
    t.Section("powermon a round at the reference site, against powermon-sim --pace at 9600 baud (details)");
    const double cpu = h["cpu_s_per_round"].asDouble();
    const double plugin_ns = Results::CpuNs(r.Get("round/reference/full"));
    t.Row("CPU a round (user + system, all threads)", format("%.3f ms", cpu * 1e3));
    t.Row("  of which the plug-in's round (full round, engine)",
          format_time_ns(plugin_ns) + " (" + format("%.1f %%", cpu > 0 ? 100 * plugin_ns * 1e-9 / cpu : 0) + ")");
    if (h.isMember("bare_round_ms")) {
        // Not a poller: the exchanges are played again against a pseudo-terminal that answers at
        // once, with a sleep as long as an exchange took; the floor poller above is the floor.
        t.Row("  its " + format("%.1f", h["bare_round_exchanges"].asDouble()) +
                  " exchanges replayed, sleep + read + append",
              format("%.3f ms", h["bare_round_ms"].asDouble()));
    }
    if (h.isMember("wakeups_per_round")) {
        const double wakeups = h["wakeups_per_round"].asDouble();
        const double bare_us = h["bare_wakeup_us"].asDouble();
        t.Row("wake-ups a round (all threads)",
              count(wakeups) + ", " + format("%.2f ms", wakeups * bare_us * 1e-3) + " at " +
                  format("%.0f us", bare_us) + " a bare timed wake-up here");
    }
    if (h.isMember("wakeup_syscall_extra_us")) {
        t.Row("  right after a wake-up, one more",
              "system call " + format("%+.0f us", h["wakeup_syscall_extra_us"].asDouble()) + ", 300-byte file append " +
                  format("%+.0f us", h["wakeup_append_extra_us"].asDouble()));
    }
}

void line(Table& t, const Json::Value* l)
{
    if (l == nullptr) {
        t.Section("Line utilisation");
        t.Row("utilisation", "not measured", ">= " + format("%.2f", kMinUtilisation), Table::kMissed);
        return;
    }
    const Json::Value& v = *l;
    const double n_rounds = v["rounds"].size();
    double exchanges = 0;
    // Summed over all rounds because the idle time below is judged by the exchange, and rounds may
    // differ in how many they have.
    for (const Json::Value& r : v["rounds"]) exchanges += r["exchanges"].asDouble();
    t.Section("Line utilisation: powermon against powermon-sim --pace, " + v["site"].asString() + " site, " +
              count(n_rounds) + " rounds, " + count(v["baud"].asDouble()) + " baud, " +
              count(v["delay_ms"].asDouble()) + " ms response delay");
    const double u = v["utilisation"].asDouble();
    t.Row("(replies' line time + delays) / elapsed",
          format("%.4f", u) + " (worst round " + format("%.4f", v["utilisation_worst"].asDouble()) + ")",
          ">= " + format("%.2f", kMinUtilisation), Table::Status(u >= kMinUtilisation));
    t.Row("  elapsed per round, first command to last reply", format("%.3f s", v["elapsed_s"].asDouble()));
    t.Row("  replies on the line + response delays",
          format("%.3f s", v["reply_line_s"].asDouble()) + " + " + format("%.3f s", v["delays_s"].asDouble()));
    t.Row("  commands (unpaced on the pseudo-terminal)", format("%.3f s", v["command_line_s"].asDouble()));
    // host_gap_s is an average over rounds, so it is multiplied back to a total before the
    // division. For 5 ms a round, 10 rounds and 130 exchanges, that is about 0.38 ms an exchange,
    // which meets the target although the row shows 5 ms.
    const double gap_per_exchange = v["host_gap_s"].asDouble() * n_rounds / std::max(exchanges, 1.0);
    t.Row("host idle: reply to next command", format("%.2f ms a round", v["host_gap_s"].asDouble() * 1e3),
          "< 1 ms an exchange (resolution)", Table::Status(gap_per_exchange < kEventResolutionS));
    // The target column holds the nominal speed for comparison only; without a status the row is
    // not counted.
    t.Row("simulated line's effective speed", format("%.0f baud", v["effective_baud"].asDouble()),
          count(v["baud"].asDouble()) + " baud (the sim's pacing)");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    std::string host_file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--host" && i + 1 < argc) {
            host_file = argv[++i];
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || files.size() > 2) {
        std::cerr << "usage: powermon-bench-report BENCH.json [LINE.json] [--host HOST.json]" << std::endl;
        return 2;
    }
    try {
        const Json::Value bench = read_json(files[0]);
        Json::Value line_json;
        if (files.size() == 2) line_json = read_json(files[1]);
        const Json::Value host_json = host_file.empty() ? Json::Value() : read_json(host_file);
        const std::map<std::string, HostRuns> h = host_runs(host_json);
        const Results r(bench);
        const Json::Value& c = r.Context();
        std::printf("powermon benchmarks, %s on %s (%d CPUs at %d MHz)\n", c["date"].asCString(),
                    c["host_name"].asCString(), c["num_cpus"].asInt(), c["mhz_per_cpu"].asInt());
        Table t;
        std::printf("\n");
        t.Header();
        parsers(t, r);
        values(t, r);
        rounds(t, r);
        one_more(t, r);
        frames(t, r);
        const Json::Value* l = files.size() == 2 ? &line_json : nullptr;
        line(t, l);
        floor_sites(t, l);
        host(t, l, r);
        host_in_process(t, h, r);
        host_units(t, l, r);
        program_targets(t, l, r, h);
        t.Summary();
    } catch (const std::exception& e) {
        std::cerr << "powermon-bench-report: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
