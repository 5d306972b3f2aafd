// The master's reply dispatch, through the engine: frames in, commands out.
#include <gtest/gtest.h>

#include <cstring>

#include "bytes.h"
#include "master_fixture.h"

namespace {

// Plays the unit to a KAVEX master: hand-made replies go in through the engine, and the tests
// check the next command, the command state, the log lines and what is published. The builders
// make small info blocks, which per_unit repeats behind a flag byte and a unit count.
// Dispatch::Make takes a fresh master past its model check, after which RunRound answers a whole
// round. DispatchOne::Answer instead puts the master into one state and gives it one reply, and
// Control goes through DeviceIoControl. What the master does is read from the fixture's records,
// so tests clear these before the step they measure.
std::vector<unsigned char> model_info(const std::string& name)
{
    std::string field = name;
    field.resize(KAVEX::kModelFieldSize, ' ');
    return std::vector<unsigned char>(field.begin(), field.end());
}

// The smallest well-formed blocks of one panel: an AC panel without inputs, a DC screen without
// batteries, branches or user values.
std::vector<unsigned char> ac_analog_block()
{
    std::vector<unsigned char> b{0x00};
    for (float f : {10.0F, 10.5F, 11.0F}) fixture::put_float(b, f);
    return b;
}
const std::vector<unsigned char> kAcSwitchBlock{0x00, 0x03, 0x01, 0x00, 0x01};
const std::vector<unsigned char> kAcAlarmBlock{0x00, 0x00, 0x00, 0x00};
std::vector<unsigned char> dc_analog_block()
{
    std::vector<unsigned char> b;
    fixture::put_float(b, 53.5F);
    fixture::put_float(b, 20.0F);
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
}
const std::vector<unsigned char> kDcAlarmBlock{0x00, 0x00, 0x00};

// Puts the flag and the count in front, then one copy of the block per unit: per_unit(0x11, 2,
// kAcAlarmBlock) gives 11 02 and eight zero bytes. The count is whatever the caller says, which is
// how the tests build replies that disagree with the site. It has to fit in one byte.
std::vector<unsigned char> per_unit(unsigned char flag, std::size_t units, const std::vector<unsigned char>& block)
{
    std::vector<unsigned char> info{flag, static_cast<unsigned char>(units)};
    for (std::size_t i = 0; i < units; ++i) info.insert(info.end(), block.begin(), block.end());
    return info;
}

struct Flags {
    // Sent as the first info byte of the 40/41, 41/41 and 42/41 replies. Once data is valid, 0x01
    // and 0x10 in them decide which of the following 43 and 44 commands are asked.
    unsigned char ac = 0, rc = 0, dc = 0;
};

struct Dispatch : ::testing::Test {
    // Null until Make or the test itself creates it. A new fixture also starts with empty records,
    // so cases that call Make do not see each other's logs or commands.
    std::unique_ptr<MasterFixture> f;

    // A site without "rcSetting" has no rectifier child: its replies are taken without parsing,
    // which lets these tests walk every transition with the smallest replies.
    void Make(const std::string& site)
    {
        f = std::make_unique<MasterFixture>(site);
        // The first tick sends the model query 40/51. The matching reply below closes the check
        // and the master at once sends the first command of the round, so Make returns with a
        // command already waiting for its answer.
        f->master->Tick();
        f->Reply(0x40, model_info("KAVEX"));
    }
    void MakeDefault() { Make(R"({"data_id":100,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}]})"); }

