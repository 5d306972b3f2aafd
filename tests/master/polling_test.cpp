// The polling cycle: which command each state sends, with which data, and when the master holds
// back.
#include <gtest/gtest.h>

#include "master_fixture.h"

namespace {

std::vector<unsigned char> model_info(const std::string& name)
{
    // The resize pads a short name with spaces to kModelFieldSize, and would cut a longer one to
    // that length.
    std::string field = name;
    field.resize(KAVEX::kModelFieldSize, ' ');
    return std::vector<unsigned char>(field.begin(), field.end());
}

// A master past its model check, idle (no reply awaited), its last update long ago.
struct Polling : ::testing::Test, MasterFixture {
    // The default site has one AC and one DC child, so the AC and DC states have a child to ask
    // for. A derived fixture passes its own site.
    explicit Polling(const std::string& site = R"({"data_id":100,"acSetting":[{"data_id":101}],
        "dcSetting":[{"data_id":102}],"rcSetting":{}})")
        : MasterFixture(site)
    {
    }
    // The version travels in the reply frames and the master takes it from there, so a test picks
    // the protocol version by this argument.
    void PassModelCheck(unsigned char version = 0x21)
    {
        // Sends the model query, so that the frame built below arrives as an awaited reply.
        master->Tick();
        std::vector<unsigned char> info = model_info("KAVEX");
        std::string f = pmbus::encode(version, 0x01, 0x40, 0x00, info.data(), info.size());
        master->process(reinterpret_cast<unsigned char*>(f.data()), static_cast<unsigned>(f.size()));
        // A reply of a foreign group ends the sequence the model check started.
        f = pmbus::encode(version, 0x01, 0x41, 0x00, nullptr, 0);
        master->process(reinterpret_cast<unsigned char*>(f.data()), static_cast<unsigned>(f.size()));
        ASSERT_FALSE(master->ModelCheckPending());
        ASSERT_FALSE(master->IsProcessing());
        master->SetLastUpdate(host::local_seconds_now() - 10);
        // Drops the commands of the model check, so that a test sees just what it caused itself.
        sent.clear();
    }
};

TEST_F(Polling, FirstCommandIsTheModelQueryEvenRightAfterAnUpdate)
{
    // One second is inside the round gap that holds back an ordinary round, yet the model query
    // still goes out.
    master->SetLastUpdate(host::local_seconds_now() - 1);
    EXPECT_EQ(master->Tick(), 1);
    EXPECT_EQ(Last(), "40/51");
    EXPECT_EQ(master->CommandState(), cmd_state::kModel);
}

TEST_F(Polling, EachStateSendsItsCommand)
{
    PassModelCheck();
    struct Case {
        int state;
        const char* command;  // "none": nothing is sent, the call still answers 1
    };
    const Case cases[] = {
        {0, "40/41 FF"}, {1, "40/43 FF"}, {2, "40/44 FF"}, {3, "none"},      {4, "41/41"},
        {5, "41/43"},    {6, "41/44"},    {7, "42/41 FF"}, {8, "42/44 FF"}, {9, "none"},
        {14, "none"},    {15, "none"},    {16, "none"},    {17, "none"},    {100, "none"},
        {12, "none"},
    };
    for (const auto& c : cases) {
        master->SetCommandState(c.state);
        // Without this, a state that sends nothing would show the command of the case before it
        // instead of "none".
        sent.clear();
        EXPECT_EQ(master->RefreshStatus(), 1) << c.state;
        EXPECT_EQ(Last(), c.command) << c.state;
        // Release the line for the next case as a reply would.
        Reply(0x41, {}, 0x04);
        master->SetLastUpdate(host::local_seconds_now() - 10);
    }
}

TEST_F(Polling, DcCommandsCarryTheGroupByteOnlyForVersion21)
{
    PassModelCheck(0x20);
    EXPECT_EQ(master->ProtocolVersion(), 0x20);
    master->SetCommandState(cmd_state::kDcAnalog);
    master->RefreshStatus();
    // The same state sends "42/41 FF" under version 0x21.
    EXPECT_EQ(Last(), "42/41");
    Reply(0x41, {}, 0x04);
    master->SetLastUpdate(host::local_seconds_now() - 10);
    master->SetCommandState(cmd_state::kDcAlarm);
    master->RefreshStatus();
    EXPECT_EQ(Last(), "42/44");
}

