// The protocol engine between the line and the master: what goes out, what is handed on, what
// is dropped, and how the line keeps moving when replies do not come.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/PMBusProtocol.h"
#include "host/pmbus_frame.h"
#include "json_fixture.h"
#include "recording_controller.h"

namespace {

// A master that records the callbacks and can be told what to answer and what to send.
struct TestMaster : PMBusProtocol {
    int payloads = 0;
    int errors = 0;
    int answer = 1;
    bool completes_round = false;  // the reply ends a round: the master ran every completion
    bool send_on_refresh = true;
    // Sent from process_payload, as a master sends the next step of its round.
    bool next_on_reply = false;
    unsigned char refresh_group = 0x40, refresh_type = 0x51;
    std::vector<unsigned char> seen;

    bool LoadFromCache(const unsigned char*, int) override { return true; }
    int process_payload() override
    {
        ++payloads;
        seen = recv_;
        if (completes_round) RoundCompleted();
        if (next_on_reply) write_pmbus_cmd(0x41, 0x41);
        return answer;
    }
    int process_error() override
    {
        ++errors;
        seen = recv_;
        return answer;
    }
    int RefreshStatus() override
    {
        if (ZRVSPDevice::RefreshStatus() == 0) return 0;
        if (send_on_refresh) write_pmbus_cmd(refresh_group, refresh_type);
        return 1;
    }
};

struct EngineTest : ::testing::Test {
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<TestMaster> m = std::make_shared<TestMaster>();
    std::vector<std::string> written;
    // Time stands still until a test adds to it, so timeouts can be hit to the exact millisecond.
    std::int64_t now_ms = 1000;