    // Answers every command of a round as a unit with these data flags would, and returns the
    // commands in the order they went out.
    std::vector<std::string> RunRound(const Flags& flags)
    {
        // The counts come from the master's own children, so the replies agree with the site and
        // no round ends on a unit count mismatch.
        const std::size_t ac = f->master->AcChildren().size();
        const std::size_t dc = f->master->DcChildren().size();
        std::vector<std::string> seen;
        const std::size_t ends = f->ctrl->sequence_ends.size();
        // Runs until one more sequence end is recorded. The longest round in the tests has 13
        // commands, so 20 steps are enough, and a master that never finishes fails the comparison
        // instead of hanging the test.
        for (int step = 0; step < 20 && f->ctrl->sequence_ends.size() == ends; ++step) {
            if (f->sent.empty()) {
                // Ten seconds are taken off the last update so that the wait between rounds does
                // not hold the next command back at this tick.
                f->master->SetLastUpdate(host::local_seconds_now() - 10);
                f->master->Tick();
            }
            const pmbus::Frame cmd = f->sent.back();
            seen.push_back(MasterFixture::Describe(cmd));
            // Cleared before the reply goes in, so that the last frame at the next step is the one
            // this reply brought about.
            f->sent.clear();
            // Commands not listed below get an empty info. That is enough without a rectifier
            // child, as nothing parses those replies.
            std::vector<unsigned char> info;
            if (cmd.cid1 == 0x40 && cmd.cid2 == 0x41) info = per_unit(flags.ac, ac, ac_analog_block());
            // The flag is 0 here and in the 44 replies, since the steps are chosen from the flag
            // of the 41 reply: with 0x11 there, 40/44 still follows 40/43.
            if (cmd.cid1 == 0x40 && cmd.cid2 == 0x43) info = per_unit(0, ac, kAcSwitchBlock);
            if (cmd.cid1 == 0x40 && cmd.cid2 == 0x44) info = per_unit(0, ac, kAcAlarmBlock);
            if (cmd.cid1 == 0x41 && cmd.cid2 == 0x41) info = {flags.rc, 0x00};
            if (cmd.cid1 == 0x42 && cmd.cid2 == 0x41) info = per_unit(flags.dc, dc, dc_analog_block());
            if (cmd.cid1 == 0x42 && cmd.cid2 == 0x44) info = per_unit(0, dc, kDcAlarmBlock);
            f->Reply(cmd.cid1, info);
        }
        return seen;
    }
};

using Commands = std::vector<std::string>;

TEST_F(Dispatch, RoundOrderForValidAndNotYetValidData)
{
    struct Case {
        const char* name;
        bool with_ac;
        bool valid;
        Flags flags;
        Commands commands;
    };
    // These steps close each round of a site with an AC panel, whatever the flags say. Without a
    // panel 40/46 drops out too, so those two cases spell their commands out in full.
    const Commands kTail{"40/46", "42/46", "43/41", "43/43", "43/44"};
    auto with_tail = [&](Commands head) {
        head.insert(head.end(), kTail.begin(), kTail.end());
        return head;
    };
    // For AC and rectifier, 0x10 adds the 43 command and 0x01 the 44 command; for DC either bit
    // adds 42/44. 0xEE sets all bits except these two and must add nothing. With data not yet
    // valid the flags are 0 and still no step is left out.
    const Case cases[] = {
        {"first round takes every step", true, false, {},
         with_tail({"40/41 FF", "40/43 FF", "40/44 FF", "41/41", "41/43", "41/44", "42/41 FF", "42/44 FF"})},
        {"nothing changed", true, true, {}, with_tail({"40/41 FF", "41/41", "42/41 FF"})},
        {"ac alarms changed", true, true, {0x01, 0, 0}, with_tail({"40/41 FF", "40/44 FF", "41/41", "42/41 FF"})},
        {"ac switches changed", true, true, {0x10, 0, 0}, with_tail({"40/41 FF", "40/43 FF", "41/41", "42/41 FF"})},
        {"ac both changed", true, true, {0x11, 0, 0},
         with_tail({"40/41 FF", "40/43 FF", "40/44 FF", "41/41", "42/41 FF"})},
        {"rc switches changed", true, true, {0, 0x10, 0}, with_tail({"40/41 FF", "41/41", "41/43", "42/41 FF"})},
        {"rc alarms changed", true, true, {0, 0x01, 0}, with_tail({"40/41 FF", "41/41", "41/44", "42/41 FF"})},
        {"rc both changed", true, true, {0, 0x11, 0},
         with_tail({"40/41 FF", "41/41", "41/43", "41/44", "42/41 FF"})},
        {"dc alarm bit", true, true, {0, 0, 0x01}, with_tail({"40/41 FF", "41/41", "42/41 FF", "42/44 FF"})},
        {"dc switch bit", true, true, {0, 0, 0x10}, with_tail({"40/41 FF", "41/41", "42/41 FF", "42/44 FF"})},
        {"dc other bits", true, true, {0, 0, 0xEE}, with_tail({"40/41 FF", "41/41", "42/41 FF"})},
        {"no ac panel, first round", false, false, {},
         {"41/41", "41/43", "41/44", "42/41 FF", "42/44 FF", "42/46", "43/41", "43/43", "43/44"}},
        {"no ac panel, nothing changed", false, true, {}, {"41/41", "42/41 FF", "42/46", "43/41", "43/43", "43/44"}},
    };
    for (const auto& c : cases) {
        Make(c.with_ac ? R"({"data_id":100,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}]})"
                       : R"({"data_id":100,"dcSetting":[{"data_id":102}]})");
        // Make has already sent the first command, but the flag matters only when replies are
        // handled, so setting it here still covers the whole round.
        f->master->SetDataReady(c.valid);
        EXPECT_EQ(RunRound(c.flags), c.commands) << c.name;
        ASSERT_FALSE(f->ctrl->sequence_ends.empty()) << c.name;
        // 17 is the state of 43/44, the last command of a round, and true marks a round that was
        // completed. A refused reply leaves false here.
        EXPECT_EQ(f->ctrl->sequence_ends.back(), std::make_pair(17, true)) << c.name;
    }
}

TEST_F(Dispatch, RoundCompletionCallsEveryChildInOrder)
{
    Make(R"({"data_id":100,"acSetting":[{"data_id":101},{"data_id":103}],"dcSetting":[{"data_id":102}],
             "rcSetting":{}})");
    // Drive the last step directly: the rectifier child accepts a solar alarm reply with no modules.
    f->master->SetCommandState(cmd_state::kSolarAlarm);
    f->master->write_pmbus_cmd(0x43, 0x44);
    // Drops what was published before, so the order below comes from the last reply alone.
    f->ctrl->published.clear();
    f->Reply(0x43, {0x00, 0x00});
    std::vector<std::pair<unsigned, int>> order;
    for (const auto& p : f->ctrl->published) order.emplace_back(p.data_id, p.kind);
    // The two AC panels come in the order of the site, then the DC screen. The 5172 record belongs
    // to the rectifier child and goes out under the master's id 100, as this rcSetting names none;
    // in the next test, without that child, it does not appear.
    EXPECT_EQ(order, (std::vector<std::pair<unsigned, int>>{{101, 5170}, {103, 5170}, {102, 5171}, {100, 5172}}));
    EXPECT_EQ(f->ctrl->sequence_ends.back(), std::make_pair(17, true));
    EXPECT_EQ(f->master->CommandState(), 0);  // the engine starts the next round from the beginning
}

