// Telling the service manager how powermon is doing (systemd's Type=notify): READY once the
// store is open and polling starts, WATCHDOG pings from the serial loop while it turns, STATUS
// lines for `systemctl status`, STOPPING at a clean stop. Without NOTIFY_SOCKET, or in a build
// without libsystemd's header, every call does nothing; libsystemd is loaded only when
// NOTIFY_SOCKET is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace powermon {

class ServiceNotifier {
public:
    ServiceNotifier();

    void Ready(const std::string& status);
    void Status(const std::string& status);
    // Called from the serial loop on every pass: pings the watchdog at a third of its period.
    void Ping();
    // How often Ping must be called; kNoPings when there is no watchdog.
    std::chrono::milliseconds PingEvery() const;
    static constexpr std::chrono::milliseconds kNoPings = std::chrono::milliseconds::max();
    void Stopping();

private:
    void Send(const std::string& state);

    std::chrono::microseconds watchdog_{0};  // 0: no watchdog
    std::chrono::steady_clock::time_point last_ping_{};
};

}  // namespace powermon
