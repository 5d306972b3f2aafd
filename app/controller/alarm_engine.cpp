#include "app/controller/alarm_engine.h"

#include <algorithm>
#include <tuple>

namespace powermon {

AlarmTransition& AlarmEngine::Kept(unsigned int data_id, const std::string& key, std::uint32_t seq, bool& fresh)
{
    AlarmTransition& kept = flags_.Find(data_id, key, seq, fresh);
    if (fresh) {
        kept.data_id = data_id;
        kept.key = key;
        kept.seq = seq;
    }
    return kept;
}

AlarmTransition& AlarmEngine::KeptAt(const void* device, std::size_t position, unsigned int data_id,
                                     const std::string& key, std::uint32_t seq, bool& fresh)
{
    AlarmTransition& kept = flags_.FindAt(device, position, data_id, key, seq, fresh);
    if (fresh) {
        kept.data_id = data_id;
        kept.key = key;
        kept.seq = seq;
    }
    return kept;
}

void AlarmEngine::Seed(const std::vector<AlarmTransition>& last)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : last) {
        bool fresh = false;
        Kept(t.data_id, t.key, t.seq, fresh) = t;
    }
}

std::vector<AlarmTransition> AlarmEngine::Check(unsigned int data_id, const std::vector<rule_value>& rules, double time,
                                                const host::RoundPlace& place)
{
    std::vector<AlarmTransition> changes;
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<unsigned char>* unchanged = place.device != nullptr ? place.unchanged : nullptr;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const rule_value& r = rules[i];
        // The same rule as the device's last round, in the entry it left: nothing to change.
        if (unchanged != nullptr && i < unchanged->size() && (*unchanged)[i] != 0 &&
            flags_.Recall(place.device, i, data_id, r.key, r.seq) != nullptr) {
            continue;
        }
        const bool active = r.active != 0;
        bool inserted = false;
        AlarmTransition& kept = place.device != nullptr ? KeptAt(place.device, i, data_id, r.key, r.seq, inserted)
                                                        : Kept(data_id, r.key, r.seq, inserted);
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        flags_.ForEach([&out](unsigned int, const std::string&, std::uint32_t, const AlarmTransition& t) {
            if (t.raised) out.push_back(t);
        });
    }
    std::sort(out.begin(), out.end(), [](const AlarmTransition& a, const AlarmTransition& b) {
        return std::tie(a.data_id, a.key, a.seq) < std::tie(b.data_id, b.key, b.seq);
    });
    return out;
}

}  // namespace powermon
