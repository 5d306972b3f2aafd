// The serial loop's wake-ups: for a master held back by its whole-second round gap, and for a
// command from afar.
#include <chrono>

#include <poll.h>

#include <gtest/gtest.h>

#include "app/line/serial_loop.h"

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

// The loop sleeps through the gap between rounds in one wait; a command pushed from another
// thread ends that wait, and once taken leaves nothing to wake it again.
TEST(ControlInbox, APushWakesTheLoopUntilTheWakeIsCleared)
{
    powermon::ControlInbox inbox;
    ASSERT_GE(inbox.WakeFd(), 0);
    const auto readable = [&inbox] {
        pollfd p{inbox.WakeFd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    for (std::size_t i = 0; i < powermon::ControlInbox::kCapacity; ++i) EXPECT_TRUE(inbox.Push({}));
    EXPECT_TRUE(readable());
    inbox.ClearWake();
    EXPECT_FALSE(readable()) << "one clear takes every push so far";
    EXPECT_FALSE(inbox.Push({})) << "a full inbox takes nothing more";
    EXPECT_EQ(inbox.TakeAll().size(), powermon::ControlInbox::kCapacity);
    EXPECT_TRUE(inbox.Push({}));
    EXPECT_TRUE(readable());
}

}  // namespace