TEST_F(Polling, RoundGapHoldsTheMasterBack)
{
    PassModelCheck();
    master->SetLastUpdate(host::local_seconds_now() - 1);
    EXPECT_EQ(master->Tick(), 0);
    EXPECT_TRUE(sent.empty());
    // One second is held and three pass, so the test places the gap between them without landing
    // on its exact edge.
    master->SetLastUpdate(host::local_seconds_now() - 3);
    EXPECT_EQ(master->Tick(), 1);
    EXPECT_EQ(Last(), "40/41 FF");
}

TEST_F(Polling, ClockSetBackDoesNotSilenceTheLine)
{
    PassModelCheck();
    // The elapsed time is now -3600 seconds. Compared plainly with the gap it would hold the
    // master back for an hour.
    master->SetLastUpdate(host::local_seconds_now() + 3600);
    EXPECT_EQ(master->Tick(), 1);
    EXPECT_EQ(Last(), "40/41 FF");
}

TEST_F(Polling, NothingIsSentWhileAReplyIsAwaited)
{
    PassModelCheck();
    master->Tick();
    // The first command stays unanswered on purpose; only the record of it is cleared.
    sent.clear();
    EXPECT_EQ(master->Tick(), 0);
    EXPECT_TRUE(sent.empty());
}

// Reads `f` within one second of the clock, so the whole-second gap stands still meanwhile.
template <typename F>
auto WithinOneSecond(F f)
{
    for (;;) {
        const std::int64_t at = host::local_seconds_now();
        auto r = f();
        if (host::local_seconds_now() == at) return r;
    }
}

// The loop sleeps until the master wants the line: just past the turn of the second that ends
// its gap between rounds, the reply's deadline while one is awaited, or now.
TEST_F(Polling, SaysWhenItNextWantsTheLine)
{
    PassModelCheck();
    EXPECT_EQ(master->MsToNextSend(), 0);
    master->Tick();
    EXPECT_EQ(master->MsToNextSend(), master->MsToReplyDeadline());
    EXPECT_GT(master->MsToNextSend(), 0);
    Reply(0x41, {}, 0x04);  // refused: the sequence ends, the gap begins
    ASSERT_FALSE(master->IsProcessing());
    struct Case {
        std::int64_t since;  // seconds since the last update
        std::int64_t min_ms, max_ms;
    };
    const Case cases[] = {{0, 1002, 2002}, {1, 2, 1002}, {2, 0, 0}, {-5, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        const auto [wait, declined] = WithinOneSecond([&] {
            master->SetLastUpdate(host::local_seconds_now() - c.since);
            const std::int64_t ms = master->MsToNextSend();
            sent.clear();
            const bool held = master->RefreshStatus() == 0;
            if (!held) Reply(0x41, {}, 0x04);
            return std::make_pair(ms, held);
        });
        EXPECT_GE(wait, c.min_ms);
        EXPECT_LE(wait, c.max_ms);
        EXPECT_EQ(declined, wait > 0) << "held back exactly while it says it will send later";
    }
}

// A control code of the master writes its command; anything else writes none, and says so by
// telling the loop nothing.
TEST_F(Polling, AControlRequestTellsWhetherACommandWentOut)
{
    struct Heard : PMBusProtocol::LineListener {
        int written = 0;
        void CommandWritten(unsigned char, unsigned char) override { ++written; }
        void SequenceEnded(int, bool) override {}
    };
    struct Case {
        int code;
        bool with_byte;
        int written;
    };
    const Case cases[] = {{100, false, 1}, {106, true, 1}, {106, false, 0}, {1, false, 0}, {0, true, 0}};
    PassModelCheck();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Heard heard;
        master->SetLineListener(&heard);
        const unsigned char in = 7;
        int out = 0;
        int out_len = 0;
        master->DeviceIoControl(c.code, c.with_byte ? &in : nullptr, c.with_byte ? 1 : 0, &out, sizeof out, out_len);
        EXPECT_EQ(heard.written, c.written);
        master->SetLineListener(nullptr);
        if (master->IsProcessing()) Reply(0x43, {}, 0x00);
    }
}

struct PollingWithoutAc : Polling {
    PollingWithoutAc() : Polling(R"({"data_id":100,"dcSetting":[{"data_id":102}],"rcSetting":{}})") {}
};

TEST_F(PollingWithoutAc, RoundStartsWithTheRectifiers)
{
    PassModelCheck();
    // A single tick passes over the AC states and sends the first rectifier command, with no empty
    // tick between.
    EXPECT_EQ(master->Tick(), 1);
    EXPECT_EQ(Last(), "41/41");
    EXPECT_EQ(master->CommandState(), cmd_state::kRcAnalog);
}

}  // namespace
