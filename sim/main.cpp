// powermon-sim: plays the power system's monitoring unit on a pseudo-terminal (its path is
// printed on standard output) or on a given serial device, until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/line.h"
#include "sim/unit.h"

namespace {

constexpr int kExitUsage = 2;  // bad option, site or scenario file
constexpr int kExitPort = 3;   // the line cannot be opened or failed

int usage_error(const std::string& what)
{
    std::cerr << "powermon-sim: " << what << std::endl;
    return kExitUsage;
}

std::string summary(const sim::UnitStats& s)
{
    std::string line = std::to_string(s.commands) + " commands, " + std::to_string(s.replies) + " replies";
    std::string played;
    for (std::size_t i = 0; i < sim::kFaultCount; ++i) {
        if (s.faults[i] == 0) continue;
        // Faults appear in enum order, for example "12 commands, 10 replies; faults played: drop
        // 2, late 1".
        played += std::string(played.empty() ? "" : ", ") + sim::fault_name(static_cast<sim::Fault>(i)) + " " +
                  std::to_string(s.faults[i]);
    }
    if (!played.empty()) line += "; faults played: " + played;
    if (s.bad_frames != 0) line += "; " + std::to_string(s.bad_frames) + " bad frames received";
    return line;
}

struct Args {
    std::string site_file;
    std::string scenario_file;
    std::string port;
    std::string version_text;
    // -1 lies outside the 0-255 the option accepts, so it marks an address that was not given.
    int address = -1;
    int baud = 9600;
    bool pace = false;
    int delay_ms = 0;
    // Taken from UnitOptions because load() copies these fields back whether or not the option was
    // given; a different number here would override the unit's own default.
    int late_ms = sim::UnitOptions{}.late_ms;
    int silence_ms = sim::UnitOptions{}.silence_ms;
    std::vector<std::string> fault_texts;
    int control_rtn = -1;
    std::uint32_t seed = 1;
    // 0 means no limit; the option itself accepts only positive numbers.
    double seconds = 0;
    bool verbose = false;
};

// The command line into `a`.
void declare_options(CLI::App& app, Args& a)
{
    app.add_option("--site", a.site_file, "site file (JSON); default: the built-in site of sim/sites/default.json");
    app.add_option("--scenario", a.scenario_file, "scenario file (JSON): timed events and faults");
    app.add_option("--port", a.port, "serve this serial device instead of a new pseudo-terminal");
    app.add_option("--baud", a.baud, "line speed, for pacing and for a serial device")->capture_default_str();
    app.add_option("--address", a.address, "unit address, 0-255; replaces the site file's")->check(CLI::Range(0, 255));
    app.add_option("--protocol-version", a.version_text,
                   "protocol version byte in hex, e.g. 21; replaces the site file's");
    app.set_version_flag("--version", std::string("powermon-sim ") + POWERMON_VERSION);
    app.add_flag("--pace", a.pace, "write at the line's real speed (10 bits a byte)");
    app.add_option("--delay", a.delay_ms, "response delay in milliseconds")->check(CLI::Range(0, 600000));
    app.add_option("--late-ms", a.late_ms, "how late a late reply comes, in milliseconds")
        ->check(CLI::Range(0, 600000))
        ->capture_default_str();
    app.add_option("--silence-ms", a.silence_ms, "how long a silence drawn by rate lasts, in milliseconds")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    app.add_option("--fault", a.fault_texts,
                   "NAME[=RATE][@FROM-TO]: play a fault by rate and/or within a window of seconds; repeatable. "
                   "Faults: " +
                       sim::fault_names());
    app.add_option("--control-rtn", a.control_rtn, "return code of control replies, 0-255")->check(CLI::Range(0, 255));
    app.add_option("--seed", a.seed, "seed of the random values and faults")->capture_default_str();
    app.add_option("--seconds", a.seconds, "stop after this many seconds")->check(CLI::PositiveNumber);
    app.add_flag("-v,--verbose", a.verbose, "log every command and event on standard error");
}

// The site, the scenario and the unit's options from the command line; an exit code when they
// cannot be used (said on standard error).
std::optional<int> load(const Args& a, sim::SiteConfig& site, sim::Scenario& scenario, sim::UnitOptions& options)
{
    // Checked before the line is opened, so a bad rate ends with the usage code and not the port
    // code.
    if (!sim::is_supported_baud(a.baud)) return usage_error("unsupported baud rate " + std::to_string(a.baud));
    try {
        site = a.site_file.empty() ? sim::default_site() : sim::load_site_file(a.site_file);
        if (a.address >= 0) site.address = static_cast<std::uint8_t>(a.address);
        if (!a.version_text.empty()) {
            std::string v = a.version_text;
            // Both "21" and "0x21" reach the parser as "21"; the message below still quotes what
            // the user typed.
            if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v.erase(0, 2);
            if (!sim::parse_version_text(v, site.version)) {
                return usage_error("--protocol-version must be a byte in hex, e.g. 21, not \"" + a.version_text + "\"");
            }
        }
        // Loaded after the address and version are replaced, so the loader is given the site in
        // its final form.
        if (!a.scenario_file.empty()) scenario = sim::load_scenario_file(a.scenario_file, site);
        // Rules keep the order of the options. FaultPlan::draw takes random numbers in that order,
        // so swapping two options with rates below 1 can change the outcome for the same seed.
        for (const std::string& text : a.fault_texts) options.faults.add(sim::parse_fault_rule(text));
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }
    options.seed = a.seed;
    options.response_delay_ms = a.delay_ms;
    options.late_ms = a.late_ms;
    options.silence_ms = a.silence_ms;
    options.control_rtn = a.control_rtn;
    return std::nullopt;
}

// Returns on SIGINT, SIGTERM or SIGUSR1 (the line failed), or once `seconds` since `start` have
// passed (0: no limit).
void wait_for_stop(const sigset_t& signals, std::chrono::steady_clock::time_point start, double seconds)
{
    const auto deadline = start + std::chrono::duration<double>(seconds);
    for (;;) {
        // With no limit, the wait just times out each second and starts again.
        timespec wait{1, 0};
        if (seconds > 0) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // tv_nsec must stay below one second, so the remaining time is used whole only under
            // that. With 2.5 s left, waits of 200 ms bring it to about 0.9 s, and one last wait
            // covers the rest.
            wait = timespec{0, 200L * 1000 * 1000};
            if (ns < 1000000000LL) wait = timespec{0, static_cast<long>(ns)};
        }
        // A timeout or an interruption returns -1, which matches no signal, so the loop works out
        // the remaining time again.
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGUSR1) return;
    }
}