    void SetUp() override
    {
        // An empty object leaves the defaults in force: version 0x21, address 1, timeout 2000 ms.
        Json::Value setting(Json::objectValue);
        m->Init(ctrl, 7, setting);
        ASSERT_TRUE(m->InitSetting(setting));
        m->SetWriter([this](const unsigned char* d, unsigned n) {
            written.emplace_back(reinterpret_cast<const char*>(d), n);
            // Returning n reports the whole frame as written, and each write becomes one entry in
            // written.
            return static_cast<int>(n);
        });
        m->SetClock([this] { return now_ms; });
    }
    void Feed(const std::string& bytes)
    {
        std::string copy = bytes;
        m->process(reinterpret_cast<unsigned char*>(copy.data()), static_cast<unsigned>(copy.size()));
    }
};

const std::string kAcAnalogReply =
    "~21014000C04011010100005C4300005D4300805B430000484200000020410000284100003041F108\r";

TEST_F(EngineTest, CommandGoesOutFramedWithVersionAndAddress)
{
    EXPECT_EQ(m->Tick(), 1);
    ASSERT_EQ(written.size(), 1U);
    // The characters 210140510000 add up to 0x24E, and 0x10000 - 0x24E = 0xFDB2 is the checksum at
    // the end.
    EXPECT_EQ(written[0], "~210140510000FDB2\r");
    ASSERT_EQ(ctrl->tx.size(), 1U);
    EXPECT_EQ(ctrl->tx[0].group, 0x40);
    EXPECT_EQ(ctrl->tx[0].type, 0x51);
    EXPECT_TRUE(m->IsProcessing());
    // No second command while the reply is awaited.
    EXPECT_EQ(m->Tick(), 0);
    EXPECT_EQ(written.size(), 1U);
}

TEST_F(EngineTest, ValidReplyFillsTheReceivedReplyBuffer)
{
    m->Tick();
    Feed(kAcAnalogReply);
    ASSERT_EQ(m->payloads, 1);
    const auto& r = m->seen;
    // Six head bytes, then INFO. LENGTH is C040, so LENID is 0x40 = 64 hex characters, which make
    // 32 bytes.
    ASSERT_EQ(r.size(), 6U + 32U);
    EXPECT_EQ(r[0], 0x21);
    EXPECT_EQ(r[1], 0x01);
    EXPECT_EQ(r[2], 0x40);
    EXPECT_EQ(r[3], 0x00);
    // The length is stored low byte first and counts hex characters, not bytes; the LCHKSUM digit
    // C is not part of it.
    EXPECT_EQ(r[4] | (r[5] << 8), 64);
    EXPECT_EQ(r[6], 0x11);
    EXPECT_EQ(r[7], 0x01);
    EXPECT_FALSE(m->IsProcessing());
}

TEST_F(EngineTest, NonZeroReturnCodeGoesToProcessError)
{
    m->Tick();
    // In a reply the fourth byte is the return code, here 04. The reply carries CID1 43 although
    // the command went out with 40, and it is still handed on.
    Feed("~210143040000FDB1\r");
    EXPECT_EQ(m->payloads, 0);
    EXPECT_EQ(m->errors, 1);
    EXPECT_EQ(m->seen[3], 0x04);
}

TEST_F(EngineTest, VersionByteFollowsTheLastValidReply)
{
    EXPECT_EQ(m->ProtocolVersion(), 0x21);
    m->Tick();
    // The reply's version 0x20 differs from the configured 0x21. It is accepted and becomes the
    // version in use.
    Feed(pmbus::encode(0x20, 0x01, 0x42, 0x00, nullptr, 0));
    EXPECT_EQ(m->payloads, 1);
    EXPECT_EQ(m->ProtocolVersion(), 0x20);
}

TEST_F(EngineTest, DroppedFramesAreCountedAndNeverHandedOn)
{
    struct Case {
        const char* bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"~210140510000FDB3\r", "chksum"},
        {"~21014041F002FFFD10\r", "lchksum"},
        {"~21014041E002FGFD10\r", "hex"},
        {"~21014041E004FFFD10\r", "length"},
        {nullptr, "address"},
    };
    for (const auto& c : cases) {
        m->Tick();
        // The null entry stands for a frame that is valid in itself but comes from address 2,
        // while this master talks to address 1. It counts as a frame error like the damaged ones.
        Feed(c.bytes != nullptr ? std::string(c.bytes) : pmbus::encode(0x21, 0x02, 0x40, 0x00, nullptr, 0));
        ASSERT_FALSE(ctrl->frame_errors.empty()) << c.bytes;
        EXPECT_EQ(ctrl->frame_errors.back(), c.reason);
    }
    EXPECT_EQ(m->payloads + m->errors, 0);
    EXPECT_EQ(m->GetStats().frame_errors, 5U);
}

TEST_F(EngineTest, EchoOfTheCommandIsSkipped)
{
    m->Tick();
    // Taken as a reply, the command's CID2 51 would be a non-zero return code. The echo must also
    // leave the wait open, or the real reply fed next would count as unsolicited.
    Feed(written[0]);
    EXPECT_EQ(m->payloads, 0);
    EXPECT_TRUE(ctrl->frame_errors.empty());
    EXPECT_EQ(m->GetStats().echoes, 1U);
    Feed(kAcAnalogReply);
    EXPECT_EQ(m->payloads, 1);
}

TEST_F(EngineTest, ReplyNobodyAskedForIsNotHandedOn)
{
    // No Tick came before, so no command is waiting for this reply.
    Feed(kAcAnalogReply);
    EXPECT_EQ(m->payloads, 0);
    EXPECT_EQ(m->GetStats().unsolicited, 1U);
}

TEST_F(EngineTest, SeveralFramesInOneReadAreEachHandled)
{
    m->Tick();
    // The valid reply ends the wait, yet the broken frame behind it in the same read is still
    // checked and reported.
    Feed("junk" + kAcAnalogReply + "~210140510000FDB3\r");
    EXPECT_EQ(m->payloads, 1);
    EXPECT_EQ(ctrl->frame_errors, std::vector<std::string>{"chksum"});
}

