// The alarm engine: the active flag of every rule a device reports, identified by
// (data id, rule key, sequence number). A batch check compares a round's rules with the flags
// kept and yields the transitions: raised when a rule starts to hold, cleared when it stops.
// A rule seen for the first time that does not hold is no transition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/rule_index.h"
#include "app/site/alarm_levels.h"
#include "app/site/alarm_transition.h"
#include "host/rule_value.h"

namespace powermon {

class AlarmEngine {
public:
    // Takes over the flags as they stood when the program last stopped.
    void Seed(const std::vector<AlarmTransition>& last);
    // The transitions of one batch, stamped with `time`; empty when no flag changed. With the
    // batch's place (a device's round), a rule the device reports unchanged is taken as it is kept
    // when its entry is the one it found the round before and nothing has touched it since.
    std::vector<AlarmTransition> Check(unsigned int data_id, const std::vector<rule_value>& rules, double time,
                                       const host::RoundPlace& place = {});
    // The alarms that hold now, in (data id, key, sequence) order.
    std::vector<AlarmTransition> Active() const;

private:
    // Keeps the rule's texts and flag; the rule's identity is written when it is made.
    AlarmTransition& Kept(unsigned int data_id, const std::string& key, std::uint32_t seq, bool& fresh);
    AlarmTransition& KeptAt(const void* device, std::size_t position, unsigned int data_id, const std::string& key,
                            std::uint32_t seq, bool& fresh);

    mutable std::mutex mutex_;
    RuleIndex<AlarmTransition> flags_;  // `raised` is the active flag
};

}  // namespace powermon
