// The state of the line to the unit, decided in one place: up, or lost and reopened every
// second. A line is lost when the terminal hangs up, a read fails (EIO: a USB adapter pulled
// out, the other side of a pseudo-terminal closed), a port that said it was readable gives 0
// bytes, or a write fails. Losing it closes the port and is said once; while it is gone
// nothing is polled and the process sleeps between attempts; its return is said once too.
#pragma once

#include <string>

#include "app/line/loop_site.h"

namespace powermon {

class SerialPort;

class LineState {
public:
    static constexpr double kReopenSeconds = 1.0;

    LineState(SerialPort& port, LoopSite& controller);

    bool Up() const { return up_; }
    // The line is gone: the port is closed and the loss said (once, however often it is called).
    void Lost(const std::string& why, double now);
    // While the line is gone: reopens the port once a second has passed since the last try;
    // true when it is back.
    bool Retry(double now);
    // Seconds until the next try, at least 0.
    double UntilRetry(double now) const;
    // When polling stops: a line still gone is said, with how long it has been gone.
    void SayIfLostAtStop(double now) const;

private:
    SerialPort& port_;
    LoopSite& controller_;
    bool up_ = true;
    double lost_at_ = 0;
    double next_try_ = 0;
};

}  // namespace powermon
