// The serial loop's wake-ups for a command from afar.

#include <poll.h>

#include <gtest/gtest.h>

#include "app/line/serial_loop.h"

namespace {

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
