// powermon-bench-host: the CPU a whole round of powermon costs, in process and without the line.
//
// A round here is what powermon does for one round of a plain `powermon --events FILE --db FILE`
// run: the plug-in, loaded as powermon loads it, and its master polling through the host
// framework; the controller with the sinks powermon wires for such a run (the history store on
// the worker, the event stream into a file, the view printed as plain lines, as when standard
// output is not a terminal); the plug-in's own lines taken from standard output into the log.
// Each command the master writes is answered at once with the simulated unit's reply (sim::Unit,
// on a clock of its own that moves a quarter of a second a command and the round gap between
// rounds, so its values move as they do on the line), fed straight back to the engine; the unit
// makes a round's replies before the round, from the commands of the round before, so that its
// own work is not counted. The host's clock runs 60 times faster than real time (as a soak run
// sets it, --clock-speed), and each round starts once the master's gap of 2 s has passed on it
// since the last reply of the round before (a sleep, which costs no CPU): the store, the line's
// facts and the controller's watch see rounds seconds apart, as on the line. (On the line a
// round's exchanges take seconds more; here they follow each other at once.) Per
// exchange the events go out in one write and the worker is woken, as the serial loop does; at
// the round's end the round waits until the worker has run the round's tasks and committed the
// round to the store.
//
// Rounds are timed by the CPU of the whole process (all threads, the worker's share included),
// after a few rounds left out so that the rounds measured are steady-state ones:
//   host_round/SITE     a round of the reference site and of the 8/8/60/40 site
//   host_unit/UNITS     the reference site and the reference site with 8 more AC panels, DC panels
//                       or rectifiers, a round of each in turn (both measured in the same seconds):
//                       unit_us is what one more of the unit adds to a round, (more - reference) / 8
// With --benchmark_repetitions each repetition is a new pair of sites, with a new store.
//
//   powermon-bench-host [--rounds N] [--clock-speed S] [--work DIR] [benchmark options]
//     --rounds N   rounds measured a repetition (default 300)
//     --clock-speed S  the host's clock S times faster than real time (default 60; lower
//                  under valgrind, where a round takes 50 times as long)
//     --seed-rounds N  rounds run once into each site's store before its repetitions (300)
//     --work DIR   where the store, the events and the view are written (default: a new
//                  directory under $TMPDIR, removed at the end)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/controller/powermon_controller.h"
#include "app/outputs/display.h"
#include "app/outputs/event_sink.h"
#include "app/outputs/event_writer.h"
#include "app/outputs/logging.h"
#include "app/outputs/stdout_capture.h"
#include "app/startup/options.h"
#include "app/startup/plugin_loader.h"
#include "app/startup/service_notify.h"
#include "app/startup/site_config.h"
#include "app/store/history_store.h"
#include "app/store/store_sink.h"
#include "bench/sites.h"
#include "host/PMBusProtocol.h"
#include "host/clock.h"
#include "host/plugin_facts.h"
#include "sim/unit.h"