TEST_F(Dispatch, RoundWithoutRectifierChildStillCompletesAcAndDc)
{
    MakeDefault();
    f->master->SetCommandState(cmd_state::kSolarAlarm);
    f->master->write_pmbus_cmd(0x43, 0x44);
    f->ctrl->published.clear();
    // The empty info is accepted because no rectifier child is there to parse it. The round
    // completes and the AC and DC records still go out.
    f->Reply(0x43, {});
    ASSERT_EQ(f->ctrl->published.size(), 2U);
    EXPECT_EQ(f->ctrl->published[0].kind, 5170);
    EXPECT_EQ(f->ctrl->published[1].kind, 5171);
}

// One reply in a given state, with the data-ready flag set: what is logged, what is sent next.
struct Outcome {
    std::string next;   // the command sent next, "none" when nothing went out
    int state;          // the command state afterwards
    bool ended;         // the sequence ended
};

struct DispatchOne : Dispatch {
    Outcome Answer(int state, unsigned char group, const std::vector<unsigned char>& info)
    {
        // With data ready the master goes by the reply's flags. Otherwise it would take every
        // step, and the next command would not show what the flags chose.
        f->master->SetDataReady(true);
        f->master->SetCommandState(state);
        f->master->write_pmbus_cmd(0x00, 0x00);  // stands for the command of the state
        f->sent.clear();
        const std::size_t ends = f->ctrl->sequence_ends.size();
        f->Reply(group, info);
        return {f->Last(), f->master->CommandState(), f->ctrl->sequence_ends.size() > ends};
    }
};

