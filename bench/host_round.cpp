// powermon-bench-host: the CPU a whole round of powermon costs, in process and without the line.
//
// A round here is what powermon does for one round of a plain `powermon --events FILE --db FILE`
// run: the plug-in, loaded as powermon loads it, and its master polling through the host
// framework; the controller with the sinks powermon wires for such a run (the history store on
// the worker, the event stream into a file, the view printed as plain lines, as when standard
// output is not a terminal); the plug-in's own lines taken from standard output into the log.
// Each command the master writes is handed at once to the simulated unit (sim::Unit, on a clock
// of its own that moves a quarter of a second a command and the round gap between rounds, so its
// values move as they do on the line), and its reply is fed straight back to the engine. Per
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
//   powermon-bench-host [--rounds N] [--work DIR] [benchmark options]
//     --rounds N   rounds measured a repetition (default 300)
//     --work DIR   where the store, the events and the view are written (default: a new
//                  directory under $TMPDIR, removed at the end)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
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
#include "sim/unit.h"

namespace bench {

namespace {

// Rounds run before the measured ones: the model query, the first rounds' rule events and
// every store row's first insert are behind them.
constexpr int kWarmUpRounds = 6;
// The unit's clock: a command and its reply take about a quarter of a second on the line, and
// the master waits 2 s between rounds.
constexpr std::int64_t kUnitMsPerCommand = 250;
constexpr std::int64_t kUnitMsPerGap = 2000;
// A round has 13 exchanges at most; anything longer is a dispatch that went round in circles.
constexpr int kMaxExchanges = 32;
// What powermon keeps of the log for a live view; nothing here is live.
constexpr std::size_t kRecentLog = 32;
constexpr double kRetentionDays = 30;

// What the whole process shares: the plug-in, standard output taken over, the log.
struct Process {
    std::string work;
    std::unique_ptr<powermon::Plugin> plugin;
    std::unique_ptr<powermon::StdoutCapture> capture;
    powermon::Logging logging;
    int rounds = 300;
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
    HostRig(const BenchSite& site, const std::string& dir)
        : unit_(site.config, sim::Scenario{}, sim::UnitOptions{}, [this] { return unit_ms_; })
    {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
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
            unit_ms_ += kUnitMsPerCommand;
            for (const sim::Output& o : unit_.feed(data, len)) reply_ += o.bytes;
            return static_cast<int>(len);
        });
        master_->SetOpener([] { return true; });
        engine_->SetLineListener(&watch_);
        controller_->HoldWorkerWakes();
        for (int i = 0; i < kWarmUpRounds; ++i) RunRound();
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
    void RunRound()
    {
        watch_.ended = false;
        unit_ms_ += kUnitMsPerGap;
        master_->SetLastUpdate(0);  // the gap between rounds has passed
        engine_->Tick();
        controller_->Watch();
        for (int i = 0; !watch_.ended; ++i) {
            if (i == kMaxExchanges || reply_.empty()) {
                throw std::logic_error("the round did not end (state " + std::to_string(engine_->CommandState()) + ")");
            }
            // The reply, whole, as one read from the port; the next command goes out from here.
            std::string reply;
            reply.swap(reply_);
            engine_->process(reinterpret_cast<unsigned char*>(reply.data()), static_cast<unsigned int>(reply.size()));
            Pass();
        }
        if (!watch_.completed) throw std::logic_error("the sequence ended before the round completed");
        controller_->DrainWorker();
    }

private:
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
    std::string reply_;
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
    HostRig rig(site, fresh_dir(site));
    const std::uint64_t commands = rig.Commands();
    for (auto _ : state) rig.RunRound();
    state.counters["modules"] = site.Modules();
    state.counters["commands"] =
        benchmark::Counter(static_cast<double>(rig.Commands() - commands), benchmark::Counter::kAvgIterations);
}

// What 8 more of a unit add to a round: the reference site and the reference site with 8 more
// of the unit, a round of each in turn, so that both are measured in the same seconds.
void host_unit_benchmark(benchmark::State& state, const BenchSite& reference, const BenchSite& more)
{
    HostRig base(reference, fresh_dir(reference));
    HostRig added(more, fresh_dir(more));
    double base_us = 0;
    double added_us = 0;
    for (auto _ : state) {
        const double t0 = process_cpu_us();
        base.RunRound();
        const double t1 = process_cpu_us();
        added.RunRound();
        added_us += process_cpu_us() - t1;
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
    try {
        std::vector<char*> rest{argv[0]};
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--rounds" && i + 1 < argc) {
                process.rounds = std::max(1, std::atoi(argv[++i]));
            } else if (a == "--work" && i + 1 < argc) {
                work = argv[++i];
            } else {
                rest.push_back(argv[i]);
            }
        }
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
