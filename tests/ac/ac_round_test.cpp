// Round completion: the published and stored image, the rule sequence and its numbering, the
// model's alarm rules and the check task.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ac_fixtures.h"
#include "querying_controller.h"

namespace {

using acfix::Bench;

// Gives the tests the device's pending rule list.
struct InspectableAC : KAVEXAC {
    using ZRVVDevice::pending_rules_;
};

// Feeds one analog reply and one alarm reply for a single input, and leaves the round to the
// caller. The alarm reply is 18 bytes: the input count, four states, a zero byte, a block length,
// eight block bytes and three current states (1 + 4 + 1 + 1 + 8 + 3). A failed ASSERT leaves just
// this helper, so the calling test still runs on.
void OneInput(Bench& b, const std::string& abcf, const std::string& block8, const std::string& iabc)
{
    // The analog parser writes to standard output, so that text is captured and dropped to keep
    // the test log readable.
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.Alarm(acfix::Alarm1(abcf, block8, iabc)), 18);
}

// Keeps the keys of the rules whose active flag is set. As a set it loses order and repeats: AC_4
// active on input 1 and on input 2 gives a single entry, so a test that cares which input it was
// has to look at the rule's position or text as well.
std::set<std::string> ActiveKeys(const std::vector<rule_value>& rules)
{
    std::set<std::string> out;
    for (const rule_value& r : rules) {
        if (r.active != 0) out.insert(r.key);
    }
    return out;
}

// An expected rule without its sequence number or data id. ExpectRules derives the number from the
// position in the list and compares the id with the bench's constant.
struct Rule {
    const char* key;
    const char* signal;
    unsigned level;
    const char* name;
    std::string text;
};

// The eleven rules of one input, in the order they are handed over. The keys are the same for
// every input; just the text carries the input number, counted from 1. The first four are the low
// limits, the next four the high limits, and the last three the missing phases, which have no
// frequency rule.
std::vector<Rule> InputRules(int input)
{
    const std::string p = "交流屏" + std::to_string(input);
    return {
        {"AC_0", "06015", 3, "交流输入电压过低告警", p + "输入线/相电压AB/A"},
        {"AC_1", "06015", 3, "交流输入电压过低告警", p + "输入线/相电压BC/B"},
        {"AC_2", "06015", 3, "交流输入电压过低告警", p + "输入线/相电压CA/C"},
        {"AC_3", "06019", 3, "交流输入频率过低告警", p + "频率"},
        {"AC_4", "06014", 2, "交流输入电压过高告警", p + "输入线/相电压AB/A"},
        {"AC_5", "06014", 2, "交流输入电压过高告警", p + "输入线/相电压BC/B"},
        {"AC_6", "06014", 2, "交流输入电压过高告警", p + "输入线/相电压CA/C"},
        {"AC_7", "06018", 2, "交流输入频率过高告警", p + "频率"},
        {"AC_8", "06017", 2, "交流输入缺相告警", p + "输入线/相电压AB/A"},
        {"AC_9", "06017", 2, "交流输入缺相告警", p + "输入线/相电压BC/B"},
        {"AC_10", "06017", 2, "交流输入缺相告警", p + "输入线/相电压CA/C"},
    };
}

// The nine current rules that follow the inputs once per round, however many inputs there are.
// Their keys start at AC_12, so AC_11 does not occur in the sequence, while the sequence numbers
// run on without a gap. The text is the same for all nine; the name tells the phase.
const std::vector<Rule> kPanelRules = {
    {"AC_12", "06029", 3, "A相输入电流低于下限", "其他告警"}, {"AC_13", "06029", 3, "B相输入电流低于下限", "其他告警"},
    {"AC_14", "06029", 3, "C相输入电流低于下限", "其他告警"}, {"AC_15", "06029", 3, "A相输入电流高于上限", "其他告警"},
    {"AC_16", "06029", 3, "B相输入电流高于上限", "其他告警"}, {"AC_17", "06029", 3, "C相输入电流高于上限", "其他告警"},
    {"AC_18", "06029", 3, "A相输入电流缺项", "其他告警"},     {"AC_19", "06029", 3, "B相输入电流缺项", "其他告警"},
    {"AC_20", "06029", 3, "C相输入电流缺项", "其他告警"},
};