TEST_F(EngineTest, CallbackZeroEndsTheSequence)
{
    m->Tick();
    // Set after Tick so that the reported end can be told from the reset: the end carries the old
    // state 5, while CommandState() is already 0.
    m->SetCommandState(5);
    m->answer = 0;
    m->SetLastUpdate(0);
    Feed(kAcAnalogReply);
    EXPECT_EQ(m->CommandState(), 0);
    EXPECT_GT(m->LastUpdate(), 0);
    EXPECT_FALSE(m->IsDataReady());
    ASSERT_EQ(ctrl->sequence_ends.size(), 1U);
    EXPECT_EQ(ctrl->sequence_ends[0], std::make_pair(5, false));
}

// A sequence completes a round only when the master says it ran the round's completion, not
// because of the state it ended in: a refused last reply must not make stale data look fresh.
TEST_F(EngineTest, OnlyASequenceWhoseRoundCompletedCountsAsARound)
{
    struct Case {
        int state;
        bool completes;
    };
    // State 17 appears with both outcomes, so a rule based on the state alone would fail one of
    // the two cases.
    const Case cases[] = {{17, false}, {4, false}, {17, true}, {9, true}};
    unsigned rounds = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        m->SetDataReady(false);
        m->Tick();
        m->SetCommandState(c.state);
        m->answer = 0;
        m->completes_round = c.completes;
        Feed(kAcAnalogReply);
        rounds += c.completes ? 1 : 0;
        EXPECT_EQ(m->IsDataReady(), c.completes);
        EXPECT_EQ(ctrl->sequence_ends.back(), std::make_pair(c.state, c.completes));
        EXPECT_EQ(m->GetStats().rounds, rounds);
    }
    // The mark does not outlive its sequence.
    m->completes_round = false;
    // The case before this completed its round. The answer is still 0, so this reply ends a new
    // sequence, which must report false.
    m->Tick();
    Feed(kAcAnalogReply);
    EXPECT_EQ(ctrl->sequence_ends.back().second, false);
}

TEST_F(EngineTest, LateReplyStallsAndGivesTheTurnBack)
{
    m->Tick();
    // The command went out at 1000. At 2999 the engine still waits; at 3000, exactly the timeout,
    // it stalls, and the same Tick sends again.
    now_ms += m->TimeoutMs() - 1;
    EXPECT_EQ(m->Tick(), 0);
    EXPECT_TRUE(ctrl->stalls.empty());
    now_ms += 1;
    EXPECT_EQ(m->Tick(), 1);  // the turn is back and the master sent again
    EXPECT_EQ(ctrl->stalls.size(), 1U);
    EXPECT_EQ(written.size(), 2U);
    EXPECT_TRUE(ctrl->sequence_ends.empty());
}

TEST_F(EngineTest, ThreeTimeoutsInARowEndTheSequence)
{
    m->SetCommandState(4);
    m->Tick();
    // Each pass lets one command expire. The state stays 4 through the first two stalls, and the
    // third ends the sequence.
    for (int i = 0; i < 3; ++i) {
        now_ms += m->TimeoutMs();
        m->Tick();
    }
    EXPECT_EQ(ctrl->stalls.size(), 3U);
    ASSERT_EQ(ctrl->sequence_ends.size(), 1U);
    EXPECT_EQ(ctrl->sequence_ends[0].first, 4);
    EXPECT_EQ(m->CommandState(), 0);
}

TEST_F(EngineTest, AReplyBetweenTimeoutsResetsTheCount)
{
    m->Tick();
    for (int i = 0; i < 2; ++i) {
        now_ms += m->TimeoutMs();
        m->Tick();
    }
    Feed(kAcAnalogReply);
    // The reply closed the wait, so here Tick comes first to send a command that can expire. The
    // Tick after the loop collects the fourth stall: two before the reply and two after it, never
    // three in a row.
    for (int i = 0; i < 2; ++i) {
        m->Tick();
        now_ms += m->TimeoutMs();
    }
    m->Tick();
    EXPECT_EQ(ctrl->stalls.size(), 4U);
    EXPECT_TRUE(ctrl->sequence_ends.empty());
}

