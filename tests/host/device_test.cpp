// The device framework's defaults and the services it gives every device.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/ZRVSPDevice.h"
#include "host/log_format.h"
#include "recording_controller.h"

namespace {

// Exercises the device base classes through a bare subclass, with a recording controller in the
// host's place. A rule raised on a device goes to the controller at once and also onto the
// device's pending list. The hand-over then empties that list into a check task together with the
// round's image. The controller runs the task inside the hand-over or later, when the test calls
// for it, and the later tests follow rule records from round to round through that reuse. Log
// rendering and the seven-byte time stamp are checked as free functions, without a device.
struct PlainDevice : ZRVSPDevice {
    // Starts at a length no test passes, so a call with length 0 can be told from no call at all.
    int last_len = -99;
    bool LoadFromCache(const unsigned char*, int len) override
    {
        last_len = len;
        // Accepts one length only, so a test can see both results travel back through the string
        // form.
        return len == 3;
    }
    using ZRVSPDevice::HandOverCheckTask;
    using ZRVVDevice::pending_rules_;
};

TEST(DeviceDefaults, AnswersAsADeviceWithoutValues)
{
    PlainDevice d;
    try {
        d.Get_Value(3, "ia");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
    // Starts at a non-zero value so that a refused control call which wrote to it would show.
    int out_len = 17;
    int out = 0;
    EXPECT_EQ(d.DeviceIoControl(100, nullptr, 0, &out, 4, out_len), -2);
    EXPECT_EQ(out_len, 17);
    EXPECT_EQ(d.GetChildVDevice(1), nullptr);
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
    d.RoundDone();
    EXPECT_FALSE(d.IsDataReady());
}

TEST(DeviceDefaults, StringImageGoesToTheByteForm)
{
    PlainDevice d;
    // The call has to go through the base type: the subclass declares only the byte form, and that
    // name hides the string form on the object itself.
    VDeviceInterface& as_seen_by_host = d;
    EXPECT_TRUE(as_seen_by_host.LoadFromCache(std::string("abc")));
    EXPECT_EQ(d.last_len, 3);
    // An empty string is still forwarded, with length 0, and the refusal comes from the byte form.
    EXPECT_FALSE(as_seen_by_host.LoadFromCache(std::string()));
    EXPECT_EQ(d.last_len, 0);
}

TEST(DeviceServices, ChildTakesItsParentsControllerAndId)
{
    auto ctrl = std::make_shared<RecordingController>();
    PlainDevice parent;
    parent.Init(ctrl, 1, Json::Value());
    PlainDevice child;
    // The child gets no controller of its own, only the parent pointer, so the log line below can
    // reach the controller only by way of the parent.
    EXPECT_TRUE(child.InitV(&parent, 42, Json::Value()));
    EXPECT_EQ(child.DataId(), 42U);
    child.InfoLog("hello {} {}", child.DataId(), "x");
    EXPECT_EQ(ctrl->logs, std::vector<std::string>{"hello 42 x"});
}

TEST(DeviceServices, RulesGoToThePendingListAndTheController)
{
    auto ctrl = std::make_shared<RecordingController>();
    PlainDevice d;
    d.Init(ctrl, 9, Json::Value());
    // No data id is passed here; the 9 expected in the record comes from Init.
    d.CheckThresholdBool(3, "AC_0", "06015", "name", "text", true, 1);
    ASSERT_EQ(d.pending_rules_.size(), 1U);
    const rule_value& r = d.pending_rules_[0];
    EXPECT_EQ(r.active, 1);
    EXPECT_EQ(r.key, "AC_0");
    EXPECT_EQ(r.signal, "06015");
    EXPECT_EQ(r.level, 3U);
    EXPECT_EQ(r.seq, 1U);
    EXPECT_EQ(r.data_id, 9U);
    ASSERT_EQ(ctrl->rules.size(), 1U);
    EXPECT_EQ(ctrl->rules[0].text, "text");
}

TEST(DeviceServices, LogLinesWithoutControllerAreDropped)
{
    PlainDevice d;
    d.InfoLog("nobody hears {}", 1);  // must not crash
    bool ran = false;
    // With no controller to queue it, the work runs before the call returns, which is why the flag
    // can be read on the next line.
    d.CheckThresholdWork([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(LogFormat, PlaceholdersAndArguments)
{
    struct Case {
        std::string got, want;
    };
    // An unsigned char has to print as the number 3, not as the character with that code.
    const unsigned char count = 3;
    // Surplus arguments are dropped and surplus placeholders stay as they are. Inserted text is
    // not scanned again, so "{}{}" with "{}" and 2 gives "{}2". Doubled braces are no escape: in
    // "{{}} {" the inner pair takes the 1, giving "{1} {".
    const Case cases[] = {
        {host::render_log("a {} b {}", 1U, std::string("x")), "a 1 b x"},
        {host::render_log("{} extra", 1, 2, 3), "1 extra"},
        {host::render_log("{} {} {}", 7), "7 {} {}"},
        {host::render_log("count {}", count), "count 3"},
        {host::render_log("ProcotolError %u read 40_43 m is %d max %d", 5U, 1, 0),
         "ProcotolError %u read 40_43 m is %d max %d"},
        {host::render_log("{}{}", std::string("{}"), 2), "{}2"},
        {host::render_log("{{}} {", 1, 2), "{1} {"},
        {host::render_log("", 1), ""},
        {host::render_log("tail {}", std::string()), "tail "},
        {host::render_log("f {}", 219.5F), "f 219.5"},
        // Each kind of argument as a stream prints it.
        {host::render_log("{} {} {}", 1234567.0, 1e-5, -0.0F), "1.23457e+06 1e-05 -0"},
        {host::render_log("{}|{}|{}", true, 'A', static_cast<signed char>(-3)), "true|65|-3"},
        {host::render_log("[{}][{}][{}]", static_cast<const char*>(nullptr), "lit", std::string_view("view")),
         "[][lit][view]"},
        {host::render_log("{} {}", -2147483647 - 1, 18446744073709551615UL), "-2147483648 18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TimeStamp, SevenBytesOfTheLocalTime)
{
    const boost::posix_time::ptime t(boost::gregorian::date(2026, 12, 18), boost::posix_time::time_duration(15, 4, 59));
    const ttime b = get_ttime(t);
    // The year takes two bytes, low byte first: 2026 is 0x07EA, hence EA 07. Month, day, hour,
    // minute and second follow, one byte each.
    EXPECT_EQ(b, (ttime{0xEA, 0x07, 12, 18, 15, 4, 59}));
    EXPECT_EQ(host::local_seconds(t) - host::local_seconds(t - boost::posix_time::seconds(61)), 61);
}

}  // namespace

namespace {

// The records a check task hands back are refilled in place: nothing of the earlier round's
// records shows through, whatever their lengths, and rounds with more rules than were handed
// back still work.
TEST(DeviceServices, RecycledRuleRecordsCarryOnlyTheNewRound)
{
    auto ctrl = std::make_shared<RecordingController>();
    ctrl->run_tasks_at_once = true;
    auto d = std::make_shared<PlainDevice>();
    d->Init(ctrl, 9, Json::Value());
    // Long texts come first, so that any remainder left behind by the shorter ones of the next
    // round would show.
    d->CheckThresholdBool(3, "AC_10", "06017", "交流输入缺相告警", std::string("交流屏12输入线/相电压CA/C"), true, 1);
    d->CheckThresholdBool(2, std::string("AC_4"), std::string("06014"), std::string("name"), std::string("t"), false,
                          2);
    // A round may be handed over without an image. As tasks run at once here, the batch is
    // recorded before this call returns.
    d->HandOverCheckTask(nullptr, 0);
    ASSERT_EQ(ctrl->batches.size(), 1U);
    EXPECT_TRUE(d->pending_rules_.empty());

    d->CheckThresholdBool(1, "X", "1", "n", std::string("short"), false, 7);
    d->CheckThresholdBool(4, std::string("KAVEX_AC_7"), std::string("06020"), std::string("第0告警"),
                          std::string("交流屏通讯中断"), true, 8);
    // This form builds the text from a prefix, a number and a suffix: "直流", 1 and "电池熔丝故障告警"
    // become "直流1电池熔丝故障告警". The name is passed separately and stays without the number.
    d->CheckThresholdBool(3, "DC_3", "06001", "电池熔丝故障告警", "直流", 1, "电池熔丝故障告警", true, 9);
    ASSERT_EQ(d->pending_rules_.size(), 3U);
    const rule_value& a = d->pending_rules_[0];
    EXPECT_EQ(a.key, "X");
    EXPECT_EQ(a.signal, "1");
    EXPECT_EQ(a.name, "n");
    EXPECT_EQ(a.text, "short");
    EXPECT_EQ(a.active, 0);
    EXPECT_EQ(a.level, 1U);
    EXPECT_EQ(a.seq, 7U);
    EXPECT_EQ(d->pending_rules_[1].text, "交流屏通讯中断");
    EXPECT_EQ(d->pending_rules_[1].seq, 8U);
    EXPECT_EQ(d->pending_rules_[2].key, "DC_3");
    EXPECT_EQ(d->pending_rules_[2].data_id, 9U);
    EXPECT_EQ(ctrl->rules.back().text, "直流1电池熔丝故障告警");
    EXPECT_EQ(ctrl->rules.back().name, "电池熔丝故障告警");
}

// A check task that runs only after later rounds have ended still checks and stores its own
// round: later rounds write their rules and images elsewhere until it has handed its lists back.
TEST(DeviceServices, LateCheckTasksSeeOnlyTheirOwnRound)
{
    auto ctrl = std::make_shared<RecordingController>();
    auto d = std::make_shared<PlainDevice>();
    d->Init(ctrl, 5, Json::Value());
    // Plays one whole round: rules numbered from 1, then the hand-over. The image is a local array
    // that is gone once the lambda returns, so a task run later can only store the right bytes if
    // the hand-over copied them.
    const auto round = [&](const std::vector<std::string>& texts, unsigned char image_byte) {
        unsigned short seq = 1;
        for (const auto& t : texts) d->CheckThresholdBool(1, "K", "S", "N", t, true, seq++);
        const unsigned char image[] = {image_byte, image_byte};
        d->HandOverCheckTask(image, sizeof image);
    };
    const auto texts_of = [](const std::vector<rule_value>& rules) {
        std::vector<std::string> out;
        for (const auto& r : rules) out.push_back(r.text);
        return out;
    };
    // Rule counts go 2, 3, 3, 1, 2 and text lengths vary, so a record kept from a longer round or
    // a text not fully replaced would change a batch.
    const std::vector<std::vector<std::string>> rounds{{"一号整流模块故障", "二号整流模块故障"},
                                                       {"b1", "交流屏1输入线/相电压AB/A", "b3"},
                                                       {"c1", "c2", "c3"},
                                                       {"d1"},
                                                       {"e1", "e2"}};

    round(rounds[0], 1);
    round(rounds[1], 2);
    ctrl->RunTasks();  // both late: the second round's hand-off found nothing handed back
    round(rounds[2], 3);  // its hand-off takes what the tasks handed back
    round(rounds[3], 4);  // refills one of those records while the third round's task still waits
    round(rounds[4], 5);  // the two records left over are not carried into this round
    ctrl->RunTasks();

    // Tasks run in the order they were handed over, so batch k belongs to round k even though the
    // five ran in two groups.
    ASSERT_EQ(ctrl->batches.size(), rounds.size());
    for (std::size_t k = 0; k < rounds.size(); ++k) EXPECT_EQ(texts_of(ctrl->batches[k]), rounds[k]) << "round " << k;
    EXPECT_EQ(ctrl->batches[1][1].seq, 2U);
    ASSERT_EQ(ctrl->stored.size(), rounds.size());
    // Counts from 1 because each round's image is filled with its own number; round 3 is found at
    // index 2 as two bytes of 3.
    for (unsigned char k = 1; k <= rounds.size(); ++k) {
        EXPECT_EQ(ctrl->stored[k - 1].image, std::vector<unsigned char>(2, k));
    }
}

}  // namespace

namespace {

// A recycled record keeps its texts when the same rule comes again and takes the new ones when
// anything of them differs: a new number of the same width, a longer or shorter text, another
// key, and a numbered text too long to be put together on the stack.
TEST(DeviceServices, RecycledRecordsSeeEveryChangeOfANumberedText)
{
    auto ctrl = std::make_shared<RecordingController>();
    ctrl->run_tasks_at_once = true;
    auto d = std::make_shared<PlainDevice>();
    d->Init(ctrl, 4, Json::Value());
    const std::string long_head(300, 'h');
    struct Case {
        const char* key;
        std::string head;
        std::size_t number;
        const char* tail;
        std::string text;
    };
    const std::vector<std::vector<Case>> rounds{
        {{"AC_3", "交流屏", 1, "频率", "交流屏1频率"}, {"RC_0", "模块", 12, "故障", "模块12故障"}},
        {{"AC_3", "交流屏", 1, "频率", "交流屏1频率"}, {"RC_0", "模块", 12, "故障", "模块12故障"}},
        {{"AC_3", "交流屏", 2, "频率", "交流屏2频率"}, {"RC_0", "模块", 3, "故障", "模块3故障"}},
        {{"AC_7", "交流屏", 2, "频率", "交流屏2频率"}, {"RC_0", long_head, 3, "!", long_head + "3!"}},
        {{"AC_7", "交流屏", 2, "频率", "交流屏2频率"}, {"RC_0", "模块", 3, "故障", "模块3故障"}},
    };
    for (std::size_t n = 0; n < rounds.size(); ++n) {
        ctrl->rules.clear();
        unsigned short seq = 1;
        for (const Case& c : rounds[n])
            d->CheckThresholdBool(2, c.key, "06024", "name", c.head, c.number, c.tail, true, seq++);
        ASSERT_EQ(ctrl->rules.size(), rounds[n].size());
        for (std::size_t i = 0; i < rounds[n].size(); ++i) {
            EXPECT_EQ(ctrl->rules[i].key, rounds[n][i].key) << "round " << n << ", rule " << i;
            EXPECT_EQ(ctrl->rules[i].text, rounds[n][i].text) << "round " << n << ", rule " << i;
        }
        d->HandOverCheckTask(nullptr, 0);
    }
}

}  // namespace

namespace {

// A rule is reported unchanged only when every field is what the same place of the device's
// previous round held, and only when that round's check task has run (its records are what the
// rule is compared with).
TEST(DeviceServices, ARuleIsUnchangedOnlyWhenItsPreviousRoundHadItSo)
{
    auto ctrl = std::make_shared<RecordingController>();
    auto d = std::make_shared<PlainDevice>();
    d->Init(ctrl, 6, Json::Value());
    struct Rule {
        int level;
        const char* key;
        const char* signal;
        const char* name;
        const char* text;
        bool active;
        unsigned short seq;
    };
    const Rule a{3, "AC_0", "06015", "低", "交流屏1频率", false, 1};
    const Rule b{2, "AC_4", "06014", "高", "交流屏1频率", true, 2};
    const auto with = [](Rule r, auto change) {
        change(r);
        return r;
    };
    struct Round {
        std::vector<Rule> rules;
        bool tasks_run;  // before the round: the check tasks queued so far run
        std::vector<bool> unchanged;
    };
    const std::vector<Round> rounds{
        {{a, b}, true, {false, false}},  // nothing before
        {{a, b}, true, {true, true}},
        {{with(a, [](Rule& r) { r.active = true; }), b}, true, {false, true}},
        {{a, b}, true, {false, true}},
        {{a, with(b, [](Rule& r) { r.level = 1; })}, true, {true, false}},
        {{a, with(b, [](Rule& r) { r.level = 1; })}, true, {true, true}},
        {{with(a, [](Rule& r) { r.key = "AC_1"; }), b}, true, {false, false}},
        {{a, with(b, [](Rule& r) { r.signal = "06016"; })}, true, {false, false}},
        {{with(a, [](Rule& r) { r.name = "低低"; }), with(b, [](Rule& r) { r.signal = "06016"; })},
         true,
         {false, true}},
        {{a, with(b, [](Rule& r) { r.text = "交流屏2频率"; })}, true, {false, false}},
        {{a, with(b, [](Rule& r) { r.seq = 3; })}, true, {true, false}},
        {{a, b, b}, true, {true, false, false}},  // a place the previous round did not have
        {{a}, true, {true}},
        {{a}, false, {false}},  // the previous round's task has not run
        {{a}, false, {false}},
        {{a}, true, {true}},  // both ran: the newer one's records are the spare ones
    };
    for (std::size_t n = 0; n < rounds.size(); ++n) {
        if (rounds[n].tasks_run) ctrl->RunTasks();
        ctrl->unchanged.clear();
        for (const Rule& r : rounds[n].rules) {
            d->CheckThresholdBool(r.level, r.key, r.signal, r.name, r.text, r.active, r.seq);
        }
        EXPECT_EQ(ctrl->unchanged, rounds[n].unchanged) << "round " << n;
        d->HandOverCheckTask(nullptr, 0);
    }
}

}  // namespace