// The eight rules the model adds after the panel rules. They share one name, so the text is what
// tells them apart.
const std::vector<Rule> kModelRules = {
    {"KAVEX_AC_0", "06022", 1, "第0告警", "交流输入空开跳"}, {"KAVEX_AC_1", "06023", 1, "第0告警", "交流输出空开跳"},
    {"KAVEX_AC_2", "06013", 1, "第0告警", "交流防雷器断"},   {"KAVEX_AC_3", "06029", 1, "第0告警", "交流输入1停电"},
    {"KAVEX_AC_4", "06016", 1, "第0告警", "交流输入2停电"},  {"KAVEX_AC_5", "06016", 1, "第0告警", "交流输入3停电"},
    {"KAVEX_AC_6", "06016", 1, "第0告警", "市电切换失败"},   {"KAVEX_AC_7", "06020", 1, "第0告警", "交流屏通讯中断"},
};

// Compares the complete list in order. The size is asserted first so that the loop cannot index
// past the end of a short list. Numbers start at 1 and follow the position, whatever the key says:
// with one input, AC_12 sits at index 11 and has number 12.
void ExpectRules(const std::vector<rule_value>& got, const std::vector<Rule>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(got[i].key, want[i].key);
        EXPECT_EQ(got[i].signal, want[i].signal);
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].data_id, acfix::kDataId);
    }
}

// One input gives 11 + 9 + 8 = 28 rules. State 1 on the first phase raises AC_0; block byte 0 with
// 05 raises KAVEX_AC_0 and byte 3 with E1 raises KAVEX_AC_3.
TEST(AcRound, OneInputRulesInOrderWithTheirNumbers)
{
    Bench b;
    OneInput(b, "01 00 00 00", "05 00 00 E1 00 00 00 00", "00 00 00");
    b.dev->RoundDone();
    std::vector<Rule> want = InputRules(1);
    want.insert(want.end(), kPanelRules.begin(), kPanelRules.end());
    want.insert(want.end(), kModelRules.begin(), kModelRules.end());
    ExpectRules(b.ctrl->rules, want);  // AC_0 is 1, AC_12 is 12, KAVEX_AC_0 is 21, KAVEX_AC_7 is 28
    EXPECT_EQ(ActiveKeys(b.ctrl->rules), (std::set<std::string>{"AC_0", "KAVEX_AC_0", "KAVEX_AC_3"}));
}

// With two inputs the eleven input rules come twice before the panel and model rules, which makes
// 2 x 11 + 9 + 8 = 39.
TEST(AcRound, TwoInputsRepeatThePerInputRules)
{
    Bench b;
    testing::internal::CaptureStdout();
    // Each input takes 17 bytes, four floats and a count of extra values, here zero. With the
    // leading input count and three current floats that is 1 + 2 x 17 + 12 = 47.
    ASSERT_EQ(b.Analog(acfix::kAnalog2), 47);
    testing::internal::GetCapturedStdout();
    // Input 2 has a_alert 2; its block count is wrong, which the model rules never look at.
    ASSERT_EQ(b.Alarm("02  00000000 00 08 0000000000000000  02000000 00 00  00 00 03"), 24);
    b.dev->RoundDone();
    std::vector<Rule> want = InputRules(1);
    const std::vector<Rule> second = InputRules(2);
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(), kPanelRules.begin(), kPanelRules.end());
    want.insert(want.end(), kModelRules.begin(), kModelRules.end());
    ExpectRules(b.ctrl->rules, want);  // inputs 1 to 22, panel 23 to 31, model 32 to 39
    ASSERT_EQ(b.ctrl->rules.size(), 39U);
    // AC_4 comes from the first state of input 2 and AC_20 from the third current state, which is
    // 3. The first input's block is all zero, so no model rule is active.
    EXPECT_EQ(ActiveKeys(b.ctrl->rules), (std::set<std::string>{"AC_4", "AC_20"}));
    // Index 11 + 4 skips the eleven rules of input 1 and lands on AC_4 of input 2. The key set
    // above cannot show which input raised it.
    EXPECT_EQ(b.ctrl->rules[11 + 4].text, "交流屏2输入线/相电压AB/A");
    EXPECT_EQ(b.ctrl->rules[11 + 4].active, 1);
}

// The state bytes of one alarm reply, three phases and the frequency in abcf and the three
// currents in iabc, with the rule keys they must activate.
struct StateCase {
    const char* abcf;
    const char* iabc;
    std::set<std::string> active;
};

