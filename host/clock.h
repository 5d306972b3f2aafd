// The one clock of the device framework and the host program. Every reading of time (the round
// gap, data timeouts, time stamps, retention, notices, back-off) comes from here, and every wait
// on a deadline read from it goes through RealWait. At speed 1, the normal run, it is the
// system's clocks unchanged. A soak run sets a higher speed once at start: from then on both the
// monotonic and the wall clock advance that many times faster than real time, and every wait is
// that many times shorter, so that a month of polling runs in an hour.
#pragma once

#include <chrono>
#include <poll.h>

namespace host::clock {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Set once, before any other thread reads the clock; false for a speed below 1 or not finite.
bool SetSpeed(double speed);
double Speed();

Steady::time_point SteadyNow();
Wall::time_point WallNow();
// The wall clock in seconds since 1970 (UTC), with the fractions.
double WallSeconds();
// What this clock read when the system's wall clock read `real` (a time a library took itself).
Wall::time_point FromRealWall(Wall::time_point real);

// How long a wait of `d` on this clock takes in real time.
std::chrono::nanoseconds RealWait(std::chrono::nanoseconds d);

// poll(2) with a timeout in milliseconds of this clock (negative: no timeout).
int Poll(pollfd* fds, nfds_t n, int timeout_ms);

}  // namespace host::clock
