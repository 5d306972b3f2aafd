// Faults the simulated unit plays on purpose, each by name; the same names are used in the
// program's options, in scenario files and in the tests.
//
//   chksum           the reply's CHKSUM is wrong
//   lchksum          the reply's LCHKSUM nibble is wrong (CHKSUM made to match the bad length)
//   drop             no reply to this command
//   late             the reply comes late (after the host has given up on it)
//   garbage          bytes of line noise before the reply
//   foreign_address  the reply carries another unit's address
//   silence          the unit is away: nothing is answered for a while
//   wrong_count      the reply's unit or module count is one more than configured
//   wrong_group      the reply carries another command group
//   flag_clear       the reply's data flag says nothing changed, whatever did (a unit that
//                    never reports changes)
//
// A fault is played by rate (the chance for each reply), within a time window (seconds since
// the unit started), or both (the rate applies within the window).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class Fault { Chksum, Lchksum, Drop, Late, Garbage, ForeignAddress, Silence, WrongCount, WrongGroup, FlagClear };
constexpr std::size_t kFaultCount = 10;

const char* fault_name(Fault f);
std::optional<Fault> fault_from_name(const std::string& name);
// "chksum, lchksum, ..." for messages.
std::string fault_names();

struct FaultRule {
    Fault fault = Fault::Drop;
    double rate = 1.0;               // 0 to 1
    std::optional<double> from_s;    // window start, seconds since the unit started
    std::optional<double> to_s;      // window end (excluded)
};

// Reads "NAME", "NAME=RATE", "NAME@FROM-TO" or "NAME=RATE@FROM-TO" (times in seconds). Throws
// std::runtime_error with one line naming the problem.
FaultRule parse_fault_rule(const std::string& text);

using FaultSet = std::bitset<kFaultCount>;

inline bool has(const FaultSet& s, Fault f) { return s.test(static_cast<std::size_t>(f)); }
inline void set(FaultSet& s, Fault f) { s.set(static_cast<std::size_t>(f)); }

class FaultPlan {
public:
    void add(const FaultRule& rule) { rules_.push_back(rule); }
    bool empty() const { return rules_.empty(); }
    const std::vector<FaultRule>& rules() const { return rules_; }

    struct Draw {
        FaultSet faults;
        // A silence drawn by rate outside any window: the unit goes away for a while.
        bool silence_by_rate = false;
    };
    // The faults this reply suffers, at `now_s` seconds since the unit started.
    Draw draw(double now_s, std::mt19937& rng) const;

private:
    std::vector<FaultRule> rules_;
};

}  // namespace sim
