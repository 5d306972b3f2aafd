// One whole polling round through the engine, reply by reply, against the simulated unit's
// replies for a site with two AC panels, one DC panel, rectifiers and solar modules: every
// command the master sends, what each child decodes, and the order of the round completions.
#include <gtest/gtest.h>

#include "master_fixture.h"
#include "sim/replies.h"
#include "sim/site.h"

namespace {

// The site JSON and the simulated unit describe the same installation and must agree on the number
// of panels, or the round would not complete.
struct WholeRound : ::testing::Test, MasterFixture {
    sim::SiteState unit;

    WholeRound()
        : MasterFixture(R"({"data_id":100,"acSetting":[{"data_id":101},{"data_id":103}],
                            "dcSetting":[{"data_id":102}],"rcSetting":{}})")
    {
        sim::SiteConfig config;
        sim::AcPanelConfig three_inputs;
        sim::AcPanelConfig one_input;
        // Different input counts give the two AC panels images of different sizes, so mixed-up
        // children would show.
        one_input.inputs = 1;
        one_input.voltage = 230.0F;
        config.ac_panels = {three_inputs, one_input};
        config.dc_panels.resize(1);
        config.rectifiers = 3;
        config.solar_modules = 2;
        unit = sim::make_state(config);
        // These values have exact binary fractions and differ from each other, so a field decoded
        // from the wrong place does not pass by chance.
        unit.ac[0].inputs[2].a = 219.5F;
        unit.ac[1].ia = 12.25F;
        unit.dc[0].v = 53.75F;
    }

    // Answers each command as the unit would until the sequence ends; the commands in order.
    std::vector<std::string> Round()
    {
        std::vector<std::string> seen;
        // Taken before the tick, so that the loop can tell the end of this sequence from those of
        // earlier rounds.
        const std::size_t ends = ctrl->sequence_ends.size();
        master->SetLastUpdate(host::local_seconds_now() - 10);
        master->Tick();
        // The cap of 30 is well above the 14 commands of the longest round expected here, and
        // stops the loop if the master keeps repeating a command.
        while (!sent.empty() && ctrl->sequence_ends.size() == ends && seen.size() < 30) {
            // A copy, because the clear below destroys the element. The clear must come before the
            // reply, which makes the master send its next command into the same list.
            const pmbus::Frame cmd = sent.back();
            sent.clear();
            seen.push_back(Describe(cmd));
            const sim::Command c{cmd.cid1, cmd.cid2, cmd.info};
            const sim::Reply r = sim::build_reply(c, unit);
            Reply(cmd.cid1, r.info, r.rtn);
            // Comes after the reply is built, so the reply still carries the change flags that
            // this read then settles in the unit.
            sim::mark_read(c, unit);
        }
        return seen;
    }
};

TEST_F(WholeRound, FirstRoundTakesEveryStepAndEveryChildDecodesItsShare)
{
    const std::vector<std::string> expected{"40/51",    "40/41 FF", "40/43 FF", "40/44 FF", "41/41",
                                            "41/43",    "41/44",    "42/41 FF", "42/44 FF", "40/46",
                                            "42/46",    "43/41",    "43/43",    "43/44"};
    testing::internal::CaptureStdout();  // the units trace their analog values
    EXPECT_EQ(Round(), expected);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(ctrl->sequence_ends.empty());
    // The sequence ended in state 17, and true says that it completed a round.
    EXPECT_EQ(ctrl->sequence_ends.back(), std::make_pair(17, true));
    EXPECT_TRUE(master->IsDataReady());
    EXPECT_TRUE(ctrl->rules.empty() || ctrl->rules[0].key != "device_model");

    const auto& ac = master->AcChildren();
    EXPECT_FLOAT_EQ(ac[0]->Get_Value(0, "channel_2_a"), 219.5F);
    EXPECT_FLOAT_EQ(ac[0]->Get_Value(0, "channel_0_f"), unit.ac[0].inputs[0].f);
    EXPECT_FLOAT_EQ(ac[0]->Get_Value(0, "ia"), unit.ac[0].ia);
    EXPECT_FLOAT_EQ(ac[1]->Get_Value(0, "ia"), 12.25F);
    EXPECT_FLOAT_EQ(ac[1]->Get_Value(0, "channel_0_b"), unit.ac[1].inputs[0].b);
    // The second panel has one input, so channel 1 does not exist there and the lookup throws
    // instead of giving a zero.
    EXPECT_THROW(ac[1]->Get_Value(0, "channel_1_a"), std::out_of_range);
    const auto& dc = master->DcChildren()[0];
    EXPECT_FLOAT_EQ(dc->Get_Value(0, "v"), 53.75F);
    EXPECT_FLOAT_EQ(dc->Get_Value(0, "i"), unit.dc[0].i);

    std::vector<std::pair<unsigned, int>> order;
    std::vector<std::size_t> sizes;
    for (const auto& p : ctrl->published) {
        order.emplace_back(p.data_id, p.kind);
        sizes.push_back(p.image.size());
    }
    // AC children publish first in site order, then the DC child, then the rectifiers under the
    // master's own id 100.
    EXPECT_EQ(order, (std::vector<std::pair<unsigned, int>>{{101, 5170}, {103, 5170}, {102, 5171}, {100, 5172}}));
    // In bytes 122, 62, 238 and 411; the last is 146 plus 53 for each of three rectifiers and two
    // solar modules.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32 + 30 * 3, 32 + 30 * 1, 238, 146 + 53 * 3 + 53 * 2}));
    EXPECT_EQ(ctrl->tasks.size(), 4U);  // one check task per child
}

TEST_F(WholeRound, LaterRoundsSkipWhatDidNotChange)
{
    testing::internal::CaptureStdout();
    // Uses up the model check and the initial change flags, which would otherwise add their
    // commands to the round below.
    Round();
    const std::vector<std::string> quiet{"40/41 FF", "41/41", "42/41 FF", "40/46", "42/46", "43/41", "43/43", "43/44"};
    EXPECT_EQ(Round(), quiet);
    // Each flag brings back just its own group's alarm command, 40/44 and 42/44, so the round
    // grows from eight commands to ten.
    unit.ac_flags.alarms = true;
    unit.dc_flags.alarms = true;
    const std::vector<std::string> alarms{"40/41 FF", "40/44 FF", "41/41", "42/41 FF", "42/44 FF",
                                          "40/46",    "42/46",    "43/41", "43/43",    "43/44"};
    EXPECT_EQ(Round(), alarms);
    testing::internal::GetCapturedStdout();
    // Three rounds of four images each: a round publishes every child even when its optional steps
    // were skipped.
    EXPECT_EQ(ctrl->published.size(), 12U);
}

}  // namespace
