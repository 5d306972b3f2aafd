#include "host/clock.h"

#include <atomic>
#include <cmath>
#include <ctime>

namespace host::clock {

namespace {

struct Origin {
    Steady::time_point steady;
    Wall::time_point wall;
};

std::atomic<double> g_speed{1.0};
Origin g_origin{};

// The time that has passed on this clock since the speed was set.
Steady::duration Elapsed(double speed)
{
    const auto real = Steady::now() - g_origin.steady;
    return std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double, Steady::period>(static_cast<double>(real.count()) * speed));
}

}  // namespace

bool SetSpeed(double speed)
{
    if (!std::isfinite(speed) || speed < 1.0) return false;
    g_origin = {Steady::now(), Wall::now()};
    g_speed.store(speed);
    return true;
}

double Speed() { return g_speed.load(std::memory_order_relaxed); }

Steady::time_point SteadyNow()
{
    const double speed = Speed();
    if (speed == 1.0) return Steady::now();
    return g_origin.steady + Elapsed(speed);
}

Wall::time_point WallNow()
{
    const double speed = Speed();
    if (speed == 1.0) return Wall::now();
    return g_origin.wall + std::chrono::duration_cast<Wall::duration>(Elapsed(speed));
}

Wall::time_point FromRealWall(Wall::time_point real)
{
    const double speed = Speed();
    if (speed == 1.0) return real;
    const auto since = real - g_origin.wall;
    return g_origin.wall +
        std::chrono::duration_cast<Wall::duration>(
               std::chrono::duration<double, Wall::period>(static_cast<double>(since.count()) * speed));
}

double WallSeconds() { return std::chrono::duration<double>(WallNow().time_since_epoch()).count(); }

std::chrono::nanoseconds RealWait(std::chrono::nanoseconds d)
{
    const double speed = Speed();
    if (speed == 1.0) return d;
    return std::chrono::nanoseconds(static_cast<long long>(std::ceil(static_cast<double>(d.count()) / speed)));
}

int Poll(pollfd* fds, nfds_t n, int timeout_ms)
{
    if (Speed() == 1.0 || timeout_ms < 0) return ::poll(fds, n, timeout_ms);
    const auto ns = RealWait(std::chrono::milliseconds(timeout_ms)).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    return ::ppoll(fds, n, &ts, nullptr);
}

}  // namespace host::clock
