// The serial loop: reads the port and hands the bytes to the protocol engine, gives the engine
// its tick (RefreshStatus and the engine's timeouts), issues the control commands between
// rounds, and stops after the rounds or seconds asked for, or when told to. A lost line is
// reopened every second; the engine's timeouts keep the polling alive meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"

class PMBusProtocol;
class ZRVSPDevice;

namespace powermon {

class EventWriter;
class PowermonController;
class SerialPort;

constexpr int kTickMs = 50;

struct LoopLimits {
    long rounds = 0;     // 0: no limit
    double seconds = 0;  // 0: no limit
    std::vector<ControlRequest> controls;
};

class SerialLoop {
public:
    SerialLoop(ZRVSPDevice& master, PMBusProtocol& engine, SerialPort& port, PowermonController& controller,
               EventWriter& events, LoopLimits limits, const std::atomic<bool>& stop);

    // Runs until a limit is reached or `stop` is set.
    void Run();

private:
    void OnSequenceEnd(int state, bool round);
    void IssueControl();
    void ReportControl();
    void ReadPort();
    void LineLost(const std::string& why);
    bool Done() const;

    ZRVSPDevice& master_;
    PMBusProtocol& engine_;
    SerialPort& port_;
    PowermonController& controller_;
    EventWriter& events_;
    LoopLimits limits_;
    const std::atomic<bool>& stop_;

    unsigned long rounds_ = 0;
    std::size_t next_control_ = 0;
    bool control_in_flight_ = false;
    bool control_ended_ = false;
    int control_code_ = 0;
    double next_reopen_ = 0;
};

}  // namespace powermon
