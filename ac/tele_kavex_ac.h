// The AC distribution panel's telemetry record and per-input channel record, and the size
// constants that fix their variable parts. Both records are copied byte for byte into and out of
// the history image, which is a stored format: every size and offset is checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ttime.h"

// The records are copied to and from the image with memcpy, so the machine's own byte order must
// be the image's (least significant byte first).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "AC records are stored little-endian");

// Capacities of the panel record's variable parts.
template <std::uint8_t kAirlockMax, std::uint8_t kP40_43Size>
struct tele_c_pmbuspower_ac {
    static constexpr std::uint8_t AIRLOCK_MAX() { return kAirlockMax; }
    static constexpr std::uint8_t P40_43_SIZE() { return kP40_43Size; }
};

// Capacities of the channel record's variable parts.
template <std::uint8_t kP40_41Size, std::uint8_t kP40_44Size>
struct tele_c_pmbuspower_ac_channel {
    static constexpr std::uint8_t P40_41_SIZE() { return kP40_41Size; }
    static constexpr std::uint8_t p40_44_SIZE() { return kP40_44Size; }
};

using tele_c_kavex_ac_sizes = tele_c_pmbuspower_ac<0, 3>;
using tele_c_kavex_ac_channel_sizes = tele_c_pmbuspower_ac_channel<0, 8>;

// The empty arrays of this model (air-switch states, user-defined analog values) take no bytes and
// have no member: ISO C++ has no zero-length arrays. The generic code only touches them under
// `if constexpr` on the capacity, so a model with non-zero capacities adds the members.
static_assert(tele_c_kavex_ac_sizes::AIRLOCK_MAX() == 0, "tele_c_kavex_ac has no airlock member");
static_assert(tele_c_kavex_ac_channel_sizes::P40_41_SIZE() == 0, "tele_c_kavex_ac_channel has no p40_41 member");

#pragma pack(push, 1)

//  0        4    8    12   16 17 18 19      22 23 24 25
//  data_id  ia   ib   ic   cc ac pc p40_43  ia ib ic update_time (7)
//                          |  |  p40_43_count  *_alert
//                          |  airlock_count (airlock[0] takes no bytes)
//                          channel_count
struct tele_c_kavex_ac : tele_c_kavex_ac_sizes {
    std::uint32_t data_id;
    float ia;
    float ib;
    float ic;
    std::uint8_t channel_count;
    std::uint8_t airlock_count;
    std::uint8_t p40_43_count;
    std::uint8_t p40_43[P40_43_SIZE()];
    std::uint8_t ia_alert;
    std::uint8_t ib_alert;
    std::uint8_t ic_alert;
    std::uint8_t update_time[std::tuple_size<ttime>::value];
};

//  0    4    8    12   16 17 18 19 20 21 22
//  a    b    c    f    pc aa ba ca fa qc p40_44 (8)
//                      |  (p40_41[0] takes no bytes)
//                      p40_41_count                 qc: p40_44_count
struct tele_c_kavex_ac_channel : tele_c_kavex_ac_channel_sizes {
    float a;
    float b;
    float c;
    float f;
    std::uint8_t p40_41_count;
    std::uint8_t a_alert;
    std::uint8_t b_alert;
    std::uint8_t c_alert;
    std::uint8_t f_alert;
    std::uint8_t p40_44_count;
    std::uint8_t p40_44[p40_44_SIZE()];
};

#pragma pack(pop)

namespace ac_layout {

constexpr std::size_t kFloat = 4;
constexpr std::size_t kByte = 1;

// Panel record, in image order.
constexpr std::size_t kDataId = 0;
constexpr std::size_t kIa = kDataId + 4;
constexpr std::size_t kIb = kIa + kFloat;
constexpr std::size_t kIc = kIb + kFloat;
constexpr std::size_t kChannelCount = kIc + kFloat;
constexpr std::size_t kAirlockCount = kChannelCount + kByte;
constexpr std::size_t kAirlock = kAirlockCount + kByte;
constexpr std::size_t kP40_43Count = kAirlock + kByte * tele_c_kavex_ac_sizes::AIRLOCK_MAX();
constexpr std::size_t kP40_43 = kP40_43Count + kByte;
constexpr std::size_t kIaAlert = kP40_43 + kByte * tele_c_kavex_ac_sizes::P40_43_SIZE();
constexpr std::size_t kIbAlert = kIaAlert + kByte;
constexpr std::size_t kIcAlert = kIbAlert + kByte;
constexpr std::size_t kUpdateTime = kIcAlert + kByte;
constexpr std::size_t kRecordSize = kUpdateTime + std::tuple_size<ttime>::value;

// Channel record, relative to its start.
constexpr std::size_t kA = 0;
constexpr std::size_t kB = kA + kFloat;
constexpr std::size_t kC = kB + kFloat;
constexpr std::size_t kF = kC + kFloat;
constexpr std::size_t kP40_41Count = kF + kFloat;
constexpr std::size_t kP40_41 = kP40_41Count + kByte;
constexpr std::size_t kAAlert = kP40_41 + kFloat * tele_c_kavex_ac_channel_sizes::P40_41_SIZE();
constexpr std::size_t kBAlert = kAAlert + kByte;
constexpr std::size_t kCAlert = kBAlert + kByte;
constexpr std::size_t kFAlert = kCAlert + kByte;
constexpr std::size_t kP40_44Count = kFAlert + kByte;
constexpr std::size_t kP40_44 = kP40_44Count + kByte;
constexpr std::size_t kChannelSize = kP40_44 + kByte * tele_c_kavex_ac_channel_sizes::p40_44_SIZE();

}  // namespace ac_layout

