// The DC screen's record: the analog and alarm blocks as the unit sends them, value queries,
// history images and the "appSetting" dead bands.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dc_fixture.h"
#include "json_fixture.h"

namespace {

using dcfix::Rig;
using fixture::hex;

const std::string kErr = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError 7 ";

struct BlockCase {
    const char* name;
    std::string block;              // the screen block as given to the parser, all of it
    int used;                       // what the parser returns
    std::string section;            // the record's bytes of that block afterwards
    std::vector<std::string> logs;  // controller lines, in order
};

std::string PrintName(const testing::TestParamInfo<BlockCase>& info) { return info.param.name; }
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------------------------
// Analog block 0x42/0x41. Every case runs on a record that already holds
//   v 50.0, i 10.0, two groups 5.0 / 6.0, no branches, two user values 4.0 / 9.0
// so that what a case leaves alone is visible. The section compared is record bytes 4 to 39:
//   v         i         M  bat_i[0]  bat_i[1]  N  P  user_p[0] user_p[1] user_p[2] user_p[3]
const char* const kAnalogBefore = "00004842 00002041 02 0000a040 0000c040 00 02 00008040 00001041";
constexpr std::size_t kAnalogFrom = dc_layout::kV;
constexpr std::size_t kAnalogTo = dc_layout::kUserP + 4 * dc_layout::kFloat;

const BlockCase kAnalogCases[] = {
    {"OneGroupNoUserValues", "00004042 00004041 01 0000a840 00 00", 15,
     "00004042 00004041 01 0000a840 0000c040 00 00 00008040 00001041 00000000 00000000", {}},
    {"ThreeGroupsAreSkipped", "00004042 00004041 03 11111111 22222222 33333333 00 01 00002040", 27,
     "00004042 00004041 03 0000a040 0000c040 00 01 00002040 00001041 00000000 00000000",
     {kErr + "read dc_m is 3, MAX_M is 2"}},
    {"BranchCurrentsAreSkipped", "00004042 00004041 00 02 11111111 22222222 00", 19,
     "00004042 00004041 00 0000a040 0000c040 02 00 00008040 00001041 00000000 00000000",
     {kErr + "read dc_n is 2, MAX_N is 0"}},
    // 28 user values: the rest of the reply (here five more bytes) counts as taken.
    {"TooManyUserValuesTakeTheRest", "00004042 00004041 00 00 1c 0102030405", 16,
     "00004042 00004041 00 0000a040 0000c040 00 1c 00008040 00001041 00000000 00000000",
     {kErr + "read p_count is 28, support user_p max is 27"}},
    // Four equal non-zero bytes are the unit's blank; only user values are read that way.
    {"BlankUserValues", "20202020 00004041 00 00 04 20202020 00000000 41414141 01020304", 27,
     "20202020 00004041 00 0000a040 0000c040 00 04 cdccccbd 00000000 cdccccbd 01020304", {}},
    {"OneByteShort", "00004042 00004041 01 0000a840 00", -1,
     "00004042 00004041 01 0000a840 0000c040 00 02 00008040 00001041 00000000 00000000",
     {kErr + "parse 42_41 block needs 15 bytes, 14 given"}},
    {"UserValuesCut", "00004042 00004041 00 00 02 00002040", -1,
     "00004042 00004041 00 0000a040 0000c040 00 02 00008040 00001041 00000000 00000000",
     {kErr + "parse 42_41 block needs 19 bytes, 15 given"}},
    {"SkippedGroupsCut", "00004042 00004041 03 11111111", -1,
     "00004042 00004041 03 0000a040 0000c040 00 02 00008040 00001041 00000000 00000000",
     {kErr + "read dc_m is 3, MAX_M is 2", kErr + "parse 42_41 block needs 23 bytes, 13 given"}},
};

class AnalogBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(AnalogBlock, Decodes)
{
    const BlockCase& c = GetParam();
    Rig rig;
    ASSERT_EQ(dcfix::parse41(*rig.dev, kAnalogBefore), 27);
    rig.ctrl->logs.clear();

