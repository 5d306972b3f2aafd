// A scenario: what happens on the site over time. Events raise and clear alarm states at given
// times (seconds since the unit started) and set the return code of control replies; fault
// rules play faults by rate or within time windows.
//
//   {
//     "control_rtn": 0,
//     "faults": [ { "fault": "silence", "from": 60, "to": 75 }, { "fault": "chksum", "rate": 0.05 } ],
//     "events": [
//       { "at": 10, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low" },
//       { "at": 40, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a" }
//     ]
//   }
//
// Targets (indices count from 0): ac_voltage (panel, input, phase; low, high, missing),
// ac_frequency (panel, input; low, high), ac_current (panel, phase; low, high, missing),
// ac_user (panel, input, byte 0-7; value), dc_voltage (panel; low, high), fuse (panel, fuse;
// fault), rc_fault (module), rc_alarm (module, byte 0-7; value), solar_fault (module),
// control_rtn (value; optionally "control", the control type byte it applies to).
// A site that changes while it runs: ac_inputs (panel; value: the count), dc_panels, rectifiers
// and solar_modules (value: the count) add or remove inputs, panels or modules; "clear" goes back
// to the site's count. Added ones start at their nominal level, like the last one there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/site.h"

namespace sim {

enum class Target {
    AcVoltage,
    AcFrequency,
    AcCurrent,
    AcUser,
    DcVoltage,
    Fuse,
    RcFault,
    RcAlarm,
    SolarFault,
    ControlRtn,
    AcInputs,
    DcPanels,
    Rectifiers,
    SolarModules,
};

struct Event {
    double at_s = 0;
    Target target = Target::Fuse;
    bool set = true;            // false: clear back to normal
    std::size_t panel = 0;      // AC or DC panel
    std::size_t input = 0;      // AC input
    std::size_t index = 0;      // phase 0-2, fuse, byte, or module
    std::uint8_t value = 0;     // the state to set, or the count (for clear: the site's)
    int control_type = -1;      // control_rtn: the control type byte, -1 for all
    std::string text;           // how the event reads in the log
};

struct Scenario {
    std::vector<Event> events;  // in time order
    FaultPlan faults;
    int control_rtn = -1;       // -1: not given
};

// Reads a scenario for the given site; indices are checked against it. Throws
// std::runtime_error with one line naming the problem.
Scenario parse_scenario(const std::string& json, const std::string& origin, const SiteConfig& site);
Scenario load_scenario_file(const std::string& path, const SiteConfig& site);

// Applies an event to the state; marks the group's alarm states as changed when they did. False
// when the event names an input, panel or module that the site no longer has (it was removed by
// an earlier event): nothing changes then.
bool apply_event(const Event& event, SiteState& state);

}  // namespace sim