// Checks how a state byte picks its rule. For a phase, 1 picks the low rule, 2 the high one and 3
// the missing one, so 03 01 02 gives AC_8, AC_1 and AC_6. Currents work alike from AC_12 on: 01 02
// 03 gives AC_12, AC_16 and AC_20. States 04 and FF activate nothing.
TEST(AcRound, AlarmStatesSelectTheirRules)
{
    const StateCase cases[] = {
        {"00 00 00 00", "00 00 00", {}},
        {"00 00 02 00", "00 00 00", {"AC_6"}},
        {"00 00 03 00", "00 00 00", {"AC_10"}},
        {"00 00 00 03", "00 00 00", {}},  // a missing frequency is no state of its own
        {"00 00 00 01", "00 00 00", {"AC_3"}},
        {"00 00 00 02", "00 00 00", {"AC_7"}},
        {"03 01 02 00", "00 00 00", {"AC_8", "AC_1", "AC_6"}},
        {"04 FF 00 00", "04 FF 00", {}},
        {"00 00 00 00", "01 02 03", {"AC_12", "AC_16", "AC_20"}},
        {"00 00 00 00", "03 01 02", {"AC_18", "AC_13", "AC_17"}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(std::string(c.abcf) + " / " + c.iabc);
        // A new bench per case keeps the states of one case out of the next.
        Bench b;
        OneInput(b, c.abcf, acfix::kQuiet8, c.iabc);
        b.dev->RoundDone();
        EXPECT_EQ(ActiveKeys(b.ctrl->rules), c.active);
    }
}

// One alarm block of the first input and the model rules it must activate.
struct ModelCase {
    const char* block;  // the first input's eight bytes
    std::set<std::string> active;
};

// Each model rule watches one byte for one value. Bytes 0, 1 and 2 react to 05, bytes 3 and 4 to
// E1, byte 5 to E3 and byte 6 to E2. Byte 4 drives two rules at once, KAVEX_AC_4 and KAVEX_AC_5.
// The last case puts values that count elsewhere into the wrong bytes and must raise nothing.
TEST(AcModelRules, ReadTheFirstInputsAlarmBytes)
{
    const ModelCase cases[] = {
        {"05 00 00 E1 00 00 00 00", {"KAVEX_AC_0", "KAVEX_AC_3"}},
        {"00 00 00 00 00 E3 00 00", {"KAVEX_AC_6"}},
        {"E1 00 00 00 00 00 00 00", {}},
        {"00 00 00 00 00 00 E2 00", {"KAVEX_AC_7"}},
        {"00 05 05 00 E1 00 00 00", {"KAVEX_AC_1", "KAVEX_AC_2", "KAVEX_AC_4", "KAVEX_AC_5"}},
        {"00 00 00 00 00 00 00 05", {}},  // byte 7 is unused
        {"00 00 00 05 05 E2 E3 E1", {}},  // each byte only with its own value
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.block);
        Bench b;
        OneInput(b, "00 00 00 00", c.block, "00 00 00");
        b.dev->RoundDone();
        ASSERT_EQ(b.ctrl->rules.size(), 28U);
        // The first 20 rules are the eleven of the input and the nine of the panel. What remains
        // are the eight model rules, numbered from 21.
        const std::vector<rule_value> model(b.ctrl->rules.begin() + 20, b.ctrl->rules.end());
        EXPECT_EQ(ActiveKeys(model), c.active);
        EXPECT_EQ(model.front().seq, 21U);
    }
}

