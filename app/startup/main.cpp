// powermon: polls a telecom power system's monitoring unit over a serial line through the
// device-driver plug-in, keeps its history and alarms, and shows the values.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/outputs/logging.h"
#include "app/startup/options.h"
#include "app/startup/powermon_app.h"
#include "app/startup/probe.h"
#include "host/clock.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_reopen_log{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flags are set from signal handlers");

extern "C" void on_stop_signal(int) { g_stop.store(true); }
extern "C" void on_hangup_signal(int) { g_reopen_log.store(true); }

void install_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // A second signal ends the program the default way, should a clean stop ever hang.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGHUP is logrotate's word to reopen the log and the events; polling goes on.
    struct sigaction hup {};
    hup.sa_handler = on_hangup_signal;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    // A closed event pipe is reported by the write, not by a signal that kills the program; a
    // file size limit (ulimit -f) likewise: the write fails with EFBIG and the store or the
    // event writer says so, as for a full disk.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

int fail(powermon::ExitCode code, const std::string& message)
{
    std::cerr << powermon::journal_error_prefix() << "powermon: " << powermon::terminal_text(message) << std::endl;
    return static_cast<int>(code);
}

int run_main(int argc, char** argv)
{
    powermon::Options options;
    std::string usage_error;
    if (const auto done = powermon::parse_command_line(argc, argv, options, usage_error)) {
        if (*done != 0) return fail(powermon::ExitCode::Usage, usage_error);
        return 0;  // --help, --version
    }
    install_signals();
    try {
        if (options.probe) return powermon::run_probe(options.probe_options, g_stop);
        powermon::finish_options(options);
        // Before anything reads the clock: the plug-in and every part of the program share it.
        host::clock::SetSpeed(options.clock_speed);
        return powermon::run_powermon(options, powermon::SignalFlags{g_stop, g_reopen_log});
    } catch (const powermon::Failure& f) {
        return fail(f.code(), f.what());
    } catch (const std::exception& e) {
        return fail(powermon::ExitCode::Failed, std::string("unexpected failure: ") + e.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Whatever escapes (even from writing the message of a failure) still ends with a failure code.
    try {
        return run_main(argc, argv);
    } catch (...) {
        return static_cast<int>(powermon::ExitCode::Failed);
    }
}
