// The SNMP agent as the program holds it: a sink of the site that is started once the sinks are
// in place. The agent (SnmpAgent) lives in a module of its own, loaded only when the site asks
// for it, so a site without it never maps net-snmp.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "app/site/site_sink.h"
#include "app/snmp/mib_view.h"
#include "app/snmp/snmp_settings.h"

namespace powermon::snmp {

class Agent : public SiteSink {
public:
    // Starts the agent's thread, which connects to the master and keeps trying.
    virtual void Start() = 0;
};

// The module's entry point: a new agent the caller owns.
inline constexpr const char* kAgentEntry = "powermon_make_snmp_agent";
using MakeAgentFn = Agent* (*)(const SnmpSettings& settings, const Identity& identity,
                               const std::shared_ptr<spdlog::logger>& log);

}  // namespace powermon::snmp
