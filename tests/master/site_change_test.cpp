// A site that changes while it is monitored, and a unit that refuses: rounds through the engine
// against the simulated unit's replies. A refused reply ends the sequence (no command goes out
// again before the round gap), says one line when the fault begins, at most one a minute while it
// lasts and one when it ends; counts that really changed are taken and rounds complete again.
#include <gtest/gtest.h>

#include <functional>

#include "master_fixture.h"
#include "sim/replies.h"
#include "sim/site.h"

namespace {

struct SiteChange : ::testing::Test, MasterFixture {
    sim::SiteState unit;
    // Answers a command instead of the unit when it returns true (a refusal, say).
    std::function<bool(const pmbus::Frame&)> instead;

    SiteChange() : MasterFixture(R"({"data_id":100,"acSetting":[{"data_id":101}],"dcSetting":[{"data_id":102}],
                                     "rcSetting":{}})")
    {
        unit = sim::make_state(Site());
    }

    // The unit's site: one AC panel with one input, one DC panel, three rectifiers, two solar
    // modules.
    static sim::SiteConfig Site()
    {
        sim::SiteConfig config;
        config.ac_panels.resize(1);
        config.ac_panels[0].inputs = 1;
        config.dc_panels.resize(1);
        config.rectifiers = 3;
        config.solar_modules = 2;
        return config;
    }

    struct Result {
        std::vector<std::string> commands;
        bool round = false;  // the sequence completed a round
    };

    // One sequence after the round gap: every command answered until the sequence ends.
    Result Sequence()
    {
        Result res;
        const std::size_t ends = ctrl->sequence_ends.size();
        master->SetLastUpdate(host::local_seconds_now() - 10);
        master->Tick();
        while (!sent.empty() && ctrl->sequence_ends.size() == ends && res.commands.size() < 30) {
            const pmbus::Frame cmd = sent.back();
            sent.clear();
            res.commands.push_back(Describe(cmd));
            if (instead && instead(cmd)) continue;
            const sim::Command c{cmd.cid1, cmd.cid2, cmd.info};
            const sim::Reply r = sim::build_reply(c, unit);
            Reply(cmd.cid1, r.info, r.rtn);
            sim::mark_read(c, unit);
        }
        if (ctrl->sequence_ends.size() > ends) res.round = ctrl->sequence_ends.back().second;
        return res;
    }

    // Ticks of the serial loop right after a sequence ended, within the round gap: the commands
    // that went out.
    std::size_t CommandsWithinTheGap(int ticks)
    {
        sent.clear();
        for (int i = 0; i < ticks; ++i) {
            now_ms += 5;
            master->Tick();
        }
        return sent.size();
    }

    std::vector<std::string> TakeLogs() { return std::exchange(ctrl->logs, {}); }

    // From now on the unit answers this command ("41/41") with the return code, from the given
    // group (0: the command's own) and with no info.
    void Refuse(const std::string& command, unsigned char rtn, unsigned char group = 0)
    {
        instead = [this, command, rtn, group](const pmbus::Frame& cmd) {
            if (Describe(cmd) != command) return false;
            Reply(group != 0 ? group : cmd.cid1, {}, rtn);
            return true;
        };
    }
};

const std::vector<std::string> kNone;

TEST_F(SiteChange, AcInputAddedIsTakenOnTheNextRound)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Sequence().round);
    unit.ac[0].inputs.push_back(unit.ac[0].inputs[0]);
    const Result held = Sequence();
    EXPECT_FALSE(held.round);
    EXPECT_EQ(held.commands.back(), "40/41 FF");
    EXPECT_EQ(CommandsWithinTheGap(200), 0U);
    TakeLogs();
    EXPECT_TRUE(Sequence().round);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{"PMBusPowerAC 101 ac inputs 1 -> 2"});
    EXPECT_EQ(master->AcChildren()[0]->Channels().size(), 2U);
    EXPECT_EQ(ctrl->published[ctrl->published.size() - 3].image.size(), 32U + 30U * 2U);
}

