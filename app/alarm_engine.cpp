/*
 * Turns repeated readings of alarm rules into a list of changes. A map under one mutex holds the
 * last known state per device, key and sequence number; Seed fills it from earlier transitions,
 * Check compares each new reading with it and updates it, and Active lists what is raised. Seed
 * has to come before the first Check, or alarms already known as raised are reported again.
 */
#include "app/alarm_engine.h"

#include <iterator>

namespace powermon {

namespace {
const char* const kLevelNames[] = {"critical", "major", "minor", "warning"};
}

std::string alarm_level_name(std::uint32_t level)
{
    // Levels count from 1: 1 gives "critical", 4 gives "warning", and 0 or 5 gives an empty
    // string.
    if (level >= 1 && level <= std::size(kLevelNames)) return kLevelNames[level - 1];
    return {};
}

std::string alarm_level_legend()
{
    std::string out = "levels:";
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
        out += (i == 0 ? " " : ", ") + std::to_string(i + 1) + " " + kLevelNames[i];
    }
    return out;
}

void AlarmEngine::Seed(const std::vector<AlarmTransition>& last)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : last) flags_[Id{t.data_id, t.key, t.seq}] = t;
}

std::vector<AlarmTransition> AlarmEngine::Check(unsigned int data_id, const std::vector<rule_value>& rules,
                                                double time)
{
    std::vector<AlarmTransition> changes;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : rules) {
        const bool active = r.active != 0;
        AlarmTransition now;
        now.time = time;
        now.data_id = data_id;
        now.key = r.key;
        now.seq = r.seq;
        now.level = r.level;
        now.signal = r.signal;
        now.name = r.name;
        now.text = r.text;
        now.raised = active;
        const auto [it, inserted] = flags_.try_emplace(Id{data_id, r.key, r.seq}, now);
        if (inserted) {
            // A rule first seen inactive is stored without a report, since nothing has cleared.
            if (active) changes.push_back(now);
            continue;
        }
        const bool was = it->second.raised;
        if (was != active) changes.push_back(now);
        // Keep the newest texts, so an alarm that is up shows what the device says now, and the
        // time of the last transition, so it shows since when.
        const double since = it->second.time;
        it->second = now;
        // An alarm raised at 100 and still active at 160 keeps time 100; after a change the time
        // stays `time`.
        if (was == active) it->second.time = since;
    }
    return changes;
}

std::vector<AlarmTransition> AlarmEngine::Active() const
{
    std::vector<AlarmTransition> out;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, t] : flags_) {
        if (t.raised) out.push_back(t);
    }
    return out;
}

}  // namespace powermon