TEST_F(EngineTest, GrantedTurnWithNothingSentEndsTheSequence)
{
    m->send_on_refresh = false;
    m->SetCommandState(9);
    // No reply can arrive for a command that was not sent, so the engine ends the sequence at once
    // instead of waiting for a timeout.
    EXPECT_EQ(m->Tick(), 1);
    EXPECT_EQ(m->CommandState(), 0);
    ASSERT_EQ(ctrl->sequence_ends.size(), 1U);
    EXPECT_EQ(ctrl->sequence_ends[0].first, 9);
}

// What the loop that drives the line hears, as the engine decides it.
struct HeardOnTheLine : PMBusProtocol::LineListener {
    std::vector<std::pair<int, int>> written;  // group, type
    std::vector<std::pair<int, bool>> ended;  // state, round
    void CommandWritten(unsigned char group, unsigned char type) override { written.emplace_back(group, type); }
    void SequenceEnded(int state, bool round) override { ended.emplace_back(state, round); }
};

TEST_F(EngineTest, TellsTheLoopOfEachCommandWrittenAndEachSequenceEnded)
{
    HeardOnTheLine heard;
    m->SetLineListener(&heard);
    EXPECT_EQ(m->MsToNextSend(), 0) << "idle: a turn given now is taken";
    m->Tick();
    ASSERT_EQ(heard.written.size(), 1U);
    EXPECT_EQ(heard.written[0], std::make_pair(0x40, 0x51));
    now_ms += 500;
    EXPECT_EQ(m->MsToNextSend(), m->TimeoutMs() - 500) << "the reply's deadline";
    m->SetCommandState(9);
    m->answer = 0;
    m->completes_round = true;
    Feed(kAcAnalogReply);
    ASSERT_EQ(heard.ended.size(), 1U);
    EXPECT_EQ(heard.ended[0], std::make_pair(9, true));
    EXPECT_EQ(m->MsToNextSend(), 0);
    // A granted turn in which nothing was written ends a sequence and writes nothing.
    m->send_on_refresh = false;
    m->SetCommandState(4);
    m->Tick();
    EXPECT_EQ(heard.written.size(), 1U);
    ASSERT_EQ(heard.ended.size(), 2U);
    EXPECT_EQ(heard.ended[1], std::make_pair(4, false));
    // Taken away, nothing more is told.
    m->SetLineListener(nullptr);
    m->send_on_refresh = true;
    m->Tick();
    EXPECT_EQ(heard.written.size(), 1U);
}

// --- A noisy line ---------------------------------------------------------------------------

const std::string kModelReply = pmbus::encode(0x21, 0x01, 0x40, 0x00, nullptr, 0);
const std::string kSpoiledReply = "~210140000000FDB2\r";  // the model reply with a wrong CHKSUM

// A spoiled reply costs one resend, as soon as the line is quiet: no timeout, no stall.
TEST_F(EngineTest, SpoiledReplyIsSentForAgainOnceTheLineIsQuiet)
{
    m->Tick();
    Feed(kSpoiledReply);
    ASSERT_EQ(ctrl->frame_errors, std::vector<std::string>{"chksum"});
    EXPECT_EQ(m->MsToReplyDeadline(), PMBusProtocol::kQuietMs);
    now_ms += PMBusProtocol::kQuietMs - 1;
    EXPECT_EQ(m->Tick(), 0);
    EXPECT_EQ(written.size(), 1U);
    // Chars that keep coming keep the line from being quiet.
    Feed("~2101");
    now_ms += PMBusProtocol::kQuietMs;
    m->Tick();
    EXPECT_EQ(written.size(), 1U) << "a frame under way is not talked over";
    m->RestartSequence();  // (drops the cut frame)
    m->Tick();
    ASSERT_EQ(written.size(), 2U);
    Feed(kSpoiledReply);
    now_ms += PMBusProtocol::kQuietMs;
    EXPECT_EQ(m->Tick(), 0);
    ASSERT_EQ(written.size(), 3U);
    EXPECT_EQ(written[2], written[1]);
    EXPECT_EQ(ctrl->tx.size(), 3U);
    EXPECT_TRUE(ctrl->stalls.empty());
    EXPECT_EQ(m->GetStats().resends, 1U);
    Feed(kModelReply);
    EXPECT_EQ(m->payloads, 1);
}