// The stored image has one input, the panel has two since: the first reply after the restore
// sets the count, and the first round completes.
TEST_F(SiteChange, RestoredImageOlderThanTheSiteDoesNotStopPolling)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Sequence().round);
    const std::vector<unsigned char> image = master->AcChildren()[0]->Image();
    ASSERT_EQ(image.size(), 32U + 30U);

    Restart();
    ASSERT_TRUE(master->AcChildren()[0]->LoadFromCache(image.data(), static_cast<int>(image.size())));
    unit.ac[0].inputs.push_back(unit.ac[0].inputs[0]);
    TakeLogs();
    EXPECT_TRUE(Sequence().round);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{"PMBusPowerAC 101 ac inputs 1 -> 2"});
}

// Modules swapped in or pulled while running: the round with the new count is refused once, the
// next one takes it. A rectifier reply refused says the overflow line, and one more line when
// replies are taken again.
TEST_F(SiteChange, ModulesAddedOrPulledAreTakenOnTheNextRound)
{
    struct Case {
        const char* name;
        std::function<void(sim::SiteState&)> change;
        const char* stops_at;
        std::vector<std::string> first_logs;
        std::vector<std::string> next_logs;
    };
    const Case cases[] = {
        {"rectifier added", [](sim::SiteState& u) { u.rectifiers.emplace_back(); }, "41/41",
         {"PMBusPower:ProcotolError 100 parse p41_41 overflow memory boundary"},
         {"PMBusPowerRC 100 rectifier modules 3 -> 4", "PMBusPower 100 reply 41_41 taken again after 1 refused"}},
        {"rectifier pulled", [](sim::SiteState& u) { u.rectifiers.pop_back(); }, "41/41",
         {"PMBusPower:ProcotolError 100 parse p41_41 overflow memory boundary"},
         {"PMBusPowerRC 100 rectifier modules 3 -> 2", "PMBusPower 100 reply 41_41 taken again after 1 refused"}},
        {"solar module added", [](sim::SiteState& u) { u.solar.emplace_back(); }, "43/41", {},
         {"KAVEXRC 100 solar modules 2 -> 3"}},
        {"solar module pulled", [](sim::SiteState& u) { u.solar.pop_back(); }, "43/41", {},
         {"KAVEXRC 100 solar modules 2 -> 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        unit = sim::make_state(Site());
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Sequence().round);
        c.change(unit);
        TakeLogs();
        const Result held = Sequence();
        EXPECT_FALSE(held.round);
        EXPECT_EQ(held.commands.back(), c.stops_at);
        EXPECT_EQ(CommandsWithinTheGap(200), 0U);
        EXPECT_EQ(TakeLogs(), c.first_logs);
        EXPECT_TRUE(Sequence().round);
        EXPECT_EQ(TakeLogs(), c.next_logs);
        EXPECT_TRUE(Sequence().round);
        EXPECT_EQ(TakeLogs(), kNone);
        testing::internal::GetCapturedStdout();
    }
}

// A site file that lists one DC panel where the unit has two: no round can complete, but the
// line is said once, again after a minute, and once more when the two agree again.
TEST_F(SiteChange, SiteFileThatDisagreesWithTheUnitIsSaidOnceAMinute)
{
    testing::internal::CaptureStdout();
    unit.dc.push_back(unit.dc[0]);
    const std::string line = "PMBusPower:ProcotolError 100 read dc_number is 2, configured dc_number is 1";
    const Result first = Sequence();
    EXPECT_FALSE(first.round);
    EXPECT_EQ(first.commands.back(), "42/41 FF");
    EXPECT_EQ(CommandsWithinTheGap(200), 0U);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{line});
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(Sequence().round);
    EXPECT_EQ(TakeLogs(), kNone);
    now_ms += FaultLog::kRepeatMs;
    EXPECT_FALSE(Sequence().round);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{line});
    unit.dc.pop_back();
    EXPECT_TRUE(Sequence().round);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{"PMBusPower 100 reply 42_41 taken again after 7 refused"});
    testing::internal::GetCapturedStdout();
}

