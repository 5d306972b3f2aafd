#include "host/clock.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>

#include "host/ttime.h"

namespace {

using namespace std::chrono;
namespace clk = host::clock;

// Each test leaves the clock at the real speed, as a normal run has it.
struct ClockSpeed : ::testing::Test {
    void TearDown() override { ASSERT_TRUE(clk::SetSpeed(1)); }
};

TEST_F(ClockSpeed, AtOneItIsTheSystemClock)
{
    ASSERT_TRUE(clk::SetSpeed(1));
    EXPECT_LT(abs(clk::SteadyNow() - steady_clock::now()), milliseconds(50));
    EXPECT_LT(abs(clk::WallNow() - system_clock::now()), milliseconds(50));
    EXPECT_EQ(clk::RealWait(seconds(2)), seconds(2));
    const auto local = boost::posix_time::second_clock::local_time();
    EXPECT_LE(abs((host::local_now() - local).total_seconds()), 1);
}

TEST_F(ClockSpeed, FasterEveryReadingAndEveryWait)
{
    ASSERT_TRUE(clk::SetSpeed(1000));
    const auto steady0 = clk::SteadyNow();
    const auto wall0 = clk::WallNow();
    const auto local0 = host::local_seconds_now();
    std::this_thread::sleep_for(milliseconds(20));
    // 20 ms of real time is 20 s here, on every reading of the clock.
    EXPECT_GE(clk::SteadyNow() - steady0, seconds(20));
    EXPECT_GE(clk::WallNow() - wall0, seconds(20));
    EXPECT_GE(host::local_seconds_now() - local0, 19);
    EXPECT_EQ(clk::RealWait(seconds(1)), milliseconds(1));
    // A poll that times out after 5 s of this clock returns after 5 ms.
    const auto before = steady_clock::now();
    EXPECT_EQ(clk::Poll(nullptr, 0, 5000), 0);
    EXPECT_LT(steady_clock::now() - before, milliseconds(500));
    EXPECT_GE(clk::SteadyNow() - steady0, seconds(25));
}

TEST_F(ClockSpeed, NeverSlowerThanReal)
{
    for (const double bad : {0.5, 0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(clk::SetSpeed(bad));
        EXPECT_EQ(clk::Speed(), 1.0);
    }
}

// A time kept in whole seconds (a master's last update) moves on at the turn of a second.
struct SecondCase {
    const char* name;
    milliseconds into_second;  // where in its second the clock stands
    milliseconds expected;  // how long until just past the turn
};

class NextSecond : public ::testing::TestWithParam<SecondCase> {};

TEST_P(NextSecond, WakesJustPastTheTurnNeverBeforeIt)
{
    const SecondCase& c = GetParam();
    const system_clock::time_point wall = system_clock::time_point(seconds(1766084000)) + c.into_second;
    const nanoseconds wait = host::until_past_next_second(wall);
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
