// The serial loop's wake-up for a master held back by its whole-second round gap.
#include <chrono>

#include <gtest/gtest.h>

#include "app/serial_loop.h"

namespace {

using namespace std::chrono;

struct SecondCase {
    const char* name;
    milliseconds into_second;  // where in its second the clock stands
    milliseconds expected;     // how long until the loop asks the master again
};

class NextSecond : public ::testing::TestWithParam<SecondCase> {};

TEST_P(NextSecond, WakesJustPastTheTurnNeverBeforeIt)
{
    const SecondCase& c = GetParam();
    const system_clock::time_point wall = system_clock::time_point(seconds(1766084000)) + c.into_second;
    const nanoseconds wait = powermon::until_past_next_second(wall);
    EXPECT_EQ(duration_cast<milliseconds>(wait), c.expected);
    // Whatever the wake-up lands on is already the next second.
    EXPECT_EQ(floor<seconds>(wall + wait), floor<seconds>(wall) + seconds(1));
}

// A wake-up a hair before the turn is the case that cost a whole second: it must still aim
// past the turn of the second it is about to enter, not past the one after.
INSTANTIATE_TEST_SUITE_P(Clock, NextSecond,
                         ::testing::Values(SecondCase{"at_the_turn", milliseconds(0), milliseconds(1002)},
                                           SecondCase{"mid_second", milliseconds(500), milliseconds(502)},
                                           SecondCase{"just_before_the_turn", milliseconds(999), milliseconds(3)}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