// A reply of another group ends the sequence, so the next round starts after the round gap
// instead of the same command going out again on every tick; a line names it.
TEST_F(DispatchOne, ForeignGroupsEndTheSequenceWithALine)
{
    MakeDefault();
    struct Case {
        int state;
        unsigned char group;
        const char* line;
    };
    // The first number in a line is the command the state was waiting for, the second the group
    // that answered: state 4 waits for 41_41 and gets 0x40. States 0 to 9 and 14 to 17 are
    // covered, each with a group other than its own.
    const Case cases[] = {
        {0, 0x41, "reply 40_41 came from group 0x41"},  {1, 0x41, "reply 40_43 came from group 0x41"},
        {2, 0x42, "reply 40_44 came from group 0x42"},  {3, 0x43, "reply 40_46 came from group 0x43"},
        {4, 0x40, "reply 41_41 came from group 0x40"},  {5, 0x42, "reply 41_43 came from group 0x42"},
        {6, 0x43, "reply 41_44 came from group 0x43"},  {7, 0x40, "reply 42_41 came from group 0x40"},
        {8, 0x41, "reply 42_44 came from group 0x41"},  {9, 0x40, "reply 42_46 came from group 0x40"},
        {14, 0x41, "reply 40_51 came from group 0x41"}, {15, 0x40, "reply 43_41 came from group 0x40"},
        {16, 0x41, "reply 43_43 came from group 0x41"}, {17, 0x42, "reply 43_44 came from group 0x42"},
    };
    for (const auto& c : cases) {
        f->ctrl->logs.clear();
        const Outcome o = Answer(c.state, c.group, {0x00, 0x01});
        EXPECT_EQ(o.next, "none") << c.state;
        EXPECT_EQ(o.state, 0) << c.state;
        EXPECT_TRUE(o.ended) << c.state;
        // Comparing the whole list also proves that nothing else was logged. 100 is the data_id of
        // the site.
        EXPECT_EQ(f->ctrl->logs, std::vector<std::string>{std::string("PMBusPower:ProcotolError 100 ") + c.line});
    }
    // The check was passed in Make, and the stray reply in state 14 has not opened it again.
    EXPECT_FALSE(f->master->ModelCheckPending());
    EXPECT_FALSE(f->ctrl->sequence_ends.back().second);
}

TEST_F(DispatchOne, UnitCountMismatches)
{
    Make(R"({"data_id":100,"acSetting":[{"data_id":101},{"data_id":103}],"dcSetting":[{"data_id":102}]})");
    // Three well-formed blocks for two configured panels, so the count alone is what ends the
    // sequence.
    Outcome o = Answer(0, 0x40, per_unit(0, 3, ac_analog_block()));
    EXPECT_TRUE(f->ctrl->HasLog("PMBusPower:ProcotolError 100 read ac_number is 3, configured ac_number is 2"));
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.next, "none");
    // The controller is told the count the reply carried, for the site file's check.
    ASSERT_EQ(f->ctrl->unit_counts.size(), 1U);
    EXPECT_EQ(f->ctrl->unit_counts[0].group, 0x40);
    EXPECT_EQ(f->ctrl->unit_counts[0].type, 0x41);
    EXPECT_EQ(f->ctrl->unit_counts[0].reported, 3U);

    // A site file that disagrees with the unit: the sequence ends, no parser is called.
    for (int state : {7, 8}) {
        f->ctrl->logs.clear();
        // State 7 waits for 42/41 and state 8 for 42/44, so the block and the expected type follow
        // the state. Two blocks are sent for the one configured screen.
        o = Answer(state, 0x42, per_unit(0, 2, state == 7 ? dc_analog_block() : kDcAlarmBlock));
        EXPECT_TRUE(f->ctrl->HasLog("PMBusPower:ProcotolError 100 read dc_number is 2, configured dc_number is 1"))
            << state;
        EXPECT_TRUE(o.ended);
        EXPECT_EQ(o.state, 0);
        EXPECT_EQ(o.next, "none");
        EXPECT_EQ(f->ctrl->unit_counts.back().type, state == 7 ? 0x41 : 0x44);
        EXPECT_EQ(f->ctrl->unit_counts.back().reported, 2U);
    }
}

TEST_F(DispatchOne, ConsumedLengthRules)
{
    MakeDefault();
    // Adds zero bytes behind a complete reply, so the parser uses fewer bytes than the reply has.
    auto trailing = [](std::vector<unsigned char> v, int extra) {
        v.insert(v.end(), static_cast<std::size_t>(extra), 0x00);
        return v;
    };
    struct Case {
        const char* name;
        int state;
        unsigned char group;
        std::vector<unsigned char> info;
        const char* log;  // nullptr: no line
        const char* next;
    };
    // AC replies have to be used up exactly: the switch reply holds 2 + 5 = 7 bytes, so an eighth
    // ends the sequence. DC replies may have bytes left over: the alarm reply uses 2 + 3 = 5 of 9
    // and the round goes on to 40/46. From state 7 that skips 42/44, as the flag is 0. The last
    // case announces one panel but brings only two bytes of it.
    const Case cases[] = {
        {"ac analog must match", 0, 0x40, trailing(per_unit(0, 1, ac_analog_block()), 3),
         "PMBusPower:ProcotolError 100 parse 40_41 overflow memory boundary", "none"},
        {"ac switch must match", 1, 0x40, trailing(per_unit(0, 1, kAcSwitchBlock), 1),
         "PMBusPower:ProcotolError 100 parse 40_43 overflow memory boundary", "none"},
        {"ac alarm must match, silently", 2, 0x40, trailing(per_unit(0, 1, kAcAlarmBlock), 2), nullptr, "none"},
        {"dc analog may be shorter than the reply", 7, 0x42, trailing(per_unit(0, 1, dc_analog_block()), 4), nullptr,
         "40/46"},
        {"dc alarm may be shorter than the reply", 8, 0x42, trailing(per_unit(0, 1, kDcAlarmBlock), 4), nullptr,
         "40/46"},
        {"ac analog block cut short", 0, 0x40, {0x00, 0x01, 0x00, 0x00}, nullptr, "none"},
    };
    for (const auto& c : cases) {
        f->ctrl->logs.clear();
        const Outcome o = Answer(c.state, c.group, c.info);
        EXPECT_EQ(o.next, c.next) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(f->ctrl->HasLog(c.log)) << c.name;
        } else {
            // A refused AC block logs the unit's own overflow line, never the master's.
            for (const auto& l : f->ctrl->logs) EXPECT_EQ(l.find("PMBusPower:"), std::string::npos) << c.name << l;
        }
    }
}

