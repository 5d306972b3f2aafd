#include "app/startup/service_notify.h"

#include <algorithm>

#if POWERMON_HAVE_SYSTEMD
#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#endif

namespace powermon {

namespace {

constexpr int kPingsPerPeriod = 3;

#if POWERMON_HAVE_SYSTEMD
// libsystemd's two calls, or none. The library is loaded only when a service manager listens
// (NOTIFY_SOCKET is set): it brings libgcrypt, three compressors and libcap with it, about 1 MiB
// resident, of no use to powermon started any other way.
struct Systemd {
    decltype(&sd_notify) notify = nullptr;
    decltype(&sd_watchdog_enabled) watchdog_enabled = nullptr;
};

template <typename Fn>
Fn symbol(void* lib, const char* name)
{
    void* sym = dlsym(lib, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof sym, "function and object pointers differ in size");
    std::memcpy(&fn, &sym, sizeof sym);
    return fn;
}

const Systemd& systemd()
{
    static const Systemd loaded = [] {
        Systemd s;
        if (std::getenv("NOTIFY_SOCKET") == nullptr) return s;
        // Never closed: it serves until the program ends.
        void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return s;
        s.notify = symbol<decltype(&sd_notify)>(lib, "sd_notify");
        s.watchdog_enabled = symbol<decltype(&sd_watchdog_enabled)>(lib, "sd_watchdog_enabled");
        return s;
    }();
    return loaded;
}
#endif

}  // namespace

ServiceNotifier::ServiceNotifier()
{
#if POWERMON_HAVE_SYSTEMD
    std::uint64_t usec = 0;
    const Systemd& sd = systemd();
    if (sd.watchdog_enabled != nullptr && sd.watchdog_enabled(0, &usec) > 0)
        watchdog_ = std::chrono::microseconds(usec);
#endif
}

void ServiceNotifier::Send([[maybe_unused]] const std::string& state)
{
#if POWERMON_HAVE_SYSTEMD
    const Systemd& sd = systemd();
    if (sd.notify != nullptr) sd.notify(0, state.c_str());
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