// Three faults at one step, five seconds apart: each is said when it first happens, the same one
// again only after a minute, and the step's replies taken again end them all with one line.
TEST_F(SiteChange, DistinctFaultsAtOneStepAreEachSaidWhenTheyBegin)
{
    enum class Fault { Count, Overflow, Group } fault = Fault::Count;
    instead = [this, &fault](const pmbus::Frame& cmd) {
        if (Describe(cmd) != "40/41 FF") return false;
        std::vector<unsigned char> info = sim::build_reply({cmd.cid1, cmd.cid2, cmd.info}, unit).info;
        switch (fault) {
        case Fault::Count: info[1] = 3; break;
        case Fault::Overflow: info.push_back(0); break;
        case Fault::Group: Reply(0x41, info); return true;
        }
        Reply(0x40, info);
        return true;
    };
    const std::string count = "PMBusPower:ProcotolError 100 read ac_number is 3, configured ac_number is 1";
    const std::string overflow = "PMBusPower:ProcotolError 100 parse 40_41 overflow memory boundary";
    const std::string group = "PMBusPower:ProcotolError 100 reply 40_41 came from group 0x41";
    struct Step {
        Fault fault;
        std::int64_t after_ms;
        const std::vector<std::string>* said;
    };
    const std::vector<std::string> count_said{count};
    const std::vector<std::string> overflow_said{overflow};
    const std::vector<std::string> group_said{group};
    const Step steps[] = {
        {Fault::Count, 0, &count_said},          {Fault::Overflow, 5000, &overflow_said},
        {Fault::Group, 5000, &group_said},       {Fault::Count, 5000, &kNone},
        {Fault::Overflow, 5000, &kNone},         {Fault::Count, FaultLog::kRepeatMs - 25000, &kNone},
        {Fault::Count, 5000, &count_said},       {Fault::Overflow, 0, &kNone},
        {Fault::Overflow, 5000, &overflow_said},
    };
    std::vector<std::vector<std::string>> said;
    testing::internal::CaptureStdout();
    for (const Step& st : steps) {
        now_ms += st.after_ms;
        fault = st.fault;
        EXPECT_FALSE(Sequence().round);
        said.push_back(TakeLogs());
    }
    instead = nullptr;
    const bool round = Sequence().round;
    const std::vector<std::string> again = TakeLogs();
    // The next fault is said at once.
    instead = [this](const pmbus::Frame& cmd) {
        if (Describe(cmd) != "40/41 FF") return false;
        Reply(0x41, {});
        return true;
    };
    EXPECT_FALSE(Sequence().round);
    testing::internal::GetCapturedStdout();
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(said[i], *steps[i].said) << "step " << i;
    EXPECT_TRUE(round);
    EXPECT_EQ(again, std::vector<std::string>{"PMBusPower 100 reply 40_41 taken again after 9 refused"});
    EXPECT_EQ(TakeLogs(), group_said);
}

// The unit refuses a command of the round (RTN 0x04 or 0xFF) or answers from another group: the
// sequence ends with a line, the round gap holds, and the next round goes through again.
TEST_F(SiteChange, RefusedRepliesEndTheSequenceOnce)
{
    struct Case {
        const char* command;
        unsigned char rtn;
        unsigned char group;  // 0: the command's own
        const char* line;
    };
    const Case cases[] = {
        {"41/41", 0x04, 0, "PMBusPower:ProcotolError 100 reply 41_41 refused by the unit with RTN 0x04"},
        {"42/41 FF", 0xFF, 0, "PMBusPower:ProcotolError 100 reply 42_41 refused by the unit with RTN 0xFF"},
        {"43/43", 0x00, 0x40, "PMBusPower:ProcotolError 100 reply 43_43 came from group 0x40"},
    };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Sequence().round);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Refuse(c.command, c.rtn, c.group);
        TakeLogs();
        const Result refused = Sequence();
        EXPECT_FALSE(refused.round);
        EXPECT_EQ(refused.commands.back(), c.command);
        EXPECT_EQ(CommandsWithinTheGap(200), 0U);
        EXPECT_EQ(TakeLogs(), std::vector<std::string>{c.line});
        instead = nullptr;
        EXPECT_TRUE(Sequence().round);
        EXPECT_EQ(TakeLogs().size(), 1U);  // the line that the step's replies are taken again
    }
    testing::internal::GetCapturedStdout();
}

