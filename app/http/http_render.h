// What the page's server answers, as text: the JSON documents of the API, built from a snapshot
// of the site and from the history store (the Prometheus metrics: app/http/metrics_render.h).
// Every text that came from the unit (model names inside alarm texts, device types) is escaped
// for its format here.
#pragma once

#include <string>
#include <vector>

#include "app/outputs/display.h"
#include "app/store/history_store.h"

namespace powermon {

// {"devices":[{"data_id","type","kind","values":[{"name","value","unit"[,"refusal"]}]}]}
// A refused value has "value": null and the device's text in "refusal".
std::string devices_json(const Snapshot& s);
// [{"data_id","key","seq","level","signal","name","text","since"}], since: seconds since 1970.
std::string active_alarms_json(const std::vector<AlarmTransition>& alarms);
// {"rounds","port","after","time","link":{...},"devices":[...],"alarms":[...]}; a null snapshot
// (nothing polled yet) gives "waiting": true and no devices.
std::string status_json(const Snapshot* s, double now);
// [{"t","data_id","key","seq","level","signal","name","text","state"}], newest first.
std::string alarm_log_json(const std::vector<AlarmTransition>& log);
std::string history_json(unsigned int data_id, const std::string& name, const std::string& unit, double from,
                         double to, const std::vector<Sample>& points);
// {"error": text}
std::string error_json(const std::string& text);

}  // namespace powermon
