// powermon from start to stop: checks the site file, loads the plug-in, creates and initialises
// the master, opens the port (or starts the built-in unit), opens the history store, restores
// the children, runs the serial loop and shuts down with every queued check task run.
// The built-in simulated unit runs only when asked for (--simulate).
#pragma once

#include <atomic>

#include "app/startup/options.h"

namespace powermon {

// What the signal handlers set: `stop` (SIGINT, SIGTERM) ends the run cleanly, `reopen_log`
// (SIGHUP) has the log file and the events file opened again and is cleared once that is done.
struct SignalFlags {
    const std::atomic<bool>& stop;
    std::atomic<bool>& reopen_log;
};

// Returns the exit code of a normal stop; throws Failure (with its exit code) when the site file,
// an option, the port or the plug-in is unusable. Nothing is written to the history store then.
int run_powermon(const Options& options, const SignalFlags& signals);

}  // namespace powermon
