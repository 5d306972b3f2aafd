// What is kept for each rule a device reports, found by (data id, key, sequence number) without a
// walk over keys: a device's rules sit in one slot per sequence number, made when the rule is
// first seen, and a slot holds the few keys reported under its number (one for a unit's rules,
// whose numbers count up through the round; several under 0, where the site's own alarms are).
// A steady round finds each of its rules at its slot with one comparison of the key's bytes.
//
// It also remembers, for each place of a device's round, the entry the rule there found the last
// time. A rule that the device reports unchanged (field for field the one at the same place of
// its previous round) is recalled from there, without its lookup or its texts compared, as long
// as nothing has looked the entry up since: every lookup stamps the entry anew, so a recalled
// entry holds just what the same rule left in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace powermon {

template <typename T>
class RuleIndex {
public:
    // The entry of the rule; `fresh` is set when it was made now (value-initialised).
    T& Find(unsigned int data_id, std::string_view key, std::uint32_t seq, bool& fresh)
    {
        return FindEntry(data_id, key, seq, fresh).value;
    }

    // The same, and the entry is remembered as the one found at `position` of `device`'s round.
    T& FindAt(const void* device, std::size_t position, unsigned int data_id, std::string_view key, std::uint32_t seq,
              bool& fresh)
    {
        Entry& e = FindEntry(data_id, key, seq, fresh);
        std::vector<Mark>& marks = PlacesOf(device);
        if (position >= marks.size()) marks.resize(position + 1);
        marks[position] = Mark{&e, e.stamp};
        return e.value;
    }

    // The entry found at `position` of `device`'s last round, when it is the rule's and nothing
    // has looked it up since; else null.
    const T* Recall(const void* device, std::size_t position, unsigned int data_id, std::string_view key,
                    std::uint32_t seq)
    {
        const std::vector<Mark>& marks = PlacesOf(device);
        if (position >= marks.size()) return nullptr;
        const Mark& m = marks[position];
        if (m.entry == nullptr || m.entry->stamp != m.stamp || m.entry->data_id != data_id || m.entry->seq != seq ||
            m.entry->key != key) {
            return nullptr;
        }
        return &m.entry->value;
    }

    // Calls f(data_id, key, seq, value) for every entry, in no particular order.
    template <typename F>
    void ForEach(F&& f) const
    {
        for (const Entry& e : entries_) f(e.data_id, e.key, e.seq, e.value);
    }

private:
    // Sequence numbers below this have a slot of their own; a unit's rules count from 0 or 1 up
    // to a few hundred. Others (any number a device may send) are kept in a map.
    static constexpr std::uint32_t kSlots = 4096;

    struct Entry {
        std::string key;
        T value;
        unsigned int data_id = 0;
        std::uint32_t seq = 0;
        std::uint64_t stamp = 0;  // of the last lookup
    };
    struct Device {
        unsigned int data_id = 0;
        std::vector<std::vector<Entry*>> by_seq;
        std::map<std::uint32_t, std::vector<Entry*>> far;
    };
    struct Mark {
        const Entry* entry = nullptr;
        std::uint64_t stamp = 0;
    };

    Entry& FindEntry(unsigned int data_id, std::string_view key, std::uint32_t seq, bool& fresh)
    {
        std::vector<Entry*>& slot = SlotOf(DeviceOf(data_id), seq);
        for (Entry* e : slot) {
            if (e->key == key) {
                fresh = false;
                e->stamp = ++lookups_;
                return *e;
            }
        }
        fresh = true;
        // A deque keeps its elements where they are as it grows: slots and marks point at them.
        Entry& e = entries_.emplace_back(Entry{std::string(key), T{}, data_id, seq, ++lookups_});
        slot.push_back(&e);
        return e;
    }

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

    static std::vector<Entry*>& SlotOf(Device& d, std::uint32_t seq)
    {
        if (seq >= kSlots) return d.far[seq];
        if (seq >= d.by_seq.size()) d.by_seq.resize(seq + 1);
        return d.by_seq[seq];
    }

    std::vector<Mark>& PlacesOf(const void* device)
    {
        if (places_last_ < places_.size() && places_[places_last_].first == device) {
            return places_[places_last_].second;
        }
        for (places_last_ = 0; places_last_ < places_.size(); ++places_last_) {
            if (places_[places_last_].first == device) return places_[places_last_].second;
        }
        places_.emplace_back(device, std::vector<Mark>{});
        return places_.back().second;
    }

    std::deque<Entry> entries_;
    std::vector<Device> devices_;
    std::size_t last_ = 0;
    std::uint64_t lookups_ = 0;
    std::vector<std::pair<const void*, std::vector<Mark>>> places_;
    std::size_t places_last_ = 0;
};

}  // namespace powermon