// A round whose last reply is refused did not complete: no child's completion ran, so the
// master's data-ready flag is not set and nothing stale is published as fresh.
TEST_F(SiteChange, RoundEndedByARefusalIsNotACompletedRound)
{
    testing::internal::CaptureStdout();
    Refuse("43/44", 0x04);
    const Result r = Sequence();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.commands.back(), "43/44");
    EXPECT_EQ(ctrl->sequence_ends.back(), std::make_pair(0 + cmd_state::kSolarAlarm, false));
    EXPECT_FALSE(master->IsDataReady());
    EXPECT_TRUE(ctrl->published.empty());
    EXPECT_EQ(master->GetStats().rounds, 0U);
}

// A unit that refuses the model query is not asked again on every tick: polling goes on without
// the check, which is asked again at a round's start a minute later. While it lasts, a line says
// once a minute that the model is not confirmed, and the controller is told when it begins and
// when it ends.
TEST_F(SiteChange, RefusedModelQueryIsAskedAgainAMinuteLater)
{
    using Master = PMBusPower<KAVEXAC, KAVEXDC, KAVEXRC>;
    const std::string refused = "PMBusPower:ProcotolError 100 reply 40_51 refused by the unit with RTN 0x04";
    const auto notice = [](int seconds) {
        return "PMBusPower 100 model not confirmed: no answer to the model query for " + std::to_string(seconds) +
            " s, polled without the check";
    };
    testing::internal::CaptureStdout();
    Refuse("40/51", 0x04);
    master->SetLastUpdate(host::local_seconds_now());
    master->Tick();  // the first query is not held back by the round gap
    ASSERT_EQ(Last(), "40/51");
    sent.clear();
    Reply(0x40, {}, 0x04);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{refused});
    EXPECT_EQ(ctrl->model_confirmed, std::vector<bool>{false});
    EXPECT_EQ(CommandsWithinTheGap(200), 0U);
    Result r = Sequence();
    EXPECT_TRUE(r.round);
    EXPECT_EQ(r.commands.front(), "40/41 FF");
    EXPECT_TRUE(master->ModelCheckPending());
    EXPECT_EQ(Sequence().commands.front(), "40/41 FF");
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{notice(1)});

    now_ms += Master::kModelRetryMs;
    r = Sequence();
    EXPECT_EQ(r.commands, std::vector<std::string>{"40/51"});
    EXPECT_FALSE(r.round);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{refused});
    now_ms += 3000;
    EXPECT_TRUE(Sequence().round);
    EXPECT_TRUE(Sequence().round);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{notice(64)});
    // Once it answers, the check is done and the round follows in the same sequence.
    instead = nullptr;
    now_ms += Master::kModelRetryMs;
    r = Sequence();
    EXPECT_EQ(r.commands.front(), "40/51");
    EXPECT_TRUE(r.round);
    EXPECT_FALSE(master->ModelCheckPending());
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{"PMBusPower 100 reply 40_51 taken again after 2 refused"});
    EXPECT_EQ(ctrl->model_confirmed, (std::vector<bool>{false, true}));
    now_ms += Master::kModelNoticeMs;
    EXPECT_TRUE(Sequence().round);
    EXPECT_EQ(TakeLogs(), kNone);
    testing::internal::GetCapturedStdout();
}

// A unit that never answers the model query (every copy times out) is polled without the check
// all the same, instead of being asked for its model for ever.
TEST_F(SiteChange, UnansweredModelQueryIsTakenAsRefused)
{
    testing::internal::CaptureStdout();
    instead = [](const pmbus::Frame& cmd) { return Describe(cmd) == "40/51"; };
    master->Tick();
    for (int i = 0; i < PMBusProtocol::kTimeoutsToEndSequence; ++i) {
        ASSERT_EQ(Last(), "40/51");
        now_ms += master->TimeoutMs();
        master->Tick();
    }
    ASSERT_EQ(ctrl->sequence_ends.size(), 1U);
    EXPECT_EQ(ctrl->model_confirmed, std::vector<bool>{false});
    instead = nullptr;
    const Result r = Sequence();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.round);
    EXPECT_EQ(r.commands.front(), "40/41 FF");
    EXPECT_TRUE(master->ModelCheckPending());
}

}  // namespace
