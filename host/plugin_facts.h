// What a host program knows of the plug-in's master and units, defined once here: the gap the
// master keeps between two rounds, the longest reply timeout it takes, and the layout of the
// rectifier child's history image, which the host reads for the rectifier and solar modules'
// values. The master and the rectifier unit check their own definitions against these at
// compile time, so the two cannot drift apart. (A value's staleness and its refusal text are in
// host/unit_common.h, where the units' freshness check is.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// The master starts a round at least this many seconds (of its whole-second last-update time)
// after the last exchange sequence ended.
inline constexpr std::int64_t kRoundGapSeconds = 2;

// The longest "timeout_ms" the master's settings take.
inline constexpr std::int64_t kMaxTimeoutMs = 600000;

// The rectifier child's image: one record, then one block per rectifier module and then per
// solar module. Offsets in bytes; floats are 4-byte IEEE 754, least significant byte first.
namespace rc_image {
inline constexpr std::size_t kRecordSize = 146;
inline constexpr std::size_t kVoltageAt = 129;  // the rectifier group's voltage (float)
inline constexpr std::size_t kCountAt = 133;  // rectifier modules (byte)
inline constexpr std::size_t kSolarVoltageAt = 141;  // the solar group's voltage (float)
inline constexpr std::size_t kSolarCountAt = 145;  // solar modules (byte)

inline constexpr std::size_t kBlockSize = 53;
inline constexpr std::size_t kCurrentAt = 0;  // the module's current (float)
inline constexpr std::size_t kValuesAt = 5;  // its model-defined values (floats)
inline constexpr std::size_t kValueCount = 7;
inline constexpr std::size_t kStatesAt = 33;  // its three state bytes
inline constexpr std::size_t kStateCount = 3;
inline constexpr std::size_t kFaultAt = 43;  // its fault byte
}  // namespace rc_image

}  // namespace host
