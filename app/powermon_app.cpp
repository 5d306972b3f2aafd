#include "app/powermon_app.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/builtin_unit.h"
#include "app/display.h"
#include "app/errors.h"
#include "app/event_writer.h"
#include "app/history_store.h"
#include "app/plugin_loader.h"
#include "app/powermon_controller.h"
#include "app/serial_loop.h"
#include "app/serial_port.h"
#include "app/site_config.h"
#include "app/text_escape.h"
#include "host/PMBusProtocol.h"

namespace powermon {

namespace {

// Log lines kept for the live view, where lines written to the terminal would be wiped.
constexpr std::size_t kRecentLogCapacity = 32;
const char* const kLogPattern = "%Y-%m-%d %H:%M:%S.%e %l %v";

struct Logging {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<PowermonController::RecentLog> recent;
};

Logging make_logging(const std::string& file, bool live_view)
{
    Logging l;
    spdlog::sink_ptr sink;
    if (!file.empty()) {
        try {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file);
        } catch (const std::exception& e) {
            throw ConfigError("cannot open log file " + file + ": " + e.what());
        }
    } else if (live_view && ::isatty(STDERR_FILENO) != 0) {
        l.recent = std::make_shared<PowermonController::RecentLog>(kRecentLogCapacity);
        sink = l.recent;
    } else {
        sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    }
    l.logger = std::make_shared<spdlog::logger>("powermon", sink);
    l.logger->set_pattern(kLogPattern);
    l.logger->set_level(spdlog::level::info);
    l.logger->flush_on(spdlog::level::info);
    return l;
}

// Runs the controller's shutdown however run_powermon is left, while the controller is owned.
struct ShutdownGuard {
    PowermonController& controller;
    ~ShutdownGuard() { controller.Shutdown(); }
};

void init_master(ZRVSPDevice& master, const std::shared_ptr<PowermonController>& controller, const SiteConfig& site)
{
    try {
        if (!master.Init(controller, site.data_id, site.root)) {
            throw ConfigError("site file " + site.path + ": the master refused its settings");
        }
        if (!master.InitSetting(site.root)) {
            throw ConfigError("site file " + site.path + ": the plug-in refused the settings");
        }
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        // jsoncpp throws Json::LogicError when the plug-in converts a value of the wrong kind.
        throw ConfigError("site file " + site.path + ": the plug-in cannot use it: " + e.what());
    }
}

}  // namespace

int run_powermon(const Options& o, const std::atomic<bool>& stop)
{
    const SiteConfig site = load_site_file(o.config.empty() ? default_config_path() : o.config);
    Plugin plugin(o.plugin.empty() ? default_plugin_path() : o.plugin);
    MasterPtr master = plugin.CreateMaster();
    PMBusProtocol* engine = engine_of(master.get());

    EventWriter events;
    if (!o.events.empty()) events.Open(o.events);
    // After the events took standard output, if they did: the view follows what it is now.
    Display display(stdout, ::isatty(STDOUT_FILENO) != 0);
    const Logging logging = make_logging(o.log_file, display.Live());
    auto controller = std::make_shared<PowermonController>(events, logging.logger, display, logging.recent);
    const ShutdownGuard guard{*controller};

    init_master(*master, controller, site);
    controller->SetChildren(master->DataId(), master->GetAllChildVDevices());

    std::unique_ptr<BuiltInUnit> unit;
    std::string port_path = !o.port.empty() ? o.port : site.port;
    if (port_path.empty()) {
        unit = std::make_unique<BuiltInUnit>(site, o.sim_scenario);
        port_path = unit->Port();
    }
    SerialPort port;
    port.Open(port_path, site.baud);
    controller->SetPort(port_path);

    // Only now, with the site, the plug-in and the port in order, is the store touched. Until
    // it is open nothing is logged, so a failure is the one line on standard error.
    auto store = std::make_unique<HistoryStore>(o.db);
    if (unit) logging.logger->info("no serial port given: polling the built-in simulated unit on {}", terminal_text(port_path));
    controller->EmitStart(plugin.Path());
    controller->AttachStore(std::move(store), o.retention_days);
    display.Waiting(port_path);
    controller->RestoreChildren();

    LoopLimits limits;
    limits.rounds = o.rounds;
    limits.seconds = o.seconds;
    limits.controls = o.controls;
    SerialLoop loop(*master, *engine, port, *controller, events, limits, stop);
    loop.Run();

    controller->Shutdown();
    const auto& s = engine->GetStats();
    const std::string summary = fmt::format("stopped after {} rounds: {} commands, {} replies, {} bad frames, {} timeouts",
                                            s.rounds, s.commands, s.replies, s.frame_errors, s.stalls);
    logging.logger->info("{}", summary);
    // The live view kept the log to itself; the last word goes to the terminal.
    if (logging.recent) display.Line(summary);
    return static_cast<int>(ExitCode::Ok);
}

}  // namespace powermon