// The stored image format.
static_assert(ac_layout::kRecordSize == 32, "AC record is 32 bytes in the image");
static_assert(ac_layout::kChannelSize == 30, "AC channel record is 30 bytes in the image");
static_assert(sizeof(tele_c_kavex_ac) == ac_layout::kRecordSize, "tele_c_kavex_ac size");
static_assert(sizeof(tele_c_kavex_ac_channel) == ac_layout::kChannelSize, "tele_c_kavex_ac_channel size");

static_assert(offsetof(tele_c_kavex_ac, data_id) == ac_layout::kDataId, "data_id");
static_assert(offsetof(tele_c_kavex_ac, ia) == ac_layout::kIa, "ia");
static_assert(offsetof(tele_c_kavex_ac, ib) == ac_layout::kIb, "ib");
static_assert(offsetof(tele_c_kavex_ac, ic) == ac_layout::kIc, "ic");
static_assert(offsetof(tele_c_kavex_ac, channel_count) == ac_layout::kChannelCount, "channel_count");
static_assert(offsetof(tele_c_kavex_ac, airlock_count) == ac_layout::kAirlockCount, "airlock_count");
static_assert(offsetof(tele_c_kavex_ac, p40_43_count) == ac_layout::kP40_43Count, "p40_43_count");
static_assert(offsetof(tele_c_kavex_ac, p40_43) == ac_layout::kP40_43, "p40_43");
static_assert(offsetof(tele_c_kavex_ac, ia_alert) == ac_layout::kIaAlert, "ia_alert");
static_assert(offsetof(tele_c_kavex_ac, ib_alert) == ac_layout::kIbAlert, "ib_alert");
static_assert(offsetof(tele_c_kavex_ac, ic_alert) == ac_layout::kIcAlert, "ic_alert");
static_assert(offsetof(tele_c_kavex_ac, update_time) == ac_layout::kUpdateTime, "update_time");
static_assert(ac_layout::kChannelCount == 16 && ac_layout::kP40_43Count == 18 && ac_layout::kIaAlert == 22 &&
                  ac_layout::kUpdateTime == 25,
              "AC record offsets of the stored image");

static_assert(offsetof(tele_c_kavex_ac_channel, a) == ac_layout::kA, "a");
static_assert(offsetof(tele_c_kavex_ac_channel, b) == ac_layout::kB, "b");
static_assert(offsetof(tele_c_kavex_ac_channel, c) == ac_layout::kC, "c");
static_assert(offsetof(tele_c_kavex_ac_channel, f) == ac_layout::kF, "f");
static_assert(offsetof(tele_c_kavex_ac_channel, p40_41_count) == ac_layout::kP40_41Count, "p40_41_count");
static_assert(offsetof(tele_c_kavex_ac_channel, a_alert) == ac_layout::kAAlert, "a_alert");
static_assert(offsetof(tele_c_kavex_ac_channel, b_alert) == ac_layout::kBAlert, "b_alert");
static_assert(offsetof(tele_c_kavex_ac_channel, c_alert) == ac_layout::kCAlert, "c_alert");
static_assert(offsetof(tele_c_kavex_ac_channel, f_alert) == ac_layout::kFAlert, "f_alert");
static_assert(offsetof(tele_c_kavex_ac_channel, p40_44_count) == ac_layout::kP40_44Count, "p40_44_count");
static_assert(offsetof(tele_c_kavex_ac_channel, p40_44) == ac_layout::kP40_44, "p40_44");
static_assert(ac_layout::kP40_41Count == 16 && ac_layout::kAAlert == 17 && ac_layout::kP40_44Count == 21 &&
                  ac_layout::kP40_44 == 22,
              "AC channel offsets of the stored image");
