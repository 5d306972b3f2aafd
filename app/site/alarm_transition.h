// One transition of an alarm: raised when a device's rule starts to hold, cleared when it stops.
// An alarm is identified by (data id, rule key, sequence number). The alarm engine makes them;
// the store logs them, and every output shows them.
#pragma once

#include <cstdint>
#include <string>

namespace powermon {

struct AlarmTransition {
    double time = 0;  // seconds since 1970 (UTC)
    unsigned int data_id = 0;
    std::string key;
    std::uint32_t seq = 0;
    std::uint32_t level = 0;
    std::string signal;
    std::string name;
    std::string text;
    bool raised = false;
    // The transition's row in the alarm log: given when it happens, whether or not the store
    // takes it then (0 before that).
    std::int64_t event_id = 0;
};

}  // namespace powermon
