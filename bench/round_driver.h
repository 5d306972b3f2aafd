// A KAVEX master on a line that is not there: its commands are read back as they are written,
// and each is answered at once with the unit's prepared reply frame, fed through the protocol
// engine like bytes from the port. Its controller does nothing but count, and runs check tasks
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/sites.h"
#include "host/ZRVController.h"
#include "master/KAVEX.h"

namespace bench {

class CountingController : public ZRVController {
public:
    void CheckThresholdBool(const rule_value&) override { ++rules; }
    void CheckThresholdWork(std::function<void()> task) override
    {
        ++tasks;
        if (task) task();
    }
    void OnSequenceEnd(int, bool round) override
    {
        ++sequences;
        if (round) ++rounds;
    }

    std::uint64_t rules = 0;
    std::uint64_t tasks = 0;
    std::uint64_t sequences = 0;
    std::uint64_t rounds = 0;
};

// Allocations of one reply's handling, by the command it answered.
struct StepAllocations {
    std::uint8_t group = 0;
    std::uint8_t type = 0;
    std::uint64_t allocations = 0;
};

class RoundDriver {
public:
    // Builds and configures the master, answers its model query and runs `warm_up` rounds, so
    // that the rounds measured afterwards are steady-state rounds.
    RoundDriver(const BenchSite& site, Changes changes, int warm_up = 3);

    // One round: the tick that starts it, then every reply until the sequence ends. Throws
    // std::logic_error when the round does not complete as a round.
    void RunRound();
    // The same, recording what the handling of each reply allocated (the tick counts with the
    // first reply).
    std::vector<StepAllocations> RunRoundByStep();

    // Bytes of the last round on the line, commands and replies.
    std::size_t RoundBytes() const { return round_tx_bytes_ + round_rx_bytes_; }
    std::size_t RoundCommands() const { return round_commands_; }
    KAVEX& Master() { return *master_; }
    CountingController& Controller() { return *controller_; }

private:
    template <typename OnReply>
    void Round(OnReply&& on_reply);
    // Not const: the engine takes the frame's bytes as the port's read buffer.
    ReplyFrame& Reply(std::uint8_t group, std::uint8_t type);

    std::shared_ptr<CountingController> controller_ = std::make_shared<CountingController>();
    std::shared_ptr<KAVEX> master_ = std::make_shared<KAVEX>();
    std::vector<ReplyFrame> replies_;
    std::uint8_t last_group_ = 0;
    std::uint8_t last_type_ = 0;
    std::size_t written_ = 0;  // commands written, ever
    std::size_t tx_bytes_ = 0;
    std::size_t round_tx_bytes_ = 0;
    std::size_t round_rx_bytes_ = 0;
    std::size_t round_commands_ = 0;
};

}  // namespace bench
