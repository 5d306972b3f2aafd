// The built-in simulated unit: with --simulate, powermon (and powermon probe) starts it on a
// pseudo-terminal and polls it, so it runs on any machine. It never starts by itself.
#pragma once

#include <memory>
#include <string>

#include "app/common/errors.h"
#include "app/startup/site_config.h"

namespace powermon {

// The error when there is neither a port nor --simulate: nothing to poll.
ConfigError no_port_given();

class BuiltInUnit {
public:
    // Whether this build carries the simulated unit.
    static bool Available();
    // Starts it for the site; throws PortError when it cannot.
    BuiltInUnit(const SiteConfig& site, const std::string& scenario_file);
    ~BuiltInUnit();
    BuiltInUnit(const BuiltInUnit&) = delete;
    BuiltInUnit& operator=(const BuiltInUnit&) = delete;

    const std::string& Port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string port_;
};

}  // namespace powermon
