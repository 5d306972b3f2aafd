#include "app/line/line_state.h"

#include "app/line/serial_port.h"

namespace powermon {

LineState::LineState(SerialPort& port, LoopSite& controller) : port_(port), controller_(controller) {}

void LineState::Lost(const std::string& why, double now)
{
    if (!up_) return;
    up_ = false;
    port_.Close();
    lost_at_ = now;
    next_try_ = now + kReopenSeconds;
    controller_.LineLost(port_.Path(), why);
}

bool LineState::Retry(double now)
{
    if (up_) return true;
    if (now < next_try_) return false;
    std::string error;
    if (!port_.Reopen(error)) {
        // Tried again every second, quietly: the loss was said, and the return will be.
        next_try_ = now + kReopenSeconds;
        return false;
    }
    up_ = true;
    controller_.LineBack(port_.Path(), now - lost_at_);
    return true;
}

double LineState::UntilRetry(double now) const { return up_ || now >= next_try_ ? 0 : next_try_ - now; }

void LineState::SayIfLostAtStop(double now) const
{
    if (!up_) controller_.LineLostAtStop(port_.Path(), now - lost_at_);
}

}  // namespace powermon