namespace bench {

namespace {

// Rounds run before the measured ones: the model query, the first rounds' rule events and
// every store row's first insert are behind them.
constexpr int kWarmUpRounds = 6;
// Rounds that make a site's store one with a history (seeded_history): past some 300 rows a
// series, each series' newest rows lie in a page of their own.
constexpr int kSeedRounds = 300;
// The unit's clock: a command and its reply take about a quarter of a second on the line, and
// the master waits 2 s between rounds.
constexpr std::int64_t kUnitMsPerCommand = 250;
constexpr std::int64_t kUnitMsPerGap = 2000;
constexpr std::chrono::nanoseconds kRoundGap = std::chrono::seconds(host::kRoundGapSeconds);
// A round has 13 exchanges at most; anything longer is a dispatch that went round in circles.
constexpr int kMaxExchanges = 32;
// What powermon keeps of the log for a live view; nothing here is live.
constexpr std::size_t kRecentLog = 32;
constexpr double kRetentionDays = 30;
// How many times faster than real time the host's clock runs (--clock-speed): the gap between
// rounds is 33 ms here, and the end of a round at the 8/8/60/40 site (the worker's share, some
// 25 ms) stays well under the 5 s of silence (83 ms) after which the controller shows stale
// values.
constexpr double kClockSpeed = 60;

// What the whole process shares: the plug-in, standard output taken over, the log.
struct Process {
    std::string work;
    std::unique_ptr<powermon::Plugin> plugin;
    std::unique_ptr<powermon::StdoutCapture> capture;
    powermon::Logging logging;
    int rounds = 300;
    int seed_rounds = kSeedRounds;
};
Process* g_process = nullptr;

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Tells the round when its sequence ended, as the serial loop hears it.
class SequenceWatch : public PMBusProtocol::LineListener {
public:
    void CommandWritten(unsigned char /*group*/, unsigned char /*type*/) override {}
    void SequenceEnded(int /*state*/, bool round) override
    {
        ended = true;
        completed = round;
    }
    bool ended = false;
    bool completed = false;
};

// One site polled by powermon's host, the unit answering at once. Everything is made in the
// order powermon makes it, and taken down in the reverse order.
class HostRig {
public:
    // `history`: a store to start from (copied), or empty for a new one.
    HostRig(const BenchSite& site, const std::string& dir, const std::string& history = "")
        : unit_(site.config, sim::Scenario{}, sim::UnitOptions{}, [this] { return unit_ms_; })
    {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (!history.empty()) std::filesystem::copy_file(history, dir + "/history.db");
        const std::string site_path = dir + "/site.json";
        write_text(site_path, Json::writeString(Json::StreamWriterBuilder(), site.MasterSetting()));
        const powermon::SiteConfig config = powermon::load_site_file(site_path);
        Process& p = *g_process;

        events_.Open(dir + "/events.jsonl");
        events_.SetLog(p.logging.logger);
        display_ = std::make_unique<powermon::Display>(p.capture->Original(), false);
        master_ = p.plugin->CreateMaster();
        engine_ = powermon::engine_of(master_.get());
        if (engine_ == nullptr) throw std::runtime_error("the plug-in's master has no protocol engine");
        controller_ = std::make_shared<powermon::PowermonController>(events_, p.logging.logger, p.logging.recent);
        controller_->SetAllRuleEvents(false);
        controller_->SetSite("site-" + std::to_string(config.data_id), powermon::AlarmLanguage::English);
        if (!master_->Init(controller_, config.data_id, config.root) || !master_->InitSetting(config.root)) {
            throw std::runtime_error("the master refuses the settings of the " + site.name + " site");
        }
        controller_->SetChildren(master_->DataId(), master_->GetAllChildVDevices());
        controller_->SetPort("in-process", false);
        store_ =
            std::make_unique<powermon::StoreSink>(std::make_unique<powermon::HistoryStore>(dir + "/history.db"),
                                                  kRetentionDays, p.logging.logger, [this] { return events_.Now(); });
        controller_->AttachStore(*store_);
        controller_->AddSink(&event_sink_);
        controller_->AddSink(display_.get());
        events_.Begin();
        controller_->EmitStart(p.plugin->Path());
        display_->Waiting("in-process");
        controller_->RestoreChildren();
        controller_->SetStatusHook([this](const std::string& status) { service_.Status(status); });

        master_->SetWriter([this](const unsigned char* data, unsigned int len) {
            const std::string_view command(reinterpret_cast<const char*>(data), len);
            if (written_ == commands_.size()) commands_.emplace_back();
            commands_[written_++].assign(command);
            if (next_prepared_ < prepared_.size() && prepared_[next_prepared_].command == command) {
                reply_ += prepared_[next_prepared_++].reply;
            } else {
                ++unprepared_;
                Answer(command, reply_);
            }
            return static_cast<int>(len);
        });
        master_->SetOpener([] { return true; });
        engine_->SetLineListener(&watch_);
        controller_->HoldWorkerWakes();
    }