// Without an eight-byte block for the first input the model rules are left out altogether, not
// handed over as inactive. The third case gives the second input a full block of 05 bytes, which
// must not stand in for the first input's short one.
TEST(AcModelRules, NoRulesWithoutTheFirstInputsFullBlock)
{
    const struct {
        const char* what;
        const char* analog;
        const char* alarm;  // nullptr: none decoded
    } cases[] = {
        {"no alarm reply yet", acfix::kAnalog1, nullptr},
        {"seven bytes", acfix::kAnalog1, "01 00000000 00 07 05050505050505 000000"},
        {"first wrong, second right", acfix::kAnalog2,
         "02 00000000 00 07 05050505050505  00000000 00 08 0505050505050505  000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        testing::internal::CaptureStdout();
        // The analog return value tells the layouts apart: 30 bytes for one input, 47 for two. The
        // expected rule count below is built from it.
        const int channels = b.Analog(c.analog) == 30 ? 1 : 2;
        testing::internal::GetCapturedStdout();
        if (c.alarm != nullptr) {
            // A block of the wrong length does not make the alarm reply as a whole fail; the
            // parser still reports bytes consumed.
            ASSERT_GT(b.Alarm(c.alarm), 0);
        }
        b.dev->RoundDone();
        // Eleven rules per input and nine for the panel, so 20 or 31, with none of the eight model
        // rules.
        EXPECT_EQ(b.ctrl->rules.size(), 11U * channels + 9U);
        // rfind with start position 0 can match at the beginning only, which makes it a prefix
        // test.
        for (const rule_value& r : b.ctrl->rules) EXPECT_EQ(r.key.rfind("KAVEX_", 0), std::string::npos) << r.key;
    }
}

// A round may complete before any reply was decoded. The image is then the bare 32-byte record,
// the nine panel rules are numbered from 1, and the data counts as ready.
TEST(AcRound, WithoutInputsOnlyThePanelRulesAndARecordImage)
{
    Bench b;
    b.dev->RoundDone();
    ASSERT_EQ(b.ctrl->published.size(), 1U);
    EXPECT_EQ(b.ctrl->published[0].kind, 5170);
    EXPECT_EQ(b.ctrl->published[0].data_id, acfix::kDataId);
    EXPECT_EQ(b.ctrl->published[0].image.size(), 32U);
    ExpectRules(b.ctrl->rules, kPanelRules);
    EXPECT_TRUE(b.dev->IsDataReady());
    // RoundDone publishes the image itself but leaves storing to the queued task, so nothing is in
    // the store until the tasks run.
    b.ctrl->RunTasks();
    ASSERT_EQ(b.ctrl->stored.size(), 1U);
    EXPECT_EQ(b.ctrl->stored[0].type, "kavex-ac");
    EXPECT_EQ(b.ctrl->stored[0].image, b.ctrl->published[0].image);
}

TEST(AcRound, StampsTheRecordAndPublishesItsImage)
{
    Bench b;
    OneInput(b, "00 00 00 00", acfix::kQuiet8, "00 00 00");
    // The clock is read on both sides of RoundDone because a tick may fall in between; the
    // record's stamp must equal one of the two readings.
    const ttime before = get_ttime(host::local_now());
    b.dev->RoundDone();
    const ttime after = get_ttime(host::local_now());
    const tele_c_kavex_ac rec = b.dev->Record();
    const ttime stamp = {rec.update_time[0], rec.update_time[1], rec.update_time[2], rec.update_time[3],
                         rec.update_time[4], rec.update_time[5], rec.update_time[6]};
    EXPECT_TRUE(stamp == before || stamp == after);
    EXPECT_EQ(b.dev->Image(), b.ctrl->published[0].image);
    // The 32-byte record and one 30-byte channel.
    EXPECT_EQ(b.dev->ImageSize(), 62U);
    EXPECT_EQ(b.dev->Record().data_id, acfix::kDataId);
    EXPECT_LE(host::local_seconds_now() - b.dev->LastUpdate(), 1);
}

// The task stores its own round's image even when later rounds have rewritten the device's
// buffer before it runs.
TEST(AcCheckTask, StoresTheImageOfItsOwnRound)
{
    // Both rounds complete before any task runs, so the two tasks are queued together and the
    // second round has already rewritten the device's data when the first one is executed.
    Bench b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    b.dev->RoundDone();
    ASSERT_EQ(b.Analog(acfix::kAnalog1Other), 30);
    b.dev->RoundDone();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.ctrl->published.size(), 2U);
    // If both rounds gave the same image, the comparison at the end could not tell whose image was
    // stored.
    ASSERT_NE(b.ctrl->published[0].image, b.ctrl->published[1].image);
    ASSERT_TRUE(b.ctrl->stored.empty());
    b.ctrl->RunTasks();
    ASSERT_EQ(b.ctrl->stored.size(), 2U);
    EXPECT_EQ(b.ctrl->stored[0].image, b.ctrl->published[0].image);
    EXPECT_EQ(b.ctrl->stored[1].image, b.ctrl->published[1].image);
}

// The rule list moves from the device into the task: after the round the device's list is empty
// but has room for at least nine rules. The device must be held by a shared pointer here, since
// the queued task shares ownership with the test.
TEST(AcCheckTask, RunsTheBatchOfTheRoundAndKeepsTheDeviceAlive)
{
    auto ctrl = std::make_shared<RecordingController>();
    auto dev = std::make_shared<InspectableAC>();
    dev->InitV(nullptr, acfix::kDataId, Json::Value());
    dev->SetController(ctrl);
    dev->RoundDone();
    EXPECT_TRUE(dev->pending_rules_.empty());
    EXPECT_GE(dev->pending_rules_.capacity(), 9U);
    std::weak_ptr<InspectableAC> watch = dev;
    // Drops the test's own reference. From here the queued task alone keeps the device alive, and
    // running it must release the device again.
    dev.reset();
    EXPECT_FALSE(watch.expired());  // the queued task owns it
    ctrl->batch_result = true;
    ctrl->RunTasks();
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(ctrl->batches.size(), 1U);
    EXPECT_EQ(ctrl->batches[0].size(), ctrl->rules.size());
    // No input was decoded, so the batch begins with the first panel rule.
    EXPECT_EQ(ctrl->batches[0].front().key, "AC_12");
    ASSERT_EQ(ctrl->stored.size(), 1U);
}

