// One rule outcome as the controller's alarm engine keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Where a rule stands in its device's round, so that a controller can keep what it found for the
// same place the round before. `device` tells apart devices that share a data id; `position` is
// the rule's place in the round's list; `unchanged` says that the rule is, field for field, the
// one the same device reported at that place in its previous round.
struct RulePlace {
    const void* device = nullptr;
    std::size_t position = 0;
    bool unchanged = false;
};

// The same for a round's batch: `unchanged` holds one flag per rule of the batch, as above (the
// device's previous round is its previous batch).
struct RoundPlace {
    const void* device = nullptr;
    const std::vector<unsigned char>* unchanged = nullptr;
};

// The key of the master's model-check rule. It is reported outside any round's batch, and the
// controller keeps it at once; both sides use this one constant.
inline constexpr const char* kModelRuleKey = "device_model";
}  // namespace host
