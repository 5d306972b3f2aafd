// The simulated monitoring unit on the line: finds command frames in the received bytes, checks
// them as the unit does (version, address, checksums), answers each with the reply built from
// the site's state, and plays the scenario's events and the faults asked for. No I/O and no
// clock of its own: the caller hands in bytes and a clock, and gets back what to write and when.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/pmbus_frame.h"
#include "sim/faults.h"
#include "sim/plant.h"
#include "sim/replies.h"
#include "sim/scenario.h"
#include "sim/site.h"

namespace sim {

struct UnitOptions {
    std::uint32_t seed = 1;
    int response_delay_ms = 0;   // the unit's thinking time before it answers
    int late_ms = 3000;          // how late a "late" reply comes (past the host's usual 2 s timeout)
    int silence_ms = 10000;      // how long a silence drawn by rate lasts
    FaultPlan faults;            // played besides the scenario's
    int control_rtn = -1;        // return code of control replies; -1: the scenario's, else 0
};

// Bytes to write after `delay_ms` (counted from the command that asked for them).
struct Output {
    std::int64_t delay_ms = 0;
    std::string bytes;
};

struct UnitStats {
    std::uint64_t commands = 0;     // frames for this unit
    std::uint64_t replies = 0;      // replies sent (late ones included)
    std::uint64_t foreign = 0;      // frames for another address, ignored
    std::uint64_t bad_frames = 0;   // frames that did not decode
    std::array<std::uint64_t, kFaultCount> faults{};
};

class Unit {
public:
    using Clock = std::function<std::int64_t()>;  // milliseconds since the unit started
    using Logger = std::function<void(const std::string&)>;

    // Bytes of line noise the garbage fault puts before a reply.
    static constexpr std::size_t kGarbageMin = 4;
    static constexpr std::size_t kGarbageMax = 24;

    Unit(const SiteConfig& site, Scenario scenario, UnitOptions options, Clock clock);

    // Bytes from the line, in any pieces: the replies to the complete frames among them.
    std::vector<Output> feed(const std::uint8_t* data, std::size_t n);

    SiteState& state() { return state_; }
    const SiteState& state() const { return state_; }
    const UnitStats& stats() const { return stats_; }
    void set_logger(Logger logger) { logger_ = std::move(logger); }

private:
    void on_body(const char* body, std::size_t n, std::vector<Output>& out);
    // Plays what is due by now: scenario events, then the plant's movement.
    void catch_up(std::int64_t now_ms);
    void send(const Command& command, Reply reply, std::int64_t now_ms, std::vector<Output>& out);
    void log(std::int64_t now_ms, const std::string& line) const;

    SiteState state_;
    Scenario scenario_;
    UnitOptions options_;
    Clock clock_;
    Plant plant_;
    std::mt19937 fault_rng_;
    pmbus::StreamDecoder decoder_;
    pmbus::Frame frame_;
    std::size_t next_event_ = 0;
    std::int64_t silent_until_ms_ = -1;
    UnitStats stats_;
    Logger logger_;
};

}  // namespace sim
