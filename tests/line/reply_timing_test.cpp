// The reply-timing predictor on its own: what a measured answer, a slow one, a run of slow ones
// and replies in when due make of the time the next reply is read; the bounded list of commands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/line/reply_timing.h"

namespace {

using namespace std::chrono_literals;
using powermon::ReplyTiming;
using powermon::ReplyTimings;
using Duration = ReplyTiming::Duration;

TEST(ReplyTiming, TheFirstAnswerIsTheUsualAndOneSlowAnswerIsSetAside)
{
    ReplyTiming t;
    t.Measured(20ms);
    EXPECT_TRUE(t.known);
    EXPECT_EQ(t.delay, Duration(20ms));
    EXPECT_EQ(t.usual, Duration(20ms));

    t.Measured(200ms);  // busy once
    EXPECT_TRUE(t.slow_once);
    EXPECT_EQ(t.delay, Duration(20ms)) << "one slow answer does not make the next reply wait";

    t.Measured(200ms);  // slow twice in a row: that is how it answers now
    EXPECT_FALSE(t.slow_once);
    EXPECT_EQ(t.delay, Duration(200ms));
    EXPECT_EQ(t.usual, Duration(20ms)) << "still expected back at its old speed";
}

TEST(ReplyTiming, ARunOfSlowAnswersBecomesTheUsual)
{
    ReplyTiming t;
    t.Measured(20ms);
    t.Measured(200ms);
    for (unsigned k = 1; k < ReplyTiming::kSlowAnswersBeforeUsual; ++k) t.Measured(200ms);
    EXPECT_EQ(t.usual, Duration(20ms));
    t.Measured(200ms);
    EXPECT_EQ(t.usual, Duration(200ms));
}

TEST(ReplyTiming, RepliesInWhenDueStartASearchForAQuickerUnit)
{
    ReplyTiming t;
    t.Measured(20ms);
    for (unsigned k = 1; k < ReplyTiming::kRepliesBeforeSearch; ++k) t.InWhenDue();
    EXPECT_EQ(t.delay, Duration(20ms)) << "the plan holds while replies are in when due";
    t.InWhenDue();
    EXPECT_EQ(t.delay, Duration(20ms) - Duration(ReplyTiming::kReplyEarlier));
    t.InWhenDue();
    EXPECT_EQ(t.delay, Duration(20ms) - Duration(ReplyTiming::kReplyEarlier) * 5) << "four times as much each time";
    t.Measured(19ms);  // not quite in: its coming shows the unit's time, and the search ends
    EXPECT_EQ(t.delay, Duration(19ms));
    EXPECT_EQ(t.earlier, Duration::zero());
}

TEST(ReplyTiming, APlanForASlowUnitIsTriedAtTheUsualTimeAgain)
{
    ReplyTiming t;
    t.Measured(20ms);
    t.Measured(200ms);
    t.Measured(200ms);
    t.InWhenDue();
    EXPECT_EQ(t.delay, Duration(20ms));
}

TEST(ReplyTimings, KeepABoundedListAndReplaceTheOldestCommand)
{
    ReplyTimings list;
    EXPECT_EQ(list.Find("a"), nullptr);
    list.Add("a").Measured(10ms);
    ASSERT_NE(list.Find("a"), nullptr);
    EXPECT_EQ(list.Find("a")->delay, Duration(10ms));
    for (std::size_t k = 1; k < ReplyTimings::kRememberedCommands; ++k) list.Add("c" + std::to_string(k));
    EXPECT_NE(list.Find("a"), nullptr) << "room for all of them";
    list.Add("new");
    EXPECT_EQ(list.Find("a"), nullptr) << "the oldest place is taken";
    ASSERT_NE(list.Find("new"), nullptr);
    EXPECT_FALSE(list.Find("new")->known);
}

}  // namespace
