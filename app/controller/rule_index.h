// What is kept for each rule a device reports, found by (data id, key, sequence number) without a
// walk over keys: a device's rules sit in one slot per sequence number, made when the rule is
// first seen, and a slot holds the few keys reported under its number (one for a unit's rules,
// whose numbers count up through the round; several under 0, where the site's own alarms are).
// A steady round finds each of its rules at its slot with one comparison of the key's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace powermon {

template <typename T>
class RuleIndex {
public:
    // The entry of the rule; `fresh` is set when it was made now (value-initialised).
    T& Find(unsigned int data_id, std::string_view key, std::uint32_t seq, bool& fresh)
    {
        std::vector<Entry>& slot = SlotOf(DeviceOf(data_id), seq);
        for (Entry& e : slot) {
            if (e.key == key) {
                fresh = false;
                return e.value;
            }
        }
        fresh = true;
        return slot.emplace_back(Entry{std::string(key), T{}}).value;
    }

    // Calls f(data_id, key, seq, value) for every entry, in no particular order.
    template <typename F>
    void ForEach(F&& f) const
    {
        for (const Device& d : devices_) {
            for (std::size_t seq = 0; seq < d.by_seq.size(); ++seq) {
                for (const Entry& e : d.by_seq[seq]) f(d.data_id, e.key, static_cast<std::uint32_t>(seq), e.value);
            }
            for (const auto& [seq, slot] : d.far) {
                for (const Entry& e : slot) f(d.data_id, e.key, seq, e.value);
            }
        }
    }

private:
    // Sequence numbers below this have a slot of their own; a unit's rules count from 0 or 1 up
    // to a few hundred. Others (any number a device may send) are kept in a map.
    static constexpr std::uint32_t kSlots = 4096;

    struct Entry {
        std::string key;
        T value;
    };
    struct Device {
        unsigned int data_id = 0;
        std::vector<std::vector<Entry>> by_seq;
        std::map<std::uint32_t, std::vector<Entry>> far;
    };

    Device& DeviceOf(unsigned int data_id)
    {
        // The rules of a round come device by device: the last one found is looked at first.
        if (last_ < devices_.size() && devices_[last_].data_id == data_id) return devices_[last_];
        for (last_ = 0; last_ < devices_.size(); ++last_) {
            if (devices_[last_].data_id == data_id) return devices_[last_];
        }
        devices_.push_back(Device{data_id, {}, {}});
        return devices_.back();
    }

    static std::vector<Entry>& SlotOf(Device& d, std::uint32_t seq)
    {
        if (seq >= kSlots) return d.far[seq];
        if (seq >= d.by_seq.size()) d.by_seq.resize(seq + 1);
        return d.by_seq[seq];
    }

    std::vector<Device> devices_;
    std::size_t last_ = 0;
};

}  // namespace powermon
