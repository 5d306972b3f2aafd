#include "app/powermon_app.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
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

// Keeps what is logged while start-up is still under way; Release hands it to the real sink, in
// order, and everything after goes there directly. A start refused before that is the one line on
// standard error, and a log file is not written.
class HeldSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void Release(spdlog::sink_ptr target)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : held_) target->log(m);
        held_.clear();
        target_ = std::move(target);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (target_) {
            target_->log(msg);
        } else {
            held_.emplace_back(msg);
        }
    }
    void flush_() override
    {
        if (target_) target_->flush();
    }

private:
    spdlog::sink_ptr target_;
    std::vector<spdlog::details::log_msg_buffer> held_;
};

struct Logging {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<HeldSink> held;
    std::shared_ptr<PowermonController::RecentLog> recent;
    std::string file;

    // Start-up is in order: the log goes where it was asked to.
    void Begin()
    {
        spdlog::sink_ptr sink;
        if (!file.empty()) {
            try {
                sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file);
            } catch (const std::exception& e) {
                throw ConfigError("cannot open log file " + file + ": " + e.what());
            }
        } else if (recent) {
            sink = recent;
        } else {
            sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        }
        sink->set_pattern(kLogPattern);
        held->Release(sink);
    }
};

// The log file must be one that can be appended to, in a directory that exists: nothing makes
// a directory for it. A file made by this check is removed again; the log makes it when it begins.
void check_log_file(const std::string& file)
{
    if (file.empty()) return;
    const std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw ConfigError("cannot open log file " + file + ": its directory does not exist");
    }
    const bool existed = ::access(file.c_str(), F_OK) == 0;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) throw ConfigError("cannot open log file " + file + ": " + std::strerror(errno));
    ::close(fd);
    if (!existed) ::unlink(file.c_str());
}

Logging make_logging(const std::string& file, bool live_view)
{
    check_log_file(file);
    Logging l;
    l.file = file;
    if (file.empty() && live_view && ::isatty(STDERR_FILENO) != 0) {
        l.recent = std::make_shared<PowermonController::RecentLog>(kRecentLogCapacity);
    }
    l.held = std::make_shared<HeldSink>();
    l.logger = std::make_shared<spdlog::logger>("powermon", l.held);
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
    // Every file the program writes is checked before the plug-in is loaded, and none is
    // written until the site, the plug-in, the port and the store are all in order.
    const SiteConfig site = load_site_file(o.config.empty() ? default_config_path() : o.config);
    EventWriter events;
    if (!o.events.empty()) events.Open(o.events);
    // After the events took standard output, if they did: the view follows what it is now.
    Display display(stdout, ::isatty(STDOUT_FILENO) != 0);
    Logging logging = make_logging(o.log_file, display.Live());

    Plugin plugin(o.plugin.empty() ? default_plugin_path() : o.plugin);
    MasterPtr master = plugin.CreateMaster();
    PMBusProtocol* engine = engine_of(master.get());
    auto controller = std::make_shared<PowermonController>(events, logging.logger, display, logging.recent);
    controller->SetAllRuleEvents(o.rule_events == "all");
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

    // Only now, with the site, the plug-in and the port in order, is the store touched; it is
    // proven writable before a word is logged or an event written.
    controller->AttachStore(std::make_unique<HistoryStore>(o.db), o.retention_days);
    events.Begin();
    logging.Begin();
    if (unit) logging.logger->info("no serial port given: polling the built-in simulated unit on {}", terminal_text(port_path));
    controller->EmitStart(plugin.Path());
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