    std::uint64_t Commands() const { return engine_->GetStats().commands; }

    ~HostRig()
    {
        controller_->ReleaseWorkerWakes();
        engine_->SetLineListener(nullptr);
        g_process->capture->Flush();
        g_process->logging.logger->flush();
        events_.Flush();
        controller_->Shutdown();
    }
    HostRig(const HostRig&) = delete;
    HostRig& operator=(const HostRig&) = delete;

    // One round: the tick that starts it, every reply until its sequence ends, then the wait
    // until the worker has run what the round gave it.
    // Has the unit answer, before the round, the commands of the round before: the replies of
    // the next round are made outside it (the unit's plant and reply builder are not the host's
    // cost), and a command the round did not have before is answered when it comes.
    void Prepare()
    {
        unit_ms_ += kUnitMsPerGap;
        prepared_.resize(written_);
        for (std::size_t i = 0; i < written_; ++i) {
            prepared_[i].command = commands_[i];
            prepared_[i].reply.clear();
            Answer(commands_[i], prepared_[i].reply);
        }
        next_prepared_ = 0;
    }

    // The rounds left out before measuring.
    void WarmUp(int rounds = kWarmUpRounds)
    {
        for (int i = 0; i < rounds; ++i) {
            Prepare();
            Pace();
            RunRound();
        }
    }

    // Waits (a sleep, which costs no CPU) until the master's gap of 2 s between rounds has
    // passed on the host's clock since the last reply of the round before (at once when the
    // round's end took longer).
    void Pace() const { std::this_thread::sleep_until(last_reply_ + host::clock::RealWait(kRoundGap)); }

    // Replies the unit made during rounds, for commands not prepared before them.
    std::uint64_t Unprepared() const { return unprepared_; }

    void RunRound()
    {
        watch_.ended = false;
        written_ = 0;
        master_->SetLastUpdate(0);  // the gap between rounds has passed
        engine_->Tick();
        controller_->Watch();
        for (int i = 0; !watch_.ended; ++i) {
            if (i == kMaxExchanges || reply_.empty()) {
                throw std::logic_error("the round did not end (state " + std::to_string(engine_->CommandState()) + ")");
            }
            // The reply, whole, as one read from the port; the next command goes out from here.
            reading_.swap(reply_);
            reply_.clear();
            last_reply_ = std::chrono::steady_clock::now();
            engine_->process(reinterpret_cast<unsigned char*>(reading_.data()),
                             static_cast<unsigned int>(reading_.size()));
            Pass();
        }
        if (!watch_.completed) throw std::logic_error("the sequence ended before the round completed");
        controller_->DrainWorker();
        next_prepared_ = prepared_.size();  // used up; a round without Prepare() answers live
    }

private:
    void Answer(std::string_view command, std::string& out)
    {
        unit_ms_ += kUnitMsPerCommand;
        for (const sim::Output& o : unit_.feed(reinterpret_cast<const std::uint8_t*>(command.data()), command.size())) {
            out += o.bytes;
        }
    }

    // What the serial loop does at the end of a pass: the controller's watch, the exchange's
    // events in one write, the worker woken for what the pass gave it, the plug-in's lines and
    // the log out in one piece.
    void Pass()
    {
        controller_->Watch();
        events_.Flush();
        controller_->WakeWorker();
        g_process->capture->Flush();
        g_process->logging.logger->flush();
    }