TEST_F(EngineTest, FiveSpoiledRepliesInARowEndTheSequence)
{
    m->SetCommandState(4);
    m->Tick();
    for (int i = 0; i < PMBusProtocol::kSpoiledToEndSequence; ++i) {
        ASSERT_EQ(written.size(), static_cast<std::size_t>(i + 1));
        Feed(kSpoiledReply);
        now_ms += PMBusProtocol::kQuietMs;
        m->Tick();
    }
    ASSERT_EQ(ctrl->sequence_ends.size(), 1U);
    EXPECT_EQ(ctrl->sequence_ends[0], std::make_pair(4, false));
    EXPECT_EQ(m->GetStats().resends, static_cast<std::uint64_t>(PMBusProtocol::kSpoiledToEndSequence - 1));
}

// A control command acts on the plant: a spoiled reply to it counts as lost, it is not sent twice.
TEST_F(EngineTest, SpoiledControlReplyIsNotSentAgain)
{
    m->refresh_type = 0x45;
    m->Tick();
    m->send_on_refresh = false;
    Feed(kSpoiledReply);
    now_ms += PMBusProtocol::kQuietMs;
    m->Tick();
    EXPECT_EQ(written.size(), 1U);
    EXPECT_EQ(ctrl->stalls.size(), 1U);
    EXPECT_EQ(ctrl->sequence_ends.size(), 1U);
}

// A reply that has begun is given the time its length field asks for at the line's baud rate,
// however short timeout_ms is; one that stops coming times out once that time is up.
TEST_F(EngineTest, ReplyUnderWayGetsItsLineTime)
{
    std::vector<unsigned char> info(1000, 0x11);
    const std::string reply = pmbus::encode(0x21, 0x01, 0x40, 0x00, info.data(), info.size());
    const std::int64_t line_ms = static_cast<std::int64_t>(reply.size()) * 10 * 1000 / 9600;  // 2.1 s
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops);
        const int payloads = m->payloads;
        const std::size_t stalls = ctrl->stalls.size();
        m->Tick();
        now_ms += m->TimeoutMs() - 100;
        Feed(reply.substr(0, 96));  // 0.1 s of it, just before the timeout
        now_ms += 100;
        EXPECT_EQ(m->Tick(), 0);
        EXPECT_TRUE(ctrl->stalls.size() == stalls && m->IsProcessing()) << "a reply under way timed out";
        const std::size_t half = reply.size() / 2;
        now_ms += line_ms / 2;
        Feed(reply.substr(96, half - 96));
        m->Tick();
        EXPECT_EQ(ctrl->stalls.size(), stalls);
        if (stops) {
            now_ms += line_ms;  // far more than its rest takes
            m->Tick();
            EXPECT_EQ(ctrl->stalls.size(), stalls + 1);
            m->RestartSequence();
        } else {
            now_ms += line_ms / 2;
            Feed(reply.substr(half));
            EXPECT_EQ(m->payloads, payloads + 1);
        }
    }
}