// The replies whose whole info goes to the rectifier child, each with a result equal to, short
// of and past its info byte count and a refusal: which go on, which are refused, which say the
// master's overflow line. Each case starts from a fresh master (no modules known).
TEST_F(DispatchOne, RectifierChildLengthRules)
{
    std::vector<unsigned char> v;
    fixture::put_float(v, 53.5F);
    const auto with = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<unsigned char> analog = with(with({0x00}, v), {0x00});  // flag, group value, no modules
    const std::vector<unsigned char> no_modules{0x00, 0x00};  // flag, no modules
    // Announces one module and then stops, which the cases below use as a refusal or a bad count.
    const std::vector<unsigned char> one_module{0x00, 0x01};
    std::vector<unsigned char> ac_param;
    for (int k = 0; k < 5; ++k) ac_param = with(ac_param, v);
    std::vector<unsigned char> dc_param = with(v, v);
    // The byte 24 is a count of values and 24 values of 4 bytes are 96, so the reply ends exactly
    // where the count says. In the "42_46 past L" case the count is 2 and no values follow.
    const std::vector<unsigned char> dc_whole = with(with(dc_param, {24}), std::vector<unsigned char>(96, 0x00));
    // One solar module whose count (5) is not 7: its values are counted past the data.
    const std::vector<unsigned char> solar_past = with(with(with({0x00}, v), {0x01}), with(v, {0x05}));
    const std::string p = "PMBusPower:ProcotolError 100 parse ";
    struct Case {
        const char* name;
        int state;
        unsigned char group;
        std::vector<unsigned char> info;
        const char* next;  // the next command, "round" when the round completed, "none" refused
        std::string line;  // the master's line, empty for none
    };
    // The 41 group has to match exactly, and each of its mismatches is refused with a line. The
    // other commands go on when bytes are left over or counted past the end, and stop at a refusal
    // without a line of the master's. Counting past the end is logged for 40_46 and 43_41 but not
    // for 42_46. The same one_module info stops 41_44 yet completes the round in 43_44, where a
    // result of 0 is accepted.
    const Case cases[] = {
        {"41_41 whole", 4, 0x41, analog, "42/41 FF", ""},
        {"41_41 short of L", 4, 0x41, with(analog, {0x00}), "none", p + "p41_41 overflow memory boundary"},
        {"41_41 refused", 4, 0x41, with({0x00}, v), "none", p + "p41_41 overflow memory boundary"},
        {"41_43 whole", 5, 0x41, no_modules, "42/41 FF", ""},
        {"41_43 short of L", 5, 0x41, with(no_modules, {0x00}), "none", p + "p41_43 overflow memory boundary"},
        {"41_43 refused", 5, 0x41, one_module, "none", p + "p41_43 overflow memory boundary"},
        {"41_44 whole", 6, 0x41, no_modules, "42/41 FF", ""},
        {"41_44 short of L", 6, 0x41, with(no_modules, {0x00}), "none", p + "p41_44 overflow memory boundary"},
        {"41_44 count refused", 6, 0x41, one_module, "none", p + "p41_44 overflow memory boundary"},
        {"40_46 whole", 3, 0x40, with(ac_param, {0x00}), "42/46", ""},
        {"40_46 short of L", 3, 0x40, with(ac_param, {0x00, 0x00, 0x00}), "42/46", ""},
        {"40_46 past L", 3, 0x40, with(ac_param, {0x03}), "42/46", p + "40_46 overflow memory boundary"},
        {"40_46 refused", 3, 0x40, ac_param, "none", ""},
        {"42_46 whole", 9, 0x42, dc_whole, "43/41", ""},
        {"42_46 short of L", 9, 0x42, with(dc_whole, {0x00}), "43/41", ""},
        {"42_46 past L", 9, 0x42, with(dc_param, {0x02}), "43/41", ""},
        {"42_46 refused", 9, 0x42, dc_param, "none", ""},
        {"43_41 whole", 15, 0x43, analog, "43/43", ""},
        {"43_41 short of L", 15, 0x43, with(analog, {0x00}), "43/43", ""},
        {"43_41 past L", 15, 0x43, solar_past, "43/43", p + "43_41 overflow memory boundary"},
        {"43_41 refused", 15, 0x43, with({0x00}, v), "none", ""},
        {"43_43 whole", 16, 0x43, no_modules, "43/44", ""},
        {"43_43 short of L", 16, 0x43, with(no_modules, {0x00}), "43/44", ""},
        {"43_43 refused", 16, 0x43, one_module, "none", ""},
        {"43_44 whole", 17, 0x43, no_modules, "round", ""},
        {"43_44 short of L", 17, 0x43, with(no_modules, {0x00}), "round", ""},
        {"43_44 count refused with 0", 17, 0x43, one_module, "round", ""},
        {"43_44 refused", 17, 0x43, {0x00}, "none", ""},
    };
    // Keeps what is printed during the cases out of the test output. gtest allows one capture of
    // stdout at a time, so it is opened once around the loop and closed after it.
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(R"({"data_id":100,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}],"rcSetting":{}})");
        f->ctrl->logs.clear();
        const Outcome o = Answer(c.state, c.group, c.info);
        // A refusal and a completed round both send nothing next, so only the flag of the last
        // sequence end tells them apart.
        const bool round = o.ended && f->ctrl->sequence_ends.back().second;
        EXPECT_EQ(round ? std::string("round") : o.next, c.next);
        // The sequence ends in just these two outcomes. When another command follows, it has to
        // stay open.
        EXPECT_EQ(o.ended, std::string(c.next) == "none" || std::string(c.next) == "round");
        std::vector<std::string> master_lines;
        for (const auto& l : f->ctrl->logs) {
            // Only lines that begin with the master's prefix are compared, so lines with another
            // beginning do not disturb the check.
            if (l.rfind("PMBusPower:", 0) == 0) master_lines.push_back(l);
        }
        EXPECT_EQ(master_lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
    testing::internal::GetCapturedStdout();
}

// Every refusal and every end of a round resets the line's stall state (the master's Reset), once.
TEST_F(DispatchOne, RefusalsAndTheEndOfARoundReset)
{
    struct Counting : KAVEX {
        int resets = 0;
        // Counts the call and then passes it on, so the master behaves as it would without the
        // counter.
        void Reset() override
        {
            ++resets;
            KAVEX::Reset();
        }
    };
    struct Case {
        const char* name;
        int state;
        unsigned char group;
        std::vector<unsigned char> info;
        unsigned char rtn;
    };
    // Five ways for a sequence to end: a foreign group, a return code other than 0, two panels
    // reported where one is configured, one byte of a five-byte switch block, and a round that
    // completes.
    const Case cases[] = {
        {"another group", 4, 0x40, {0x00, 0x00}, 0x00},
        {"refused by the unit", 7, 0x42, {}, 0x04},
        {"unit count", 0, 0x40, per_unit(0, 2, ac_analog_block()), 0x00},
        {"length", 1, 0x40, {0x00, 0x01, 0x00}, 0x00},
        {"end of the round", 17, 0x43, {0x00, 0x00}, 0x00},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(R"({"data_id":100,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}],"rcSetting":{}})");
        auto counting = std::make_shared<Counting>();
        // Make answered the model check for the master being replaced. The new one has to be wired
        // into the fixture and taken through its own check before a round state means anything.
        f->master = counting;
        f->Wire();
        f->master->Tick();
        f->Reply(0x40, model_info("KAVEX"));
        // Start-up and the model check must not reset, so the one call counted later belongs to
        // the reply of the case.
        ASSERT_EQ(counting->resets, 0);
        f->master->SetDataReady(true);
        f->master->SetCommandState(c.state);
        // The same steps as in Answer, written out because this reply also carries a return code.
        f->master->write_pmbus_cmd(0x00, 0x00);
        f->Reply(c.group, c.info, c.rtn);
        // Exactly one: a path that reset at the refusal and again at the end of the sequence would
        // give 2.
        EXPECT_EQ(counting->resets, 1);
        EXPECT_EQ(f->master->CommandState(), 0);
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(DispatchOne, RepliesTooShortForTheirHeadEndTheSequence)
{
    MakeDefault();
    // The replies of these five states begin with a flag and a unit count. An empty info has
    // neither, and the single byte 0x11 has a flag but no count, so there is nothing to compare
    // with the site.
    for (int state : {0, 1, 2, 7, 8}) {
        const unsigned char group = state >= 7 ? 0x42 : 0x40;
        for (const auto& info : {std::vector<unsigned char>{}, std::vector<unsigned char>{0x11}}) {
            f->ctrl->logs.clear();
            f->now_ms += FaultLog::kRepeatMs;  // past the repeat time of the line
            const Outcome o = Answer(state, group, info);
            EXPECT_EQ(o.next, "none") << state;
            EXPECT_EQ(o.state, 0) << state;
            EXPECT_TRUE(o.ended) << state;
            ASSERT_EQ(f->ctrl->logs.size(), 1U) << state;
            // Only the beginning is compared, which leaves the rest of the text free to differ
            // between the states.
            EXPECT_EQ(f->ctrl->logs[0].rfind("PMBusPower:ProcotolError 100 ", 0), 0U) << f->ctrl->logs[0];
        }
    }
}

TEST_F(DispatchOne, ModelCheck)
{
    struct Case {
        std::vector<unsigned char> info;
        bool alarm;
        std::string detected;
    };
    std::vector<unsigned char> nul_padded{'K', 'A', 'V', 'E', 'X'};
    nul_padded.resize(20, 0);
    std::vector<unsigned char> longer = model_info("KAVEX");
    longer.insert(longer.end(), {'Z', 'Z'});
    // Blanks or NULs after the name, or no padding at all, do not count as a difference; an extra
    // character or a leading blank does. The detected model is kept with its padding but cut to 20
    // bytes, so the ZZ behind a full field is lost. An empty reply counts as a wrong model.
    const Case cases[] = {
        {model_info("KAVEX"), false, "KAVEX               "},
        {nul_padded, false, std::string("KAVEX", 5) + std::string(15, '\0')},
        {{'K', 'A', 'V', 'E', 'X'}, false, "KAVEX"},
        {longer, false, "KAVEX               "},
        {model_info("KAVEX2"), true, "KAVEX2              "},
        {model_info(" KAVEX"), true, " KAVEX              "},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        // Built directly rather than with Make, which would already have answered the model query.
        f = std::make_unique<MasterFixture>();
        f->master->Tick();
        ASSERT_EQ(f->Last(), "40/51");
        f->sent.clear();
        f->Reply(0x40, c.info);
        EXPECT_FALSE(f->master->ModelCheckPending());
        EXPECT_EQ(f->master->DetectedModel(), c.detected);
        // Sent for a wrong model as well: the alarm is raised, but polling starts all the same.
        EXPECT_EQ(f->Last(), "40/41 FF");
        ASSERT_EQ(f->ctrl->rules.size(), c.alarm ? 1U : 0U) << c.detected;
        if (c.alarm) {
            const rule_value& r = f->ctrl->rules[0];
            EXPECT_EQ(r.level, 3U);
            EXPECT_EQ(r.key, "device_model");
            EXPECT_EQ(r.signal, "70319");
            EXPECT_EQ(r.name, "设备配置检测");
            // The detected name goes into the text as it was received, padding included.
            EXPECT_EQ(r.text, "本驱动类型:kavex 检测型号:" + c.detected);
            EXPECT_EQ(r.active, 1);
            EXPECT_EQ(r.seq, 0U);
        }
    }
}

TEST_F(DispatchOne, ModelReplyOfAnotherGroupKeepsTheCheckPending)
{
    f = std::make_unique<MasterFixture>();
    f->master->Tick();
    f->sent.clear();
    f->Reply(0x41, model_info("KAVEX"));
    // The name in the reply is right, but it came from group 0x41 and so does not settle the
    // check. No round command goes out while it is pending.
    EXPECT_TRUE(f->master->ModelCheckPending());
    EXPECT_EQ(f->Last(), "none");
}

struct Control : Dispatch {
    int out = 0;
    int out_len = 0;
    int Io(int code, const void* in, int in_len, int cap)
    {
        // Marker values: a test that finds 12345 and -7 afterwards knows that the call wrote
        // neither the result nor its length. cap is the room claimed for the result, which may be
        // less than the int really has.
        out = 12345;
        out_len = -7;
        return f->master->DeviceIoControl(code, in, in_len, &out, cap, out_len);
    }
};

TEST_F(Control, CodesSendTheirCommand)
{
    MakeDefault();
    struct Case {
        int code;
        unsigned char input;
        const char* command;
    };
    // Each code becomes 43/45 with two info bytes. For 106 to 112 the second byte is the caller's
    // input, so 106 with 0x05 sends 2005.
    const Case cases[] = {{100, 0x00, "43/45 1000"}, {102, 0x00, "43/45 1F00"}, {104, 0x00, "43/45 1100"},
                          {106, 0x05, "43/45 2005"}, {108, 0x07, "43/45 2F07"}, {110, 0x01, "43/45 E401"},
                          {112, 0xAB, "43/45 E7AB"}};
    for (const auto& c : cases) {
        f->sent.clear();
        EXPECT_EQ(Io(c.code, &c.input, 1, 4), 0);
        EXPECT_EQ(f->Last(), c.command) << c.code;
        // The code itself becomes the command state, which is how the reply is later matched to
        // it: the end of the sequence is then recorded under that number.
        EXPECT_EQ(f->master->CommandState(), c.code);
        EXPECT_EQ(out, 1);
        EXPECT_EQ(out_len, 4);
        // -1 stands for no reply yet. The 1 in out says only that the command was taken up, not
        // how the unit answered.
        EXPECT_EQ(f->master->CommandResult(), -1);
    }
}

TEST_F(Control, SmallOutputBufferIsLeftAlone)
{
    MakeDefault();
    // Two bytes are too few for the int. The command still goes out and the call returns 0, but
    // neither the result nor its length is written.
    EXPECT_EQ(Io(104, nullptr, 0, 2), 0);
    EXPECT_EQ(f->Last(), "43/45 1100");
    EXPECT_EQ(out, 12345);
    EXPECT_EQ(out_len, -7);
    testing::internal::CaptureStdout();
    // A query treats the same lack of room differently from a control command: it sets the length
    // to 0.
    EXPECT_EQ(Io(1, nullptr, 0, 2), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out_len, 0);
    int len = 5;
    EXPECT_EQ(f->master->DeviceIoControl(1, nullptr, 0, nullptr, 4, len), 0);
    EXPECT_EQ(len, 0);  // no buffer counts as no room
}

TEST_F(Control, CodesWithAnInputByteRefuseAMissingInput)
{
    MakeDefault();
    for (int code : {106, 108, 110, 112}) {
        f->sent.clear();
        const int state = f->master->CommandState();
        const unsigned char b = 1;
        // A null pointer with length 1 and a valid pointer with length 0 are both refused before
        // anything changes: no command is sent, and the state and the output length stay as they
        // were.
        EXPECT_EQ(Io(code, nullptr, 1, 4), -1);
        EXPECT_EQ(Io(code, &b, 0, 4), -1);
        EXPECT_EQ(f->Last(), "none");
        EXPECT_EQ(f->master->CommandState(), state);
        EXPECT_EQ(out_len, -7);
    }
}

TEST_F(Control, ResultQueryBeforeAndAfterTheReply)
{
    MakeDefault();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Io(101, nullptr, 0, 4), 0);  // odd codes are queries
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kavex cmd_result:-1\n");
    EXPECT_EQ(out, -1);
    EXPECT_EQ(out_len, 4);

    Io(102, nullptr, 0, 4);
    testing::internal::CaptureStdout();
    // The reply to the control command carries return code 0, which becomes the result. The
    // sequence ends under 102 and the state goes back to 0, ready for polling.
    f->Reply(0x43, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kavex:process_payload:0\n");
    EXPECT_EQ(f->ctrl->sequence_ends.back().first, 102);
    EXPECT_EQ(f->master->CommandState(), 0);
    testing::internal::CaptureStdout();
    // Another odd code gives the same result, so a query need not be the number next to its
    // control code.
    Io(7, nullptr, 0, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kavex cmd_result:0\n");
    EXPECT_EQ(out, 0);

    const unsigned char b = 2;
    Io(110, &b, 1, 4);
    // Each control command sets the result back to -1 until its own reply comes.
    testing::internal::CaptureStdout();
    // 0 is answered as a query too, although it is even.
    Io(0, nullptr, 0, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kavex cmd_result:-1\n");
    EXPECT_EQ(out, -1);
    testing::internal::CaptureStdout();
    // The return code 0x85 is 133 in decimal and is stored as the result. It counts even though
    // the reply names group 0x40 and the command went to 0x43.
    f->Reply(0x40, {0x01, 0x02}, 0x85);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kavex:process_error:133\n");
    testing::internal::CaptureStdout();
    Io(0, nullptr, 0, 4);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, 133);
}

}  // namespace
