// /metrics: the Prometheus text format (version 0.0.4), one metric per quantity with its unit in
// the name and the dimensions as labels (panel, input, phase, battery, module), as Prometheus'
// naming conventions ask:
//
//   powermon_ac_input_voltage_volts{panel,input,phase}   powermon_dc_bus_voltage_volts{panel}
//   powermon_ac_input_frequency_hertz{panel,input}       powermon_dc_load_current_amperes{panel}
//   powermon_ac_phase_current_amperes{panel,phase}       powermon_battery_current_amperes{panel,battery}
//   powermon_rectifier_output_current_amperes{module}    powermon_rectifier_fault{module}
//   powermon_solar_output_current_amperes{module}        powermon_solar_fault{module}
//   ... and the line's counters, the active alarms, the site and the build.
//
// The values come from the records the children published after their last round, so every
// value of a round is of the same moment; a record older than the data timeout is left out,
// as a refused value is. Values the unit reports without saying what they are (user-defined
// values, module states, the parameters) are the `_raw` family: gauges whose name ends in
// `_raw`, numbered as the unit numbers them. The full list is in app/README.md.
#pragma once

#include <string>

#include "app/http/live_state.h"
#include "app/site/site_view.h"

namespace powermon {

// `s` is null before the first snapshot; the line's counters and the site's facts are served
// from the start all the same.
std::string metrics_text(const Snapshot* s, const LineFacts& line, const SiteFacts& site);

}  // namespace powermon