// The unit answered a command late, after it had been sent again: the first answer is the
// command's reply, and the second is dropped as a late answer to an earlier copy, never handed
// over as the reply to the next command, which goes out once it came.
TEST_F(EngineTest, LateAnswerToAnEarlierCopyIsNeverTakenForTheNextCommand)
{
    m->next_on_reply = true;
    m->Tick();
    now_ms += m->TimeoutMs();
    m->Tick();  // timed out: the master sends the command again
    ASSERT_EQ(written.size(), 2U);
    m->send_on_refresh = false;
    Feed(kModelReply);  // the late answer to the first copy, or the answer to the second
    EXPECT_EQ(m->payloads, 1);
    EXPECT_EQ(written.size(), 2U) << "the next command waits for the other copy's answer";
    EXPECT_TRUE(m->IsProcessing());
    m->next_on_reply = false;
    Feed(kModelReply);
    EXPECT_EQ(m->payloads, 1);
    EXPECT_EQ(m->GetStats().late_answers, 1U);
    ASSERT_EQ(written.size(), 3U);
    EXPECT_EQ(ctrl->tx.back().group, 0x41);
    Feed(pmbus::encode(0x21, 0x01, 0x41, 0x00, nullptr, 0));
    EXPECT_EQ(m->payloads, 2);
    EXPECT_EQ(m->seen[PMBusProtocol::kReplyGroup], 0x41);
}

// A spoiled late answer is an answer all the same: the held command goes, and the spoiled frame
// is not taken for a spoiled reply to it.
TEST_F(EngineTest, SpoiledLateAnswerReleasesTheHeldCommandOnly)
{
    m->next_on_reply = true;
    m->Tick();
    now_ms += m->TimeoutMs();
    m->Tick();
    m->send_on_refresh = false;
    Feed(kModelReply);
    m->next_on_reply = false;
    ASSERT_EQ(written.size(), 2U);
    Feed(kSpoiledReply);
    ASSERT_EQ(written.size(), 3U);
    now_ms += PMBusProtocol::kQuietMs;
    m->Tick();
    EXPECT_EQ(written.size(), 3U) << "sent again for a frame that was no reply to it";
    EXPECT_EQ(m->GetStats().resends, 0U);
}

// When the other copy's answer does not come, the next command goes once it could no longer
// come in time (the timeout after the last copy went out).
TEST_F(EngineTest, HeldCommandGoesWhenTheOtherAnswerCannotComeInTime)
{
    m->next_on_reply = true;
    m->Tick();
    now_ms += m->TimeoutMs();
    m->Tick();
    m->send_on_refresh = false;
    now_ms += 100;
    Feed(kModelReply);
    m->next_on_reply = false;
    ASSERT_EQ(written.size(), 2U);
    now_ms += m->TimeoutMs() - 101;
    m->Tick();
    EXPECT_EQ(written.size(), 2U);
    now_ms += 1;
    m->Tick();
    ASSERT_EQ(written.size(), 3U);
    EXPECT_TRUE(ctrl->stalls.size() == 1U) << "a held command is no stall";
}

TEST(EngineSettings, VersionAddressAndTimeout)
{
    struct Case {
        const char* json;
        bool ok;
        unsigned version, address;
        int timeout;
    };
    // A version string is read as hex, so "20" gives 0x20, while a number is taken as it is, 33
    // being 0x21. Version and address must fit in a byte, and a refused setting leaves the
    // defaults untouched.
    const Case cases[] = {
        {R"({})", true, 0x21, 1, 2000},
        {R"({"version":"20","address":2,"timeout_ms":500})", true, 0x20, 2, 500},
        {R"({"version":33})", true, 0x21, 1, 2000},
        {R"({"version":"zz"})", false, 0x21, 1, 2000},
        {R"({"version":"1FF"})", false, 0x21, 1, 2000},
        {R"({"address":256})", false, 0x21, 1, 2000},
        {R"({"address":"1"})", false, 0x21, 1, 2000},
        {R"({"timeout_ms":0})", false, 0x21, 1, 2000},
        {R"([1,2])", false, 0x21, 1, 2000},
    };
    for (const auto& c : cases) {
        const Json::Value v = fixture::json(c.json);
        TestMaster m;
        EXPECT_EQ(m.InitSetting(v), c.ok) << c.json;
        EXPECT_EQ(m.ProtocolVersion(), c.version) << c.json;
        EXPECT_EQ(m.Address(), c.address) << c.json;
        EXPECT_EQ(m.TimeoutMs(), c.timeout) << c.json;
    }
}

}  // namespace