    EXPECT_EQ(dcfix::parse41(*rig.dev, c.block), c.used);
    const tele_c_kavex_dc r = rig.dev->Record();
    EXPECT_EQ(dcfix::slice(r, kAnalogFrom, kAnalogTo), hex(c.section));
    EXPECT_EQ(rig.ctrl->logs, c.logs);
    EXPECT_EQ(r.data_id, dcfix::kDataId);
    EXPECT_EQ(dcfix::slice(r, kAnalogTo, sizeof r), std::vector<unsigned char>(sizeof r - kAnalogTo, 0))
        << "nothing is written past the block's fields";
}

INSTANTIATE_TEST_SUITE_P(Dc, AnalogBlock, testing::ValuesIn(kAnalogCases), PrintName);

TEST(AnalogBlockHead, PrintsTheFirstFourBytesOnly)
{
    Rig rig;
    testing::internal::CaptureStdout();
    dcfix::parse41(*rig.dev, "00004042 00004041 01 0000a840 00 00");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse 42 41: 0 0 40 42\n");

    // Fewer than four bytes: no line, since there is nothing to show without reading past them.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dcfix::parse41(*rig.dev, "000040"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------------------------
// Alarm block 0x42/0x44, on a record that already holds
//   v_alert 2, ten fuses all 01, two user states 07 07.
// The section compared is record bytes 131 to 147:
//   v_alert fuse_m fuse_alert[0..9] alert_p_count alert_p[0..2]
const char* const kAlarmBefore = "02 0a 01010101010101010101 02 0707";
constexpr std::size_t kAlarmFrom = dc_layout::kVAlert;
constexpr std::size_t kAlarmTo = dc_layout::kAlertP + 3;

const BlockCase kAlarmCases[] = {
    {"TenFuses", "01 0a 00030000000000000003 02 0506", 15, "01 0a 00030000000000000003 02 0506 00", {}},
    // Fuse states past the tenth are skipped, and that is no protocol error.
    {"TwelveFuses", "00 0c 0102030405060708090a0b0c 00", 15, "00 0c 0102030405060708090a 00 0707 00", {}},
    {"NoFusesNoStates", "01 00 00", 3, "01 00 01010101010101010101 00 0707 00", {}},
    {"OneByteShort", "01 0a 00030000000000000003 02 05", -1, "01 0a 00030000000000000003 02 0707 00",
     {kErr + "parse 42_44 block needs 15 bytes, 14 given"}},
    {"FusesCut", "01 0a 0000", -1, "01 0a 01010101010101010101 02 0707 00",
     {kErr + "parse 42_44 block needs 13 bytes, 4 given"}},
};

class AlarmBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(AlarmBlock, Decodes)
{
    const BlockCase& c = GetParam();
    Rig rig;
    ASSERT_EQ(dcfix::parse44(*rig.dev, kAlarmBefore), 15);
    rig.ctrl->logs.clear();

    EXPECT_EQ(dcfix::parse44(*rig.dev, c.block), c.used);
    const tele_c_kavex_dc r = rig.dev->Record();
    EXPECT_EQ(dcfix::slice(r, kAlarmFrom, kAlarmTo), hex(c.section));
    EXPECT_EQ(rig.ctrl->logs, c.logs);
}

INSTANTIATE_TEST_SUITE_P(Dc, AlarmBlock, testing::ValuesIn(kAlarmCases), PrintName);

TEST(AlarmBlockLimits, UserStatesBeyondTheLimitAreSkipped)
{
    Rig rig;
    std::string block = "00 00 58";  // 88 user states: 87 of 2a, then 2b
    for (int k = 0; k < 87; ++k) block += " 2a";
    block += " 2b";
    EXPECT_EQ(dcfix::parse44(*rig.dev, block), 3 + 88);
    const tele_c_kavex_dc r = rig.dev->Record();
    EXPECT_EQ(r.alert_p_count, 88);
    EXPECT_EQ(dcfix::slice(r, dc_layout::kAlertP, dc_layout::kUpdateTime), std::vector<unsigned char>(87, 0x2a));
    EXPECT_EQ(dcfix::slice(r, dc_layout::kUpdateTime, sizeof r), std::vector<unsigned char>(7, 0));
    EXPECT_EQ(rig.ctrl->logs, std::vector<std::string>{kErr + "read 42_44 p is 88,  alert_p is 87"});
}

// A child after one that claimed more than was left gets a zero or negative length: it must
// read nothing (the pointer given is the end of a heap block) and refuse.
TEST(BlockLength, ZeroOrNegativeReadsNothing)
{
    for (const int len : {0, -1, -200}) {
        SCOPED_TRACE(len);
        Rig rig;
        const auto before = dcfix::image(rig.dev->Record());
        const auto block = dcfix::exact({0x11});
        const unsigned char* end = block.get() + 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(rig.dev->parse42_41(end, len), -1);
        EXPECT_EQ(rig.dev->parse42_44(end, len), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(dcfix::image(rig.dev->Record()), before);
        const std::string given = std::to_string(len) + " given";
        EXPECT_EQ(rig.ctrl->logs, (std::vector<std::string>{kErr + "parse 42_41 block needs 11 bytes, " + given,
                                                            kErr + "parse 42_44 block needs 3 bytes, " + given}));
    }
}

// ---------------------------------------------------------------------------------------------
// Value queries.

// Queries "v" with the last update `age` seconds back; again if the clock's second turned
// meanwhile, so the boundary does not depend on when the test runs.
std::string RefusalAtAge(KAVEXDC& dev, std::int64_t age)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::int64_t now = host::local_seconds_now();
        dev.SetLastUpdate(now - age);
        const std::string r = dcfix::refusal(dev, "v");
        if (host::local_seconds_now() == now) return r;
    }
    ADD_FAILURE() << "the clock kept turning";
    return "?";
}

TEST(DcValues, AnswersVoltageAndCurrentOnly)
{
    Rig rig;
    EXPECT_EQ(dcfix::refusal(*rig.dev, "v"), "数据未就绪");
    dcfix::parse41(*rig.dev, kAnalogBefore);
    EXPECT_EQ(dcfix::refusal(*rig.dev, "v"), "数据未就绪") << "a reply alone does not make the data ready";

    rig.dev->RoundDone();
    EXPECT_FLOAT_EQ(rig.dev->Get_Value(0, "v"), 50.0F);
    EXPECT_FLOAT_EQ(rig.dev->Get_Value(9, "i"), 10.0F);
    for (const char* name : {"bat_i", "user_p", "V", "", "v_alert"}) {
        EXPECT_EQ(dcfix::refusal(*rig.dev, name), "数据未就绪") << name;
    }
}

TEST(DcValues, TimeOutAtSixtyOneSeconds)
{
    Rig rig;
    dcfix::parse41(*rig.dev, kAnalogBefore);
    rig.dev->RoundDone();
    EXPECT_EQ(RefusalAtAge(*rig.dev, 60), "");
    EXPECT_EQ(RefusalAtAge(*rig.dev, 61), "数据已超时");
    EXPECT_EQ(RefusalAtAge(*rig.dev, -3600), "") << "a clock set back gives no time-out";
}

// Queries from another thread while the serial loop parses and closes rounds; meaningful under
// the thread sanitizer, harmless elsewhere.
TEST(DcValues, QueriesWhileTheSerialLoopWrites)
{
    Rig rig;
    rig.ctrl->run_tasks_at_once = true;
    dcfix::parse41(*rig.dev, kAnalogBefore);
    rig.dev->RoundDone();
    const auto other = hex("00004042 00004041 01 0000a840 00 00");
    std::thread reader([&] {
        for (int k = 0; k < 2000; ++k) {
            const float v = rig.dev->Get_Value(0, "v");
            EXPECT_TRUE(v == 50.0F || v == 48.0F) << v;
        }
    });
    testing::internal::CaptureStdout();  // the analog head lines
    for (int k = 0; k < 200; ++k) {
        rig.dev->parse42_41(other.data(), static_cast<int>(other.size()));
        rig.dev->RoundDone();
    }
    reader.join();
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------------
// History images.

TEST(DcImage, OnlyAnImageOfTheRecordsSizeIsTaken)
{
    std::vector<unsigned char> fresh(238, 0);
    fresh[0] = dcfix::kDataId;
    std::vector<unsigned char> stored(239);
    for (std::size_t k = 0; k < stored.size(); ++k) stored[k] = static_cast<unsigned char>(k);
    for (const int len : {237, 239, 0, -238}) {
        SCOPED_TRACE(len);
        Rig rig;
        EXPECT_FALSE(rig.dev->LoadFromCache(stored.data(), len));
        EXPECT_FALSE(rig.dev->IsDataReady());
        EXPECT_EQ(dcfix::image(rig.dev->Record()), fresh);
    }

    Rig rig;
    EXPECT_FALSE(rig.dev->LoadFromCache(nullptr, 238));
    EXPECT_TRUE(rig.dev->LoadFromCache(stored.data(), 238));
    EXPECT_TRUE(rig.dev->IsDataReady());
    const std::vector<unsigned char> first(stored.begin(), stored.begin() + 238);
    EXPECT_EQ(dcfix::image(rig.dev->Record()), first) << "all of it, data_id and update_time included";
    EXPECT_FLOAT_EQ(rig.dev->Get_Value(0, "v"), fixture::get_float(first.data() + dc_layout::kV));
}

TEST(DcImage, ARefusedImageLeavesAReadyDeviceAsItWas)
{
    Rig rig;
    dcfix::parse41(*rig.dev, kAnalogBefore);
    rig.dev->RoundDone();
    const auto before = dcfix::image(rig.dev->Record());
    EXPECT_FALSE(rig.dev->LoadFromCache(std::string(239, '\x55')));
    EXPECT_TRUE(rig.dev->IsDataReady());
    EXPECT_EQ(dcfix::image(rig.dev->Record()), before);
    EXPECT_TRUE(rig.dev->LoadFromCache(std::string(238, '\x55')));
    EXPECT_EQ(dcfix::image(rig.dev->Record()), std::vector<unsigned char>(238, 0x55));
}

// ---------------------------------------------------------------------------------------------
// Construction and "appSetting".

TEST(DcSettings, NewDeviceIsAllZero)
{
    KAVEXDC dev;
    EXPECT_EQ(dev.DeviceType(), "kavex-dc");
    EXPECT_EQ(dcfix::image(dev.Record()), std::vector<unsigned char>(238, 0));
    EXPECT_FLOAT_EQ(dev.DiffV(), 0.1F);
    EXPECT_FLOAT_EQ(dev.DiffI(), 20.0F);
}

struct SettingCase {
    const char* name;
    const char* json;
    float diff_v;
    float diff_i;
};

const SettingCase kSettingCases[] = {
    {"NoAppSetting", R"({"data_id": 9})", 0.1F, 20.0F},
    {"NumbersAndText", R"({"appSetting": {"diff_v": 5, "diff_i": "2.5"}})", 5.0F, 2.5F},
    {"OnlyOne", R"({"appSetting": {"diff_i": 7.25}})", 0.1F, 7.25F},
    {"TextWithoutANumber", R"({"appSetting": {"diff_v": "abc", "diff_i": "3V"}})", 0.0F, 3.0F},
    {"AppSettingAnArray", R"({"appSetting": [1, 2]})", 0.1F, 20.0F},
    // An object or array has no text to read; it keeps the default rather than throwing.
    {"DeadBandAnObject", R"({"appSetting": {"diff_v": {"x": 1}, "diff_i": [4]}})", 0.1F, 20.0F},
    {"SettingNotAnObject", R"(42)", 0.1F, 20.0F},
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.json; }

class DcSettingCase : public testing::TestWithParam<SettingCase> {};

TEST_P(DcSettingCase, ReadsTheDeadBands)
{
    const SettingCase& c = GetParam();
    KAVEXDC dev;
    EXPECT_TRUE(dev.InitV(nullptr, 9, fixture::json(c.json)));
    EXPECT_EQ(dev.DataId(), 9U);
    EXPECT_EQ(dev.Record().data_id, 9U);
    EXPECT_FLOAT_EQ(dev.DiffV(), c.diff_v);
    EXPECT_FLOAT_EQ(dev.DiffI(), c.diff_i);
}

INSTANTIATE_TEST_SUITE_P(Dc, DcSettingCase, testing::ValuesIn(kSettingCases),
                         [](const testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.name); });

}  // namespace
