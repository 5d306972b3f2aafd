// What the AC, DC and rectifier children do the same way: the freshness check in front of a
// value query, the dead bands read from a setting's "appSetting" and the restore of a history
// image.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <json/json.h>

#include "host/ZRVVDevice.h"
#include "host/ttime.h"

namespace host {

// Value-query refusals; texts of the system.
inline constexpr const char* kValueNotReady = "数据未就绪";
inline constexpr const char* kValueTimedOut = "数据已超时";

// A record this many seconds old or older (since the last round or restore) no longer answers.
constexpr std::int64_t kDataTimeoutSeconds = 61;

// Throws the refusal when the device has no data yet or its data has timed out. A clock set back
// gives a negative age, which counts as fresh.
inline void require_fresh_data(const ZRVVDevice& device)
{
    if (!device.IsDataReady()) throw std::out_of_range(kValueNotReady);
    if (local_seconds_now() - device.LastUpdate() >= kDataTimeoutSeconds) throw std::out_of_range(kValueTimedOut);
}

// A dead band: a number or a numeric text gives its value, other text (and a bool's "true" or
// "false") 0.0, as the C library's atof reads it. Null, an array or an object has no text and
// leaves the band as it was instead of throwing.
inline void read_dead_band(const Json::Value& value, float& out)
{
    if (value.isNull() || !value.isConvertibleTo(Json::stringValue)) return;
    out = static_cast<float>(std::atof(value.asString().c_str()));
}

// "diff_v" and "diff_i" of the setting's "appSetting" object. Only an object can be indexed
// without throwing; any other setting or "appSetting" is ignored like a malformed one.
inline void read_dead_bands(const Json::Value& setting, float& diff_v, float& diff_i)
{
    if (!setting.isObject()) return;
    const Json::Value& app = setting["appSetting"];
    if (!app.isObject()) return;
    read_dead_band(app["diff_v"], diff_v);
    read_dead_band(app["diff_i"], diff_i);
}

// How a unit's count of inputs or modules follows the unit once it is known. A single malformed
// reply must not change it, but a site does change (an input is wired in, a module is swapped in
// or pulled): another count is taken when two well-formed replies in a row report it, or at once
// when it is the first well-formed reply after a restored image, which may be older than the
// change. A reply whose layout for its own count does not fit is not well-formed and breaks the
// pair.
class CountRule {
public:
    enum class Verdict {
        Same,    // the reply has the known count
        Take,    // the reply's count replaces the known one
        Refuse,  // another count, not (yet) taken: the reply is refused and nothing changes
    };

    Verdict Judge(std::uint8_t reported, std::uint8_t known, bool well_formed)
    {
        if (reported == known) {
            candidate_ = -1;
            if (well_formed) confirmed_ = true;
            return Verdict::Same;
        }
        if (well_formed && (!confirmed_ || candidate_ == reported)) {
            candidate_ = -1;
            confirmed_ = true;
            return Verdict::Take;
        }
        candidate_ = well_formed ? reported : -1;
        return Verdict::Refuse;
    }

    // A reply too short to hold its count is not well-formed either: it breaks the pair.
    void Broken() { candidate_ = -1; }

    // The known count came from a stored image, not from the unit.
    void Restored()
    {
        confirmed_ = false;
        candidate_ = -1;
    }

private:
    bool confirmed_ = true;
    int candidate_ = -1;  // the other count the last well-formed reply reported
};

// How often a unit's list of inputs or modules came to hold blocks the unit has not yet filled
// (first sized, another count taken, an image restored). The master reads it to know that its
// data is not yet valid: the next round takes every optional step. Written on the serial loop and
// by a restore, read by the master on the serial loop.
class LayoutChanges {
public:
    void Changed() { changes_.fetch_add(1, std::memory_order_relaxed); }
    unsigned Count() const { return changes_.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned> changes_{0};
};

// Resizes a unit's list to a taken count: kept entries keep their values, new ones start zeroed.
template <typename Block>
void resize_blocks(std::vector<Block>& blocks, std::uint8_t& count, std::uint8_t taken)
{
    blocks.resize(taken, Block{});
    count = taken;
}

// Restores a history image that is a record followed by as many blocks as the record's own count
// byte (at count_offset) says. The image is checked whole before anything is copied: one that is
// missing, shorter than the record and min_blocks blocks, or of another length than its count
// gives is refused and leaves record and blocks as they were, so a bad image cannot fix a wrong
// count that every later reply would then be refused against.
template <typename Record, typename Block>
bool restore_image(const unsigned char* data, int len, std::size_t count_offset, std::size_t min_blocks,
                   Record& record, std::vector<Block>& blocks)
{
    static_assert(std::is_trivially_copyable<Record>::value && std::is_trivially_copyable<Block>::value,
                  "records and blocks are copied byte for byte");
    if (data == nullptr || len < 0) return false;
    const auto size = static_cast<std::size_t>(len);
    if (size < sizeof(Record) + min_blocks * sizeof(Block) || count_offset >= sizeof(Record)) return false;
    const std::size_t count = data[count_offset];
    if (size - sizeof(Record) != count * sizeof(Block)) return false;
    std::memcpy(static_cast<void*>(&record), data, sizeof(Record));
    blocks.resize(count);
    if (count > 0) std::memcpy(static_cast<void*>(blocks.data()), data + sizeof(Record), count * sizeof(Block));
    return true;
}

// The same for a record without blocks: the image is exactly the record.
template <typename Record>
bool restore_image(const unsigned char* data, int len, Record& record)
{
    static_assert(std::is_trivially_copyable<Record>::value, "records are copied byte for byte");
    if (data == nullptr || len != static_cast<int>(sizeof(Record))) return false;
    std::memcpy(static_cast<void*>(&record), data, sizeof(Record));
    return true;
}

}  // namespace host
