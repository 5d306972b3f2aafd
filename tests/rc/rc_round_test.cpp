// The round completion: the image with the solar blocks, the fault rules, the KAVEX per-module
// alarm rules and their counter values, and the check task.
#include <memory>
#include <set>
#include <tuple>

#include "host/ttime.h"
#include "tests/rc/rc_fixture.h"
#include "tests/support/querying_controller.h"

namespace {

using namespace rcfix;

constexpr int kRecord = KAVEXRC::kRecordSize;
constexpr int kBlock = KAVEXRC::kBlockSize;

using KeySeqs = std::vector<std::tuple<std::string, unsigned>>;

KeySeqs keys_and_seqs(const std::vector<rule_value>& rules)
{
    KeySeqs out;
    for (const auto& r : rules) out.emplace_back(r.key, r.seq);
    return out;
}

struct RcRound : RcTest {
    // Fault bytes and alarm blocks of the known rectifier modules, through the alarm reply.
    void RcAlarms(const std::string& modules, int m)
    {
        ASSERT_GE(call(*dev, &KAVEXRC::parse41_44, counted_reply(m, modules)), 0);
    }
    void SolarAlarms(const std::string& modules, int m)
    {
        ASSERT_GE(call(*dev, &KAVEXRC::parse43_44, counted_reply(m, modules)), 0);
    }
};

TEST_F(RcRound, ThreeModulesNoSolar)
{
    KnowModules(3);
    RcAlarms("01 07 " + rep("00 ", 7) + "02 07 " + rep("00 ", 7) + "01 07 " + rep("00 ", 7), 3);
    dev->RoundDone();

    ASSERT_EQ(ctrl->published.size(), 1U);
    const auto& pub = ctrl->published[0];
    EXPECT_EQ(pub.kind, 5172);
    EXPECT_EQ(pub.data_id, kDataId);
    ASSERT_EQ(pub.image.size(), 305U);
    const tele_c_kavex_rc rec = dev->Record();
    EXPECT_EQ(Bytes(pub.image.begin(), pub.image.begin() + kRecord), bytes_of(&rec, sizeof rec));
    const auto mods = dev->Modules();
    EXPECT_EQ(Bytes(pub.image.begin() + kRecord + 2 * kBlock, pub.image.end()), bytes_of(&mods[2], kBlock));
    EXPECT_EQ(dev->Image(), pub.image);

    // p41_44_count 7: no per-module alarm rules, only the fault rules.
    ASSERT_EQ(ctrl->rules.size(), 3U);
    const char* texts[] = {"模块1整流模块故障告警", "模块2整流模块故障告警", "模块3整流模块故障告警"};
    const bool active[] = {true, false, true};
    for (unsigned i = 0; i < 3; ++i) {
        const rule_value& r = ctrl->rules[i];
        EXPECT_EQ(r.key, "RC_0");
        EXPECT_EQ(r.signal, "06024");
        EXPECT_EQ(r.level, 2U);
        EXPECT_EQ(r.name, "整流模块故障告警");
        EXPECT_EQ(r.text, texts[i]);
        EXPECT_EQ(r.active, active[i] ? 1 : 0);
        EXPECT_EQ(r.seq, i + 1);
    }
}

TEST_F(RcRound, StampsRecordAndBecomesReady)
{
    dev->SetLastUpdate(0);
    dev->RoundDone();
    EXPECT_TRUE(dev->IsDataReady());
    EXPECT_LE(host::local_seconds_now() - dev->LastUpdate(), 1);
    const tele_c_kavex_rc rec = dev->Record();
    const ttime now = get_ttime(host::local_now());
    EXPECT_EQ(bytes_of(rec.update_time, 3), bytes_of(now.data(), 3));  // year and month
    ASSERT_EQ(ctrl->published.size(), 1U);
    EXPECT_EQ(ctrl->published[0].image.size(), 146U);
    EXPECT_EQ(Bytes(ctrl->published[0].image.begin() + 134, ctrl->published[0].image.begin() + 141),
              bytes_of(rec.update_time, 7));
}

// 3 rectifier and 2 solar modules: 411 bytes, solar blocks at 305 and 358, fault rules 1 to 5,
// the per-module alarm rules from 6 on.
TEST_F(RcRound, SolarBlocksAndRuleOrder)
{
    KnowModules(3);
    KnowSolar(2);
    RcAlarms(alarm_module("00 ") + alarm_module("01 ") + "00 07 " + rep("00 ", 7), 3);
    SolarAlarms(alarm_module("00 ") + alarm_module("01 "), 2);
    dev->RoundDone();

    ASSERT_EQ(ctrl->published.size(), 1U);
    const Bytes& img = ctrl->published[0].image;
    ASSERT_EQ(img.size(), 411U);
    const auto solar = dev->SolarModules();
    EXPECT_EQ(Bytes(img.begin() + 305, img.begin() + 358), bytes_of(&solar[0], kBlock));
    EXPECT_EQ(Bytes(img.begin() + 358, img.end()), bytes_of(&solar[1], kBlock));

    const auto seqs = keys_and_seqs(ctrl->rules);
    ASSERT_EQ(seqs.size(), 5U + 16U);
    const KeySeqs faults = {
        {"RC_0", 1}, {"RC_0", 2}, {"RC_0", 3}, {"SOLR_RC_0", 4}, {"SOLR_RC_0", 5}};
    EXPECT_EQ(KeySeqs(seqs.begin(), seqs.begin() + 5), faults);
    EXPECT_EQ(ctrl->rules[3].text, "太阳能模块1整流模块故障告警");
    EXPECT_EQ(ctrl->rules[4].text, "太阳能模块2整流模块故障告警");
    EXPECT_EQ(ctrl->rules[3].active, 0);
    EXPECT_EQ(ctrl->rules[4].active, 1);
    EXPECT_EQ(ctrl->rules[4].level, 2U);
    EXPECT_EQ(ctrl->rules[4].signal, "06024");
    EXPECT_EQ(std::get<1>(seqs[5]), 6U);
}

// The counter moves on after the first two rules of a module only.
TEST_F(RcRound, AlarmRuleCounterValues)
{
    KnowModules(2);
    KnowSolar(3);
    RcAlarms(rep(alarm_module("00 "), 2), 2);
    dev->RoundDone();
    const auto seqs = keys_and_seqs(ctrl->rules);
    ASSERT_EQ(seqs.size(), 5U + 16U);
    KeySeqs expected;
    for (unsigned start : {6U, 8U}) {
        expected.emplace_back("VRN22KAC_RC_0", start);
        expected.emplace_back("VRN22KAC_RC_1", start + 1);
        for (int k = 2; k < 8; ++k) expected.emplace_back("VRN22KAC_RC_" + std::to_string(k), start + 2);
    }
    EXPECT_EQ(KeySeqs(seqs.begin() + 5, seqs.end()), expected);
}

TEST_F(RcRound, AlarmRuleTexts)
{
    KnowModules(2);
    RcAlarms(alarm_module("00 ") + alarm_module("00 ", "80 81 82 83 84 85 86 87 "), 2);
    dev->RoundDone();
    struct Row {
        const char* key;
        unsigned level;
        const char* signal;
        const char* name;
        const char* text;
    };
    const Row rows[] = {
        {"VRN22KAC_RC_0", 4, "06028", "整流模块通信状态告警", "模块2模块通讯中断告警状态"},
        {"VRN22KAC_RC_1", 3, "06024", "整流模块故障告警", "模块2模块故障告警状态"},
        {"VRN22KAC_RC_2", 4, "06029", "不均流", "模块2其他告警"},
        {"VRN22KAC_RC_3", 2, "06014", "交流输入电压过高告警", "模块2交流输入电压超过阈值"},
        {"VRN22KAC_RC_4", 2, "06015", "交流输入电压过低告警", "模块2交流输入电压超过阈值"},
        {"VRN22KAC_RC_5", 2, "06029", "交流不平衡", "模块2其他告警"},
        {"VRN22KAC_RC_6", 2, "06017", "交流输入缺相告警", "模块2交流输入缺相"},
        {"VRN22KAC_RC_7", 3, "06027", "整流模块温度过高告警", "模块2模块过温告警状态"},
    };
    ASSERT_EQ(ctrl->rules.size(), 2U + 16U);
    for (int k = 0; k < 8; ++k) {
        const rule_value& first = ctrl->rules[2 + k];
        EXPECT_EQ(first.active, 0) << k;
        const rule_value& r = ctrl->rules[10 + k];
        EXPECT_EQ(r.key, rows[k].key);
        EXPECT_EQ(r.level, rows[k].level);
        EXPECT_EQ(r.signal, rows[k].signal);
        EXPECT_EQ(r.name, rows[k].name);
        EXPECT_EQ(r.text, rows[k].text);
        EXPECT_EQ(r.active, 1) << k;  // each byte holds its own code
    }
    EXPECT_EQ(ctrl->rules[2].text, "模块1模块通讯中断告警状态");
}

// Each rule looks at its own byte for its own code: a neighbour's code activates nothing.
TEST_F(RcRound, AlarmRulesEachOwnByteAndCode)
{
    struct Case {
        const char* bytes;
        const char* active;  // one flag per rule
    } const cases[] = {
        {"80 00 00 00 00 00 00 00", "10000000"},
        {"81 00 00 00 00 00 00 00", "00000000"},
        {"00 80 00 00 00 00 00 00", "00000000"},
        {"00 00 00 00 00 00 00 87", "00000001"},
        {"00 00 82 00 84 00 86 00", "00101010"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto d = std::make_shared<KAVEXRC>();
        auto rc = std::make_shared<RecordingController>();
        d->SetController(rc);
        ASSERT_EQ(call(*d, &KAVEXRC::parse41_41, analog_reply(1, analog_module(V10, V1))), 39);
        ASSERT_EQ(call(*d, &KAVEXRC::parse41_44, counted_reply(1, alarm_module("00 ", c.bytes))), 12);
        d->RoundDone();
        ASSERT_EQ(rc->rules.size(), 9U);
        std::string got;
        for (int k = 0; k < 8; ++k) got += rc->rules[1 + k].active ? '1' : '0';
        EXPECT_EQ(got, c.active);
    }
}

// The task runs the batch check on the round's rules and nothing more; it keeps the device alive.
TEST_F(RcRound, CheckTaskOnlyRunsTheBatch)
{
    KnowModules(2);
    dev->RoundDone();
    ASSERT_EQ(ctrl->tasks.size(), 1U);
    ASSERT_TRUE(ctrl->batches.empty());
    std::weak_ptr<KAVEXRC> alive = dev;
    dev.reset();
    EXPECT_FALSE(alive.expired());
    ctrl->RunTasks();
    EXPECT_TRUE(alive.expired());
    ASSERT_EQ(ctrl->batches.size(), 1U);
    EXPECT_EQ(keys_and_seqs(ctrl->batches[0]), keys_and_seqs(ctrl->rules));
    EXPECT_TRUE(ctrl->stored.empty());
}

TEST_F(RcRound, EveryRoundStartsItsCountAnewAndPublishes)
{
    KnowModules(1);
    dev->RoundDone();
    dev->RoundDone();
    ctrl->RunTasks();
    ASSERT_EQ(ctrl->published.size(), 2U);
    EXPECT_EQ(ctrl->published[0].image.size(), ctrl->published[1].image.size());
    ASSERT_EQ(ctrl->batches.size(), 2U);
    EXPECT_EQ(keys_and_seqs(ctrl->batches[1]), keys_and_seqs(ctrl->batches[0]));
    EXPECT_TRUE(ctrl->stored.empty());
}

// The image grows when modules become known after rounds without them.
TEST_F(RcRound, ImageFollowsTheModuleCount)
{
    dev->RoundDone();
    KnowModules(2);
    KnowSolar(1);
    dev->RoundDone();
    ASSERT_EQ(ctrl->published.size(), 2U);
    EXPECT_EQ(ctrl->published[0].image.size(), 146U);
    EXPECT_EQ(ctrl->published[1].image.size(), 146U + 3U * 53U);
}

// A device not held by a shared pointer runs its checks at once instead of queueing a task
// that nothing would keep alive.
TEST(RcDevice, UnsharedDeviceRunsChecksAtOnce)
{
    auto rc = std::make_shared<RecordingController>();
    KAVEXRC d;
    d.SetController(rc);
    d.RoundDone();
    EXPECT_TRUE(rc->tasks.empty());
    EXPECT_EQ(rc->batches.size(), 1U);
}

// The template's own completion, which stores its history and keeps the batch result.
TEST(RcDevice, TemplateRoundStoresHistory)
{
    using Plain = PMBusPowerRC<tele_c_kavex_rc, tele_c_kavex_rc_channel, 5172>;
    auto rc = std::make_shared<RecordingController>();
    auto d = std::make_shared<Plain>();
    d->SetController(rc);
    ASSERT_EQ(d->parse41_41(fixture::hex(analog_reply(1, analog_module(V10, V1))).data(), 39), 39);
    d->RoundDone();
    ASSERT_EQ(rc->published.size(), 1U);
    EXPECT_EQ(rc->published[0].image.size(), 199U);
    EXPECT_EQ(rc->rules.size(), 1U);
    EXPECT_FALSE(d->BatchResult());
    rc->RunTasks();
    EXPECT_TRUE(d->BatchResult());
    ASSERT_EQ(rc->stored.size(), 1U);
    EXPECT_EQ(rc->stored[0].image, rc->published[0].image);
}

}  // namespace

namespace {

// A controller may query the rectifier device from inside every callback: it never calls the
// controller with its lock held. The template's own round completion stores history; the KAVEX
// one does not, so both run.
TEST(RcLocking, TheControllerMayQueryFromEveryCallback)
{
    using Base = PMBusPowerRC<tele_c_kavex_rc, tele_c_kavex_rc_channel, 5172>;
    auto ctrl = std::make_shared<QueryingController>();
    auto dev = std::make_shared<KAVEXRC>();
    dev->InitV(nullptr, kDataId, Json::Value());
    dev->SetController(ctrl);
    ctrl->query = [dev] {
        QueryingController::Ask([&dev] { return dev->Get_Value(0, "x"); });
        static_cast<void>(dev->Record());
        static_cast<void>(dev->Modules());
        static_cast<void>(dev->SolarModules());
        static_cast<void>(dev->Image());
    };
    testing::internal::CaptureStdout();
    // Replies with a log line each, a round of either kind and a restore.
    EXPECT_EQ(call(*dev, &KAVEXRC::parse41_41, analog_reply(1, V50 + "05 " + rep(V2, 5))), 6 + 25);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse41_43, counted_reply(1, "01 02 03 04 AA BB CC DD")), 10);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse41_44, counted_reply(2, rep(alarm_module("01 "), 2))), 0);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse43_41, analog_reply(1, V10 + "05 " + rep(V2, 5))), 6 + 25);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse43_43, counted_reply(1, "01 02 03 04 AA BB CC DD")), 10);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse43_44, counted_reply(2, rep(alarm_module("01 "), 2))), 0);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse42_46, V50 + V1 + "14 " + rep("22 ", 80)), 89);
    dev->RoundDone();
    dev->Base::RoundDone();
    std::vector<unsigned char> image = dev->Image();
    image.resize(kRecord + kBlock);  // the record and the rectifier block, without the solar one
    EXPECT_TRUE(dev->LoadFromCache(image.data(), static_cast<int>(image.size())));
    testing::internal::GetCapturedStdout();
    ctrl->ExpectEveryCallbackAnswered();
}

}  // namespace