    std::int64_t unit_ms_ = 0;
    sim::Unit unit_;
    std::string reply_;  // the unit's answer to the command just written
    std::string reading_;  // the reply the engine is handed
    struct Prepared {
        std::string command;
        std::string reply;
    };
    std::vector<Prepared> prepared_;
    std::size_t next_prepared_ = 0;
    std::vector<std::string> commands_;  // the round's commands, as written
    std::size_t written_ = 0;
    std::chrono::steady_clock::time_point last_reply_{};
    std::uint64_t unprepared_ = 0;
    SequenceWatch watch_;
    powermon::EventWriter events_;
    powermon::EventSink event_sink_{events_};
    powermon::ServiceNotifier service_;
    std::unique_ptr<powermon::Display> display_;
    std::unique_ptr<powermon::StoreSink> store_;  // outlives the controller's Shutdown
    powermon::MasterPtr master_;
    PMBusProtocol* engine_ = nullptr;
    std::shared_ptr<powermon::PowermonController> controller_;
};

double process_cpu_us()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The store of a site that has been polled for a while, made once a site: a store that has just
// been made holds the rows of every series in a few shared pages, where one that has kept a
// history has a page of its own for each series' newest rows, so that a round's rows dirty a page
// a series. Each repetition starts from a copy of it.
std::string seeded_history(const BenchSite& site, const std::string& dir)
{
    static std::map<std::string, std::string> made;
    const auto it = made.find(site.name);
    if (it != made.end()) return it->second;
    {
        HostRig seed(site, dir);
        seed.WarmUp(g_process->seed_rounds);
    }
    std::string path = g_process->work + "/seed-" + std::filesystem::path(dir).filename().string() + ".db";
    std::filesystem::copy_file(dir + "/history.db", path, std::filesystem::copy_options::overwrite_existing);
    made[site.name] = path;
    return path;
}

// A new directory for a site's files; the view of the repetition before is let go, so that its
// file does not grow without end.
std::string fresh_dir(const BenchSite& site)
{
    std::fflush(g_process->capture->Original());
    if (::ftruncate(::fileno(g_process->capture->Original()), 0) != 0)
        throw std::runtime_error("cannot empty the view");
    std::string name = site.name;
    for (char& c : name) {
        if (c == '/' || c == '+') c = '_';
    }
    return g_process->work + "/" + name;
}

// Rounds of one site, each timed by the process's CPU from its tick until the worker has
// committed it.
void host_round_benchmark(benchmark::State& state, const BenchSite& site)
{
    const std::string dir = fresh_dir(site);
    HostRig rig(site, dir, seeded_history(site, dir));
    rig.WarmUp();
    const std::uint64_t commands = rig.Commands();
    const std::uint64_t unprepared = rig.Unprepared();
    for (auto _ : state) {
        state.PauseTiming();
        rig.Prepare();
        rig.Pace();
        state.ResumeTiming();
        rig.RunRound();
    }
    state.counters["modules"] = site.Modules();
    state.counters["unprepared"] =
        benchmark::Counter(static_cast<double>(rig.Unprepared() - unprepared), benchmark::Counter::kAvgIterations);
    state.counters["commands"] =
        benchmark::Counter(static_cast<double>(rig.Commands() - commands), benchmark::Counter::kAvgIterations);
}

// What 8 more of a unit add to a round: the reference site and the reference site with 8 more
// of the unit, a round of each in turn, so that both are measured in the same seconds.
void host_unit_benchmark(benchmark::State& state, const BenchSite& reference, const BenchSite& more)
{
    const std::string base_dir = fresh_dir(reference);
    const std::string added_dir = fresh_dir(more);
    // Both stores made first: a rig left without rounds for long would see its unit lost.
    const std::string base_history = seeded_history(reference, base_dir);
    const std::string added_history = seeded_history(more, added_dir);
    HostRig base(reference, base_dir, base_history);
    HostRig added(more, added_dir, added_history);
    for (int i = 0; i < kWarmUpRounds; ++i) {
        base.WarmUp(1);
        added.WarmUp(1);
    }
    double base_us = 0;
    double added_us = 0;
    for (auto _ : state) {
        base.Prepare();
        added.Prepare();
        base.Pace();
        const double t0 = process_cpu_us();
        base.RunRound();
        const double t1 = process_cpu_us();
        added.Pace();
        const double t2 = process_cpu_us();
        added.RunRound();
        added_us += process_cpu_us() - t2;
        base_us += t1 - t0;
    }
    using benchmark::Counter;
    state.counters["reference_us"] = Counter(base_us, Counter::kAvgIterations);
    state.counters["more_us"] = Counter(added_us, Counter::kAvgIterations);
    state.counters["unit_us"] = Counter((added_us - base_us) / kMoreUnits, Counter::kAvgIterations);
    state.counters["added"] = kMoreUnits;
}

void register_host_benchmarks(int rounds)
{
    for (const BenchSite& site : {reference_site(), line_large_site()}) {
        benchmark::RegisterBenchmark(("host_round/" + site.name).c_str(),
                                     [site](benchmark::State& state) { host_round_benchmark(state, site); })
            ->Unit(benchmark::kMicrosecond)
            ->MeasureProcessCPUTime()
            ->Iterations(rounds);
    }
    const std::vector<BenchSite> sites = one_more_sites();
    for (std::size_t i = 1; i < sites.size(); ++i) {
        const BenchSite& more = sites[i];
        const std::string unit = more.name.substr(more.name.find('+') + 1);
        benchmark::RegisterBenchmark(
            ("host_unit/" + unit).c_str(),
            [reference = sites[0], more](benchmark::State& state) { host_unit_benchmark(state, reference, more); })
            ->Unit(benchmark::kMicrosecond)
            ->MeasureProcessCPUTime()
            ->Iterations(rounds);
    }
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv)
{
    bench::Process process;
    std::string work;
    bool own_work = false;
    double clock_speed = bench::kClockSpeed;
    try {
        std::vector<char*> rest{argv[0]};
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--rounds" && i + 1 < argc) {
                process.rounds = std::max(1, std::atoi(argv[++i]));
            } else if (a == "--seed-rounds" && i + 1 < argc) {
                process.seed_rounds = std::max(0, std::atoi(argv[++i]));
            } else if (a == "--clock-speed" && i + 1 < argc) {
                clock_speed = std::atof(argv[++i]);
            } else if (a == "--work" && i + 1 < argc) {
                work = argv[++i];
            } else {
                rest.push_back(argv[i]);
            }
        }
        // Before anything reads the clock.
        if (!host::clock::SetSpeed(clock_speed)) throw std::runtime_error("--clock-speed must be at least 1");
        int rest_argc = static_cast<int>(rest.size());
        benchmark::Initialize(&rest_argc, rest.data());
        if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;
        if (work.empty()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "powermon-bench-host-XXXXXX").string();
            if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a work directory");
            work = tmpl;
            own_work = true;
        }
        std::filesystem::create_directories(work);
        process.work = work;
        // Standard output is a file here, so the view is drawn as plain lines, as powermon draws
        // it when standard output is not a terminal; the results go to standard error.
        const std::string view = work + "/view.txt";
        std::fflush(stdout);
        const int fd = ::open(view.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) throw std::runtime_error("cannot write " + view);
        ::close(fd);

        process.plugin = std::make_unique<powermon::Plugin>(powermon::default_plugin_path());
        process.capture = std::make_unique<powermon::StdoutCapture>();
        process.logging = powermon::make_logging("", false, bench::kRecentLog, false);
        process.capture->Start(process.logging.logger);
        process.logging.Begin();
        bench::g_process = &process;
        bench::register_host_benchmarks(process.rounds);
        benchmark::ConsoleReporter console;
        console.SetOutputStream(&std::cerr);
        console.SetErrorStream(&std::cerr);
        {
            // As on the serial loop's thread: what this thread logs goes out at its flushes.
            const powermon::LogLinesBatched batched;
            benchmark::RunSpecifiedBenchmarks(&console);
        }
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::cerr << "powermon-bench-host: " << e.what() << std::endl;
        bench::g_process = nullptr;
        return 1;
    }
    bench::g_process = nullptr;
    process.capture.reset();
    if (own_work) {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }
    return 0;
}
