#include "app/startup/powermon_app.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/common/errors.h"
#include "app/common/fault_notice.h"
#include "app/common/text_escape.h"
#include "app/controller/powermon_controller.h"
#include "app/http/http_settings.h"
#include "app/http/live_state.h"
#include "app/http/status_page.h"
#include "app/line/serial_loop.h"
#include "app/line/serial_port.h"
#include "app/mqtt/broker.h"
#include "app/mqtt/mqtt_settings.h"
#include "app/outputs/display.h"
#include "app/outputs/event_sink.h"
#include "app/outputs/event_writer.h"
#include "app/outputs/logging.h"
#include "app/outputs/stdout_capture.h"
#include "app/snmp/agent.h"
#include "app/snmp/snmp_settings.h"
#include "app/startup/builtin_unit.h"
#include "app/startup/module_loader.h"
#include "app/startup/plugin_loader.h"
#include "app/startup/service_notify.h"
#include "app/startup/site_config.h"
#include "app/store/history_store.h"
#include "app/store/store_sink.h"
#include "host/PMBusProtocol.h"

namespace powermon {

namespace {

// Log lines kept for the live view, where lines written to the terminal would be wiped.
constexpr std::size_t kRecentLogCapacity = 32;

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

// The port to poll: --port, the site file's "port", or with --simulate the built-in unit's
// terminal. With none of them there is nothing to poll: a usage error, not a silent simulation.
std::string choose_port(const Options& o, const SiteConfig& site)
{
    if (o.simulate) return {};
    if (!o.port.empty()) return o.port;
    if (!site.port.empty()) return site.port;
    throw no_port_given();
}

// The broker settings from the site file and --mqtt, completed and checked; nothing when
// powermon does not report to a broker.
std::optional<MqttSettings> mqtt_settings(const Options& o, const SiteConfig& site)
{
    std::optional<MqttSettings> m = site.mqtt;
    if (!o.mqtt.empty()) {
        const MqttUrl url = parse_mqtt_url(o.mqtt);
        if (!m) m = MqttSettings{};
        m->host = url.host;
        m->port = url.port;
        m->tls = m->tls || url.tls;
    }
    if (!m) return m;
    if (m->host.empty()) {
        throw ConfigError("site file " + site.path + ": \"mqtt\".\"host\" is missing (or give --mqtt URL)");
    }
    complete_mqtt(*m, site.data_id);
    m->software_version = powermon_version();
    return m;
}

// The status page's address and token from the site file's "http" and the command line, which
// replaces what it gives; nothing when the page is not served.
struct PageSettings {
    HttpAddress address;
    std::vector<std::string> hosts;
    std::string token;
    bool legacy_metrics = false;
};
std::optional<PageSettings> page_settings(const Options& o, const SiteConfig& site)
{
    if (o.http.empty() && !site.http) {
        if (!o.http_token_file.empty()) {
            throw ConfigError("--http-token-file needs --http or \"http\" in the site file");
        }
        if (!o.http_hosts.empty()) throw ConfigError("--http-host needs --http or \"http\" in the site file");
        return std::nullopt;
    }
    PageSettings p;
    if (site.http) {
        p.address.host = site.http->address;
        p.address.port = site.http->port;
        p.hosts = site.http->hosts;
        p.legacy_metrics = site.http->legacy_metrics;
    }
    if (!o.http.empty()) p.address = parse_http_address(o.http);
    if (!o.http_hosts.empty()) p.hosts = o.http_hosts;
    const std::string token_file = !o.http_token_file.empty() ? o.http_token_file
        : site.http                                           ? site.http->token_file
                                                              : std::string();
    if (!token_file.empty()) p.token = read_token_file(token_file);
    return p;
}

// The log file opened again at its path (SIGHUP, after it was rotated), and the outcome logged.
// A log on standard error (the journal) has nothing to reopen.
void reopen_log(Logging& logging, const std::string& path)
{
    if (path.empty()) return;
    std::string error;
    if (logging.Reopen(error)) {
        logging.logger->info("log file {} reopened (SIGHUP)", terminal_text(path));
    } else {
        logging.logger->warn("SIGHUP: log not reopened: {}", terminal_text(error));
    }
}

// The events file likewise, when there is one.
void reopen_events(EventWriter& events, spdlog::logger& logger, const std::string& path)
{
    if (path.empty() || path == "-") return;
    std::string error;
    if (events.Reopen(error)) {
        logger.info("events file {} reopened (SIGHUP)", terminal_text(path));
    } else {
        logger.warn("SIGHUP: events file not reopened: {}", terminal_text(error));
    }
}

// The built-in simulated unit is polled: said as a warning, with the site file's port, if it names
// one, as not used.
// The site's name: the broker's site level, else "site-" and the master's data id.
std::string site_name(const std::optional<MqttSettings>& mqtt, const SiteConfig& site)
{
    return mqtt ? mqtt->site : "site-" + std::to_string(site.data_id);
}

void warn_simulated(spdlog::logger& logger, const std::string& port_path, const SiteConfig& site)
{
    logger.warn("polling the built-in simulated unit on {} (--simulate): its values are invented",
                terminal_text(port_path));
    if (!site.port.empty()) logger.info("the site file's port {} is not used", terminal_text(site.port));
}

// The SNMP agent, when the site file's "snmp" or --snmp-agentx asks for one; a sink of the site.
std::unique_ptr<snmp::Agent> make_snmp_agent(const Module& module, const snmp::SnmpSettings& settings,
                                             const SiteConfig& site, const std::optional<MqttSettings>& mqtt,
                                             const Logging& logging)
{
    snmp::Identity id;
    id.name = !settings.name.empty() ? settings.name : mqtt ? mqtt->site : "site-" + std::to_string(site.data_id);
    id.plugin_version = snmp::built_version();
    id.master_id = site.data_id;
    return std::unique_ptr<snmp::Agent>(
        module.Entry<snmp::MakeAgentFn>(snmp::kAgentEntry)(settings, id, logging.logger));
}

// The agent, if there is one, takes its place among the sinks and starts looking for snmpd.
void start_snmp_agent(snmp::Agent* agent, PowermonController& controller)
{
    if (agent == nullptr) return;
    controller.AddSink(agent);
    agent->Start();
}

// The module of a feature the site asks for, loaded before anything is opened: one that cannot
// be loaded is a configuration error, never a run without the feature.
std::unique_ptr<const Module> load_module(bool wanted, const char* file, const char* feature)
{
    if (!wanted) return nullptr;
    return std::make_unique<const Module>(default_module_path(file), feature);
}

// The status page starts answering; its address goes to the controller, to the events (with
// whether it takes control requests) and, without the live view, to the terminal.
void start_status_page(StatusPage& http, bool control, PowermonController& controller, EventWriter& events,
                       Display& display)
{
    http.Start();
    controller.SetPageUrl(http.Url());
    events.Write(events.Make("http").Text("url", http.Url()).Bool("control", control));
    if (!display.Live()) display.Line("status page at " + http.Url());
}

}  // namespace

int run_powermon(const Options& o, const SignalFlags& signals)
{
    // Every file the program writes is checked before the plug-in is loaded, and none is
    // written until the site, the plug-in, the port and the store are all in order.
    const SiteConfig site = load_site_file(o.config.empty() ? default_site_path(o.simulate) : o.config);
    // Checked before anything is opened, so a bad address or token file is one line and exit 2.
    const std::optional<PageSettings> page = page_settings(o, site);
    const std::string http_token = page ? page->token : std::string();
    const std::optional<MqttSettings> mqtt = mqtt_settings(o, site);
    const std::optional<snmp::SnmpSettings> snmp = snmp::snmp_settings(site.root, site.path, o.snmp_agentx);
    // Read now, so a missing password file is a configuration error; kept in no log or event.
    const std::string mqtt_password =
        mqtt && !mqtt->password_file.empty() ? read_password_file(mqtt->password_file) : std::string();
    // The features' modules stay loaded while anything made from them lives.
    const std::unique_ptr<const Module> page_module =
        load_module(page.has_value(), "powermon-page.so", "the status page");
    const std::unique_ptr<const Module> broker_module = load_module(mqtt.has_value(), "powermon-mqtt.so", "the broker");
    const std::unique_ptr<const Module> snmp_module =
        load_module(snmp.has_value(), "powermon-snmp.so", "the SNMP agent");

    EventWriter events;
    if (!o.events.empty()) events.Open(o.events);
    if (o.events_append) events.KeepWhatIsThere();
    events.RotateAt(o.events_max_bytes);
    // After the events took standard output, if they did: the view follows what it is now, and
    // the plug-in's own lines go to the log.
    StdoutCapture plugin_output;
    Display display(plugin_output.Original(), ::isatty(::fileno(plugin_output.Original())) != 0);
    Logging logging = make_logging(o.log_file, display.Live(), kRecentLogCapacity, o.verbose);
    plugin_output.Start(logging.logger);
    events.SetLog(logging.logger);
    LiveState live;
    ControlInbox inbox;
    std::unique_ptr<StatusPage> http;
    // Before the controller, so it is destroyed after the controller's shutdown: the last check
    // tasks' transitions go out as notifications before its thread stops.
    std::unique_ptr<snmp::Agent> agent;

    Plugin plugin(o.plugin.empty() ? default_plugin_path() : o.plugin);
    MasterPtr master = plugin.CreateMaster();
    PMBusProtocol* engine = engine_of(master.get());
    // Made once the site, the plug-in and the port are in order; both outlive the controller,
    // and the broker's sink goes before the store it sends the outbox from.
    std::unique_ptr<StoreSink> store_sink;
    std::unique_ptr<Broker> broker;
    if (mqtt) {
        BrokerArgs args;
        args.settings = &*mqtt;
        args.password = mqtt_password;
        args.log = logging.logger;
        args.inbox = mqtt->commands ? &inbox : nullptr;
        broker.reset(broker_module->Entry<MakeBrokerFn>(kBrokerEntry)(args));
    }
    SiteSink* mqtt_sink = nullptr;
    EventSink event_sink(events);
    // Before the controller, whose worker may still say a round's status while it stops.
    ServiceNotifier service;
    auto controller = std::make_shared<PowermonController>(events, logging.logger, logging.recent);
    controller->SetAllRuleEvents(o.rule_events == "all");
    controller->SetSite(site_name(mqtt, site), parse_alarm_language(o.lang));
    const ShutdownGuard guard{*controller};
    if (snmp) agent = make_snmp_agent(*snmp_module, *snmp, site, mqtt, logging);

    init_master(*master, controller, site);
    controller->SetChildren(master->DataId(), master->GetAllChildVDevices());

    std::string port_path = choose_port(o, site);
    std::unique_ptr<BuiltInUnit> unit;
    if (o.simulate) {
        unit = std::make_unique<BuiltInUnit>(site, o.sim_scenario);
        port_path = unit->Port();
    }
    SerialPort port;
    port.Open(port_path, site.baud);
    controller->SetPort(port_path, unit != nullptr);

    if (page) {
        SiteFacts facts;
        facts.site = site_name(mqtt, site);
        facts.version = powermon_version();
        facts.simulated = unit != nullptr;
        facts.legacy_metrics = page->legacy_metrics;
        live.SetSite(std::move(facts));
        StatusPageArgs args;
        args.live = &live;
        args.db_path = o.db;
        args.simulated = unit != nullptr;
        args.log = logging.logger;
        args.token = http_token;
        args.controls = &inbox;
        http.reset(page_module->Entry<MakeStatusPageFn>(kStatusPageEntry)(args));
        http->AllowHosts(page->hosts);
        http->Bind(page->address);
    }

    // Only now, with the site, the plug-in, the port and the page's address in order, is the
    // store touched; it is proven writable before a word is logged or an event written.
    auto store = std::make_unique<HistoryStore>(o.db);
    store->MarkSimulated(unit != nullptr);
    store_sink = std::make_unique<StoreSink>(std::move(store), o.retention_days, logging.logger,
                                             [&events] { return events.Now(); });
    // The store first: each fact is recorded before the outputs below are handed it, with what
    // the store decided (a transition's number and whether it is logged, an image once it is
    // committed).
    controller->AttachStore(*store_sink);
    if (broker) {
        broker->MarkSimulated(unit != nullptr);
        mqtt_sink = &broker->Attach(&store_sink->Store());
    }
    // The outputs of the site, in the order they are handed each fact (app/README.md).
    controller->AddSink(&event_sink);
    if (mqtt_sink != nullptr) controller->AddSink(mqtt_sink);
    // The page's live state only for a page that is served: nobody else reads it.
    if (http) controller->AddSink(&live);
    controller->AddSink(&display);
    start_snmp_agent(agent.get(), *controller);
    events.Begin();
    logging.Begin();
    if (unit) warn_simulated(*logging.logger, port_path, site);
    controller->EmitStart(plugin.Path());
    display.Waiting(port_path);
    controller->RestoreChildren();
    if (http) start_status_page(*http, !http_token.empty(), *controller, events, display);

    LoopLimits limits;
    limits.rounds = o.rounds;
    limits.seconds = o.seconds;
    limits.controls = o.controls;
    if (mqtt) limits.health_s = mqtt->health_s;
    SerialLoop loop(*master, *engine, port, *controller, events, limits, signals.stop);
    loop.SetInbox(&inbox);
    // The plug-in's lines and the log go out once a pass, before the loop waits on the line.
    loop.SetOutputFlush([&plugin_output, &logging] {
        plugin_output.Flush();
        logging.logger->flush();
    });
    if (broker) loop.SetControlResults(broker->Results());
    // After each round `systemctl status` says how the site is: its rounds, alarms and line.
    controller->SetStatusHook([&service](const std::string& status) { service.Status(status); });
    loop.SetHousekeeping(
        [&] {
            service.Ping();
            if (signals.reopen_log.exchange(false)) {
                reopen_log(logging, o.log_file);
                reopen_events(events, *logging.logger, o.events);
            }
        },
        service.PingEvery());
    service.Ready(std::string(unit ? "polling the built-in simulated unit on " : "polling ") + port_path);
    {
        // The loop flushes the log once a pass.
        const LogLinesBatched batched;
        loop.Run();
    }
    logging.logger->flush();
    service.Stopping();

    if (http) http->Stop();
    controller->Shutdown();
    events.SayStillFailing();
    const auto& s = engine->GetStats();
    const std::string summary =
        fmt::format("stopped after {}: {}, {}, {}, {}", counted(s.rounds, "round", "rounds"),
                    counted(s.commands, "command", "commands"), counted(s.replies, "reply", "replies"),
                    counted(s.frame_errors, "bad frame", "bad frames"), counted(s.stalls, "timeout", "timeouts"));
    logging.logger->info("{}", summary);
    // The live view kept the log to itself; the last word goes to the terminal.
    if (logging.recent) display.Line(summary);
    logging.logger->flush();
    return static_cast<int>(ExitCode::Ok);
}

}  // namespace powermon
