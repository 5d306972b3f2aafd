#include "app/startup/service_notify.h"

#include <algorithm>

#if POWERMON_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace powermon {

namespace {

constexpr int kPingsPerPeriod = 3;

}  // namespace

ServiceNotifier::ServiceNotifier()
{
#if POWERMON_HAVE_SYSTEMD
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
#endif
}

void ServiceNotifier::Send([[maybe_unused]] const std::string& state)
{
#if POWERMON_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#endif
}

void ServiceNotifier::Ready(const std::string& status)
{
    Send("READY=1\nSTATUS=" + status);
    last_ping_ = std::chrono::steady_clock::now();
}

void ServiceNotifier::Status(const std::string& status) { Send("STATUS=" + status); }

void ServiceNotifier::Ping()
{
    if (watchdog_.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ping_ < watchdog_ / kPingsPerPeriod) return;
    last_ping_ = now;
    Send("WATCHDOG=1");
}

std::chrono::milliseconds ServiceNotifier::PingEvery() const
{
    if (watchdog_.count() == 0) return kNoPings;
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / kPingsPerPeriod));
}

void ServiceNotifier::Stopping() { Send("STOPPING=1"); }

}  // namespace powermon
