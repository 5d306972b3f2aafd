// One rule outcome as the controller's alarm engine keeps it.
#pragma once

#include <cstdint>
#include <string>

struct rule_value {
    unsigned char active = 0;   // the condition holds now
    std::string key;            // rule key, "AC_0"
    std::string signal;         // signal id, "06015"
    std::uint32_t level = 0;    // 1 to 4
    std::uint32_t seq = 0;      // check counter value the rule was reported with
    std::string name;           // alarm name
    std::string text;           // alarm text
    std::uint32_t data_id = 0;  // the device that reported it
};

namespace host {
// The key of the master's model-check rule. It is reported outside any round's batch, and the
// controller keeps it at once; both sides use this one constant.
inline constexpr const char* kModelRuleKey = "device_model";
}  // namespace host