// Serves the line until SIGINT, SIGTERM, the end of --seconds or a failure of the line.
int serve(const Args& a, const sim::SiteConfig& site, sim::Scenario scenario, const sim::UnitOptions& options)
{
    // Declared before the unit and the server so that it is destroyed after them: the server holds
    // only the bare descriptor.
    sim::Line line;
    try {
        line = a.port.empty() ? sim::open_pty(a.baud) : sim::open_device(a.port, a.baud);
    } catch (const std::exception& e) {
        std::cerr << "powermon-sim: " << e.what() << std::endl;
        return kExitPort;
    }

    // One starting point serves both the unit's clock and the --seconds limit, and the time spent
    // opening the line counts towards neither.
    const auto start = std::chrono::steady_clock::now();
    sim::Unit unit(site, std::move(scenario), options, [start] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now() - start).count();
    });
    std::mutex err_mutex;
    if (a.verbose) {
        unit.set_logger([&err_mutex](const std::string& l) {
            const std::lock_guard<std::mutex> lock(err_mutex);
            std::cerr << l << '\n';
        });
    }

    // The signals are taken by this thread only, with sigtimedwait; the server thread inherits
    // the mask. SIGUSR1 is how the server thread says the line failed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Must come before the server thread is created, or that thread could take a signal with its
    // default action and end the process. A signal that arrives before wait_for_stop stays pending
    // and is picked up there.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::Server server(unit, line.io.get(), a.pace, a.baud);
    // Written by the server thread and read here only after the join, so it needs no lock.
    std::string line_error;
    std::thread serving([&] {
        try {
            server.run();
        } catch (const std::exception& e) {
            line_error = e.what();
            // Sent after line_error is set. It wakes wait_for_stop, which would otherwise keep
            // waiting on a line that is no longer served.
            kill(getpid(), SIGUSR1);
        }
    });

    // The flush lets a program reading this through a pipe get the path at once. The signals are
    // already blocked, so it may send SIGTERM as soon as it has read it.
    std::cout << line.path << std::endl;

    wait_for_stop(signals, start, a.seconds);
    // Also right when the line has failed: run() has then ended, stop() merely leaves a byte in
    // the pipe, and the join returns.
    server.stop();
    serving.join();

    {
        const std::lock_guard<std::mutex> lock(err_mutex);
        // The statistics are read after the join, when the server thread can no longer change
        // them.
        std::cerr << "powermon-sim: " << summary(unit.stats()) << std::endl;
    }
    if (!line_error.empty()) {
        std::cerr << "powermon-sim: " << line_error << std::endl;
        return kExitPort;
    }
    return 0;
}

int run(int argc, char** argv)
{
    CLI::App app{"Plays the power system's monitoring unit on a pseudo-terminal or a serial device."};
    // The options are bound to these fields by reference, so the object must outlive the parse
    // that fills them.
    Args a;
    declare_options(app, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        // Keeps only the first line of the message; with no line break, find returns npos and
        // substr keeps it all.
        return usage_error(what.substr(0, what.find('\n')));
    }

    sim::SiteConfig site;
    sim::Scenario scenario;
    sim::UnitOptions options;
    // A value here means that load() has already printed the reason.
    if (const auto code = load(a, site, scenario, options)) return *code;
    return serve(a, site, std::move(scenario), options);
}

}  // namespace

int main(int argc, char** argv)
{
    // Catches what serve() does not turn into an exit code itself, such as a wake-up pipe that
    // cannot be made. The result is 1, distinct from the usage and port codes.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "powermon-sim: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "powermon-sim: failed" << std::endl;
    }
    return 1;
}
