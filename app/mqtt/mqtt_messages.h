// What powermon says to the broker and what it accepts from it: the topics of one site and the
// JSON of each message. Every message carries "ts", the wall-clock time in seconds since 1970.
//
//   PREFIX/SITE/status             retained  {"state":"online"|"offline", "ts", "reason"}
//   PREFIX/SITE/values/DATA_ID     retained  a child's values after each completed round
//   PREFIX/SITE/alarm              QoS 1     each alarm transition, oldest first, "event_id" rising
//   PREFIX/SITE/active/DATA_ID     retained  the alarms of a device that hold now
//   PREFIX/SITE/meta/DATA_ID       retained  each value's unit and label (app/mqtt/mqtt_discovery.h)
//   PREFIX/SITE/link               retained  the line's counters, every health interval
//   PREFIX/SITE/command            (in)      {"id", "code", "byte"}: a control request
//   PREFIX/SITE/command/result     QoS 1     {"id", "code", "result", "sent"} or {"id", "error"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/line/control_request.h"
#include "app/outputs/display.h"
#include "app/site/child_values.h"
#include "app/store/history_store.h"

namespace powermon {

struct MqttTopics {
    MqttTopics(const std::string& prefix, const std::string& site);
    std::string base;  // PREFIX/SITE
    std::string status, alarm, link, command, result;
    std::string Values(unsigned int data_id) const { return base + "/values/" + std::to_string(data_id); }
    std::string Active(unsigned int data_id) const { return base + "/active/" + std::to_string(data_id); }
    std::string Meta(unsigned int data_id) const { return base + "/meta/" + std::to_string(data_id); }
};

// `simulated`: powermon polls its built-in simulated unit, so the values are invented.
std::string status_message(bool online, double ts, const char* reason, bool simulated = false);
// `values`: values_json(v).
std::string values_message(const ChildValues& v, const std::string& values, unsigned long rounds,
                           const std::string& after, double ts);
std::string alarm_message(std::int64_t event_id, const AlarmTransition& t);
// `active`: the transitions that hold now; those of other devices are left out.
std::string active_message(unsigned int data_id, const std::vector<AlarmTransition>& active, double ts);

// The line's counters and state, and whether the master's communication alarm is up.
std::string link_message(const LinkHealth& h, unsigned long rounds, double ts);

// A control request from the command topic, checked before anything is run.
struct RemoteCommand {
    std::string id;    // the requester's id, echoed in the result; JSON text of a string or a number
    int code = 0;
    bool has_byte = false;
    unsigned char byte = 0;
};
struct CommandParse {
    std::optional<RemoteCommand> command;
    std::string id;     // as much of the id as could be read (JSON), "null" when none
    std::string error;  // why the request was refused
};
CommandParse parse_command(std::string_view payload);

// The result of a request from afar (`request_id` of the request is its id).
std::string command_result_message(const ControlRequest& c, int result, bool sent, double ts);
std::string command_error_message(const std::string& id_json, const std::string& error, double ts);

}  // namespace powermon
