#include "app/controller/alarm_engine.h"

namespace powermon {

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
        auto it = flags_.find(std::forward_as_tuple(data_id, r.key, r.seq));
        const bool inserted = it == flags_.end();
        if (inserted) {
            it = flags_.try_emplace(Id{data_id, r.key, r.seq}).first;
            it->second.data_id = data_id;
            it->second.key = r.key;
            it->second.seq = r.seq;
        }
        AlarmTransition& kept = it->second;
        // A rule seen for the first time is a transition only when it holds.
        const bool changed = inserted ? active : kept.raised != active;
        // Keep the newest texts, so an alarm that is up shows what the device says now, and the
        // time of the last transition, so it shows since when. A text is copied only when it
        // differs: in a steady round none does.
        kept.level = r.level;
        if (kept.signal != r.signal) kept.signal = r.signal;
        if (kept.name != r.name) kept.name = r.name;
        if (kept.text != r.text) kept.text = r.text;
        kept.raised = active;
        if (inserted || changed) kept.time = time;
        if (changed) changes.push_back(kept);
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
