// powermon from start to stop: checks the site file, loads the plug-in, creates and initialises
// the master, opens the port (or starts the built-in unit), opens the history store, restores
// the children, runs the serial loop and shuts down with every queued check task run.
#pragma once

#include <atomic>

#include "app/options.h"

namespace powermon {

// Returns the exit code of a normal stop; throws Failure (with its exit code) when the site file,
// an option, the port or the plug-in is unusable. Nothing is written to the history store then.
int run_powermon(const Options& options, const std::atomic<bool>& stop);

}  // namespace powermon
