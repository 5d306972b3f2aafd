// Time helpers of the device framework: the 7-byte time stamp stored in telemetry records and
// the local clock at one-second resolution that data timeouts and rate limits measure with.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// year (16-bit, least significant byte first), month 1-12, day, hour, minute, second.
using ttime = std::array<unsigned char, 7>;

ttime get_ttime(const boost::posix_time::ptime& t);

namespace host {

// The local time of the host's clock (host/clock.h), at one-second resolution.
boost::posix_time::ptime local_now();

// Whole seconds of local time since 1970-01-01 00:00:00 local: what a device's last-update time holds.
std::int64_t local_seconds(const boost::posix_time::ptime& t);
inline std::int64_t local_seconds_now() { return local_seconds(local_now()); }

// How long from `wall` until just past the start of its next second, when a time kept in whole
// seconds has moved on. Aimed a little past the turn, never at it: a wake-up that comes a hair
// early would still read the old second.
std::chrono::nanoseconds until_past_next_second(std::chrono::system_clock::time_point wall);

}  // namespace host
