// The SNMP agent's module: the agent and net-snmp, loaded by the program only when the site asks
// for the agent.
#include <memory>

#include "app/common/module_build.h"
#include "app/snmp/agent.h"
#include "app/snmp/snmp_agent.h"

extern "C" {

const char* powermon_module_build() { return POWERMON_MODULE_BUILD; }

powermon::snmp::Agent* powermon_make_snmp_agent(const powermon::snmp::SnmpSettings& settings,
                                                const powermon::snmp::Identity& identity,
                                                const std::shared_ptr<spdlog::logger>& log)
{
    return std::make_unique<powermon::snmp::SnmpAgent>(settings, identity, log).release();
}
}