// One successful batch sets the flag for good: it reads false after a failed round, true after a
// successful one, and stays true when the third round's batch fails.
TEST(AcCheckTask, BatchResultIsSetAndNeverCleared)
{
    Bench b;
    // Tasks run inside RoundDone, so the flag can be read right after each round.
    b.ctrl->run_tasks_at_once = true;
    b.ctrl->batch_result = false;
    b.dev->RoundDone();
    EXPECT_FALSE(b.dev->BatchResult());
    b.ctrl->batch_result = true;
    b.dev->RoundDone();
    EXPECT_TRUE(b.dev->BatchResult());
    b.ctrl->batch_result = false;
    b.dev->RoundDone();
    EXPECT_TRUE(b.dev->BatchResult());
    // Identical rounds are each published and stored.
    EXPECT_EQ(b.ctrl->published.size(), 3U);
    EXPECT_EQ(b.ctrl->stored.size(), 3U);
    EXPECT_EQ(b.ctrl->batches.size(), 3U);
    EXPECT_EQ(b.ctrl->batches[2].front().seq, 1U);  // each round counts from 1
}

// A device on the stack has no shared owner, so a task could not keep it alive until later. The
// batch and the store call are therefore made within RoundDone and no task is queued.
TEST(AcCheckTask, ADeviceWithoutSharedOwnerChecksAtOnce)
{
    auto ctrl = std::make_shared<RecordingController>();
    KAVEXAC dev;
    dev.InitV(nullptr, acfix::kDataId, Json::Value());
    dev.SetController(ctrl);
    dev.RoundDone();
    EXPECT_TRUE(ctrl->tasks.empty());
    EXPECT_EQ(ctrl->batches.size(), 1U);
    EXPECT_EQ(ctrl->stored.size(), 1U);
}

}  // namespace

namespace {

// A controller may query the panel from inside every callback: the panel never calls it with its
// lock held (a controller whose log callback read "ia" used to deadlock).
TEST(AcLocking, TheControllerMayQueryFromEveryCallback)
{
    auto ctrl = std::make_shared<QueryingController>();
    auto dev = std::make_shared<KAVEXAC>();
    dev->InitV(nullptr, acfix::kDataId, Json::Value(Json::objectValue));
    dev->SetController(ctrl);
    // The query covers both kinds of names, the panel's currents and an input's values, and the
    // three getters that copy state out. Each of them would block if the caller still held the
    // panel's lock.
    ctrl->query = [dev] {
        QueryingController::Ask([&dev] { return dev->Get_Value(0, "ia"); });
        QueryingController::Ask([&dev] { return dev->Get_Value(0, "channel_0_a"); });
        static_cast<void>(dev->Record());
        static_cast<void>(dev->Channels());
        static_cast<void>(dev->Image());
    };
    testing::internal::CaptureStdout();
    // Replies with a log line each, a round, a refused reply and a restore.
    EXPECT_EQ(acfix::Bench::FeedTo(*dev, &KAVEXAC::parse40_41,
                                   "01 00005C43 00005D43 00805B43 00004842 02 11111111 22222222 "
                                   "00002041 00002841 00003041"),
              38);
    EXPECT_EQ(acfix::Bench::FeedTo(*dev, &KAVEXAC::parse40_43, "00 02 01"), 4);
    // The lengths inside this reply differ from the usual ones: after the four states come two
    // extra bytes, then a block of three. 1 + 4 + 1 + 2 + 1 + 3 + 3 makes the 15 bytes consumed.
    EXPECT_EQ(acfix::Bench::FeedTo(*dev, &KAVEXAC::parse40_44, "01 01 01 01 01 02 AA BB 03 CC DD EE 03 03 03"), 15);
    dev->RoundDone();
    // The reply announces one input but ends after two more bytes, so it is refused with -1.
    EXPECT_EQ(acfix::Bench::FeedTo(*dev, &KAVEXAC::parse40_41, "01 0000"), -1);
    // The image is copied out first, so the restore reads from a buffer that is not the device's
    // own.
    const std::vector<unsigned char> image = dev->Image();
    EXPECT_TRUE(dev->LoadFromCache(image.data(), static_cast<int>(image.size())));
    testing::internal::GetCapturedStdout();
    ctrl->ExpectEveryCallbackAnswered();
}

}  // namespace
