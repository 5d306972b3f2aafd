// powermon probe: asks the unit on a port what it is made of (its model, its AC panels and
// their inputs, DC panels, rectifier and solar modules), prints it, and can write a site file
// that lists exactly those panels, so that powermon polls the unit without a protocol error.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/site_config.h"

namespace powermon {

struct ProbeOptions {
    std::string config;  // line settings and the master's data id; empty: the defaults
    std::string port;    // empty: the site file's
    bool simulate = false;  // probe the built-in simulated unit instead of a port
    int baud = 0;        // 0: the site file's
    int address = -1;    // -1: the site file's
    std::string write;   // site file to write; empty: none
    bool force = false;  // replace an existing file
    int attempts = 3;    // tries per command before the unit counts as silent on it
};

// What the unit said; a count it did not tell is empty.
struct ProbeResult {
    std::string port;
    bool built_in = false;  // the built-in simulated unit answered
    SiteConfig line;        // the line settings used (the version is the one the unit answers with)
    std::optional<std::string> model;
    std::optional<unsigned> ac_panels;
    std::vector<unsigned> ac_inputs;  // per AC panel, as far as the reply could be read
    std::optional<unsigned> dc_panels;
    std::optional<unsigned> rectifiers;
    std::optional<unsigned> solar_modules;
    std::vector<std::string> notes;  // commands the unit did not answer or refused
    bool interrupted = false;        // stopped by a signal before every command was asked
};

// Runs the probe; throws Failure (ConfigError, PortError) with a one-line message.
ProbeResult probe_unit(const ProbeOptions& o, const std::atomic<bool>& stop);
// The report a person reads.
std::string probe_report(const ProbeResult& r);
// The text of a site file for the unit: the master's data id `base`, then fresh ids for each
// panel, counting on from it. Throws ConfigError when a panel count is not known.
std::string probe_site(const ProbeResult& r, unsigned int base);
// Probes, prints, writes the site file when asked; the exit code.
int run_probe(const ProbeOptions& o, const std::atomic<bool>& stop);

}  // namespace powermon
