// The end of a polling round on a DC screen: publication, alarm rules and the check task.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "dc_fixture.h"
#include "querying_controller.h"

namespace {

using dcfix::Rig;
using fixture::hex;

const char* const kAnalog = "00004842 00002041 01 0000a040 00 00";  // 50.0 V, 10.0 A

std::vector<unsigned char> Stamp(const std::vector<unsigned char>& image)
{
    return std::vector<unsigned char>(image.begin() + dc_layout::kUpdateTime, image.end());
}

std::vector<unsigned char> Now()
{
    const ttime t = get_ttime(host::local_now());
    return std::vector<unsigned char>(t.begin(), t.end());
}

TEST(DcRound, PublishesTheRecordAndBecomesReady)
{
    Rig rig;
    dcfix::parse41(*rig.dev, kAnalog);
    dcfix::parse44(*rig.dev, "01 0a 00030000000000000003 00");
    const auto before = Now();
    rig.dev->RoundDone();
    const auto after = Now();

    EXPECT_TRUE(rig.dev->IsDataReady());
    ASSERT_EQ(rig.ctrl->published.size(), 1U);
    const auto& pub = rig.ctrl->published[0];
    EXPECT_EQ(pub.kind, 5171);
    EXPECT_EQ(pub.data_id, dcfix::kDataId);
    EXPECT_EQ(pub.image, dcfix::image(rig.dev->Record()));
    ASSERT_EQ(pub.image.size(), 238U);
    const auto stamp = Stamp(pub.image);
    EXPECT_TRUE(stamp == before || stamp == after);
    EXPECT_LE(host::local_seconds_now() - rig.dev->LastUpdate(), 1);
}

TEST(DcRound, BeforeAnyReplyTheImageHoldsZeros)
{
    Rig rig;
    rig.dev->RoundDone();
    ASSERT_EQ(rig.ctrl->published.size(), 1U);
    std::vector<unsigned char> expected(dc_layout::kUpdateTime, 0);
    expected[0] = dcfix::kDataId;
    const auto& image = rig.ctrl->published[0].image;
    EXPECT_EQ(std::vector<unsigned char>(image.begin(), image.begin() + dc_layout::kUpdateTime), expected);
}

// ---------------------------------------------------------------------------------------------
// Which rules a round hands over, numbered by the check counter, and which of them hold.
struct RuleCase {
    const char* name;
    const char* alarm;  // the alarm block of the round, or "" when the master did not ask for it
    std::size_t count;
    std::vector<unsigned> holding;  // check counter values of the rules that hold
};

const RuleCase kRuleCases[] = {
    {"NineFuses", "00 09 000000000000000003 00", 2, {}},
    {"ElevenFuses", "01 0b 0303030303030303030303 00", 2, {1}},
    {"TenFuses", "00 0a 00030000000000000003 00", 12, {4, 12}},
    {"VoltageHigh", "02 00 00", 2, {2}},
    {"VoltageStateOther", "03 00 00", 2, {}},
    {"NoAlarmReplyYet", "", 2, {}},
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class DcRules : public testing::TestWithParam<RuleCase> {};

TEST_P(DcRules, AreHandedOverEveryRound)
{
    const RuleCase& c = GetParam();
    Rig rig;
    if (*c.alarm != '\0') {
        ASSERT_GT(dcfix::parse44(*rig.dev, c.alarm), 0);
    }
    rig.dev->RoundDone();

    const auto& rules = rig.ctrl->rules;
    ASSERT_EQ(rules.size(), c.count);
    std::vector<unsigned> holding;
    for (std::size_t k = 0; k < rules.size(); ++k) {
        EXPECT_EQ(rules[k].seq, k + 1);
        EXPECT_EQ(rules[k].key, k == 0 ? "DC_0" : k == 1 ? "DC_1" : "DC_3");
        if (rules[k].active != 0) holding.push_back(rules[k].seq);
    }
    EXPECT_EQ(holding, c.holding);
}

INSTANTIATE_TEST_SUITE_P(Dc, DcRules, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

TEST(DcRulesInFull, TenFusesWithTwoBlown)
{
    Rig rig;
    dcfix::parse44(*rig.dev, "01 0a 00030000000000000003 00");
    rig.dev->RoundDone();
    // A later round without an alarm reply reports the stored states again, numbered from 1.
    rig.dev->RoundDone();

    const auto& rules = rig.ctrl->rules;
    ASSERT_EQ(rules.size(), 24U);
    for (std::size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const rule_value* r = &rules[12 * round];
        EXPECT_EQ(r[0].level, 3U);
        EXPECT_EQ(r[0].key, "DC_0");
        EXPECT_EQ(r[0].signal, "06008");
        EXPECT_EQ(r[0].name, "输出电压过低告警");
        EXPECT_EQ(r[0].text, "输出电压过低告警");
        EXPECT_EQ(r[0].active, 1);
        EXPECT_EQ(r[1].level, 3U);
        EXPECT_EQ(r[1].key, "DC_1");
        EXPECT_EQ(r[1].signal, "06009");
        EXPECT_EQ(r[1].name, "输出电压过高告警");
        EXPECT_EQ(r[1].text, "输出电压过高告警");
        EXPECT_EQ(r[1].active, 0);
        for (unsigned n = 1; n <= 10; ++n) {
            const rule_value& f = r[1 + n];
            EXPECT_EQ(f.level, 1U);
            EXPECT_EQ(f.key, "DC_3");
            EXPECT_EQ(f.signal, "06001");
            EXPECT_EQ(f.name, "电池熔丝故障告警");
            EXPECT_EQ(f.text, "直流" + std::to_string(n) + "电池熔丝故障告警");
            EXPECT_EQ(f.seq, n + 2);
            EXPECT_EQ(f.active, n == 2 || n == 10 ? 1 : 0) << n;
        }
    }

    // Each round's task carries that round's rules.
    rig.ctrl->RunTasks();
    ASSERT_EQ(rig.ctrl->batches.size(), 2U);
    EXPECT_EQ(rig.ctrl->batches[0].size(), 12U);
    EXPECT_EQ(rig.ctrl->batches[1].size(), 12U);
    EXPECT_EQ(rig.ctrl->batches[1][11].text, "直流10电池熔丝故障告警");
}

// ---------------------------------------------------------------------------------------------
// The check task.

TEST(DcCheckTask, SavesTheRecordAsItsOwnRoundLeftIt)
{
    Rig rig;
    dcfix::parse41(*rig.dev, kAnalog);
    rig.dev->RoundDone();
    // The next round's reply arrives before the worker gets to the task.
    dcfix::parse41(*rig.dev, "00004042 00004041 00 00 00");
    EXPECT_TRUE(rig.ctrl->stored.empty());
    rig.ctrl->RunTasks();

    ASSERT_EQ(rig.ctrl->stored.size(), 1U);
    EXPECT_EQ(rig.ctrl->stored[0].image, rig.ctrl->published[0].image);
    EXPECT_EQ(rig.ctrl->stored[0].type, "kavex-dc");
    EXPECT_EQ(rig.ctrl->stored[0].data_id, dcfix::kDataId);
    EXPECT_NE(rig.ctrl->stored[0].image, dcfix::image(rig.dev->Record()));
}

TEST(DcCheckTask, BatchResultOnceSetStaysSet)
{
    Rig rig;
    rig.ctrl->batch_result = false;
    rig.dev->RoundDone();
    rig.ctrl->RunTasks();
    EXPECT_FALSE(rig.dev->BatchResult());

    rig.ctrl->batch_result = true;
    rig.dev->RoundDone();
    rig.ctrl->RunTasks();
    EXPECT_TRUE(rig.dev->BatchResult());

    rig.ctrl->batch_result = false;
    rig.dev->RoundDone();
    rig.ctrl->RunTasks();
    EXPECT_TRUE(rig.dev->BatchResult());
    EXPECT_EQ(rig.ctrl->stored.size(), 3U);
}

TEST(DcCheckTask, KeepsTheDeviceAliveUntilItRuns)
{
    Rig rig;
    dcfix::parse41(*rig.dev, kAnalog);
    rig.dev->RoundDone();
    std::weak_ptr<KAVEXDC> watch = rig.dev;
    rig.dev.reset();
    EXPECT_FALSE(watch.expired());

    rig.ctrl->RunTasks();
    ASSERT_EQ(rig.ctrl->stored.size(), 1U);
    EXPECT_EQ(rig.ctrl->stored[0].image, rig.ctrl->published[0].image);
    EXPECT_TRUE(watch.expired());
}

// A device made by its provider is a bare object: nothing could keep it alive for a later run,
// so its round checks and saves at once instead of throwing.
TEST(DcCheckTask, DeviceWithoutASharedOwnerChecksAtOnce)
{
    auto ctrl = std::make_shared<RecordingController>();
    KAVEXDC dev;
    dev.InitV(nullptr, dcfix::kDataId, Json::Value());
    dev.SetController(ctrl);
    EXPECT_NO_THROW(dev.RoundDone());
    EXPECT_TRUE(ctrl->tasks.empty());
    EXPECT_EQ(ctrl->batches.size(), 1U);
    EXPECT_EQ(ctrl->stored.size(), 1U);
}

}  // namespace

namespace {

// A controller may query the screen from inside every callback: the screen never calls it with
// its lock held.
TEST(DcLocking, TheControllerMayQueryFromEveryCallback)
{
    auto ctrl = std::make_shared<QueryingController>();
    auto dev = std::make_shared<KAVEXDC>();
    dev->InitV(nullptr, dcfix::kDataId, Json::Value(Json::objectValue));
    dev->SetController(ctrl);
    ctrl->query = [dev] {
        QueryingController::Ask([&dev] { return dev->Get_Value(0, "v"); });
        static_cast<void>(dev->Record());
    };
    testing::internal::CaptureStdout();
    // Replies with a log line each, a short one, a round and a restore.
    EXPECT_EQ(dcfix::parse41(*dev, "00004042 00004041 03 11111111 22222222 33333333 00 01 00002040"), 27);
    EXPECT_EQ(dcfix::parse44(*dev, "01 0a 00030000000000000003 02 0506"), 15);
    EXPECT_EQ(dcfix::parse41(*dev, "00004042 00004041 01"), -1);
    dev->RoundDone();
    const std::vector<unsigned char> image = dcfix::image(dev->Record());
    EXPECT_TRUE(dev->LoadFromCache(image.data(), static_cast<int>(image.size())));
    testing::internal::GetCapturedStdout();
    ctrl->ExpectEveryCallbackAnswered();
}

}  // namespace
