// The three AC parsers, from a table of hex blocks: each case is a panel's share of one reply,
// what the parser returns, the record's and the channels' bytes afterwards, its log lines and
// its standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ac_fixtures.h"

namespace {

using acfix::Bench;
using acfix::Bytes;
using Parser = int (KAVEXAC::*)(const unsigned char*, int);
using Steps = std::vector<std::pair<Parser, std::string>>;

TEST(AcConstruction, FreshDeviceIsZeroedAndNamed)
{
    KAVEXAC dev;
    EXPECT_EQ(dev.DeviceType(), "kavex-ac");
    const tele_c_kavex_ac rec = dev.Record();
    const std::vector<unsigned char> zero(sizeof rec, 0);
    EXPECT_EQ(std::memcmp(&rec, zero.data(), sizeof rec), 0);
    EXPECT_TRUE(dev.Channels().empty());
    EXPECT_EQ(dev.ImageSize(), 0U);
    EXPECT_FLOAT_EQ(dev.DiffV(), 20.0F);
    EXPECT_FLOAT_EQ(dev.DiffI(), 20.0F);
    EXPECT_EQ(tele_c_kavex_ac::AIRLOCK_MAX(), 0);
    EXPECT_EQ(tele_c_kavex_ac::P40_43_SIZE(), 3);
    EXPECT_EQ(tele_c_kavex_ac_channel::P40_41_SIZE(), 0);
    EXPECT_EQ(tele_c_kavex_ac_channel::p40_44_SIZE(), 8);
}

struct InitCase {
    const char* config;
    float diff_v;
    float diff_i;
};

TEST(AcInitV, ReadsTheThresholdsOfAppSetting)
{
    const InitCase cases[] = {
        {R"({})", 20.0F, 20.0F},
        {R"({"appSetting": {"diff_v": "5"}})", 5.0F, 20.0F},
        {R"({"appSetting": {"diff_v": 5, "diff_i": 2.5}})", 5.0F, 2.5F},
        {R"({"appSetting": {"diff_v": "abc", "diff_i": "7.5"}})", 0.0F, 7.5F},
        {R"({"appSetting": {"diff_i": 3}})", 20.0F, 3.0F},
        {R"({"appSetting": [1, 2]})", 20.0F, 20.0F},
        {R"({"appSetting": null})", 20.0F, 20.0F},
        {R"({"appSetting": "diff_v"})", 20.0F, 20.0F},
        // Neither is a number in any form: ignored like any malformed setting.
        {R"({"appSetting": {"diff_v": [5], "diff_i": {"x": 1}}})", 20.0F, 20.0F},
        {R"([1, 2])", 20.0F, 20.0F},
        {R"(5)", 20.0F, 20.0F},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.config);
        Json::Value config;
        ASSERT_TRUE(Json::Reader().parse(c.config, config));
        KAVEXAC dev;
        EXPECT_TRUE(dev.InitV(nullptr, 42, config));
        EXPECT_FLOAT_EQ(dev.DiffV(), c.diff_v);
        EXPECT_FLOAT_EQ(dev.DiffI(), c.diff_i);
        EXPECT_EQ(dev.Record().data_id, 42U);
        EXPECT_EQ(dev.DataId(), 42U);
    }
}

// ---------------------------------------------------------------------------------------------
// The record is compared from byte 4 to byte 25 (data id and time stamp aside):
//   ia        ib        ic        cc ac pc p40_43  ia ib ic (alarm states)
// and every channel record in full (30 bytes each):
//   a         b         c         f         pc aa ba ca fa qc p40_44 (8)
const char* const kRecord0 = "00000000 00000000 00000000 00 00 00 000000 000000";
const char* const kRecord1 = "00002041 00002841 00003041 01 00 00 000000 000000";  // after kAnalog1
const char* const kChannel1 = "00005C43 00005D43 00805B43 00004842 00 00000000 00 0000000000000000";
const char* const kTrace1 = "a:220 b:221 c:219.5 f:50\n";

// One input with new values: 230 231 229.5 60, currents 3.0 4.0 5.0 (30 bytes).
const char* const kAnalogNew = "01 00006643 00006743 00806543 00007042 00 00004040 00008040 0000A040";
const char* const kChannelNew = "00006643 00006743 00806543 00007042 00 00000000 00 0000000000000000";
const char* const kTraceNew = "a:230 b:231 c:229.5 f:60\n";
// Two inputs, one byte short.
const std::string kAnalog2Cut = std::string(acfix::kAnalog2).substr(0, std::string(acfix::kAnalog2).size() - 2);

constexpr int kAll = INT_MIN;  // the whole reply is handed over

struct ParseCase {
    const char* name;
    Steps before;  // replies parsed first, on a fresh panel
    Parser parse;
    std::string reply;
    int given;  // bytes handed over from the reply's start (kAll: all of them; may be 0 or less)
    int result;
    std::string record;
    std::string channels;
    std::vector<std::string> logs;
    std::string out;  // standard output of the call
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

const std::string kE = "PMBusPowerAC:ProcotolError 7 ";
const Steps kOneInput = {{&KAVEXAC::parse40_41, acfix::kAnalog1}};
// One input whose alarm states are all 09 and whose user block is 11 .. 88.
const Steps kAlarmOld = {kOneInput[0],
                         {&KAVEXAC::parse40_44, acfix::Alarm1("09 09 09 09", "11 22 33 44 55 66 77 88", "09 09 09")}};
const char* const kRecordAlarmOld = "00002041 00002841 00003041 01 00 00 000000 090909";
const char* const kChannelAlarmOld = "00005C43 00005D43 00805B43 00004842 00 09090909 08 1122334455667788";
const std::string kAlarmNew = acfix::Alarm1("01 02 03 04", "A1 A2 A3 A4 A5 A6 A7 A8", "05 06 07");
// After kAlarmNew cut past the four states, and cut past the block.
const char* const kChannelAlarmStates = "00005C43 00005D43 00805B43 00004842 00 01020304 08 1122334455667788";
const char* const kChannelAlarmNew = "00005C43 00005D43 00805B43 00004842 00 01020304 08 A1A2A3A4A5A6A7A8";

const std::vector<ParseCase>& Cases()
{
    const std::string quiet1 = acfix::Alarm1("00 00 00 00", acfix::kQuiet8, "00 00 00");
    const std::string quiet_channel = "00005C43 00005D43 00805B43 00004842 00 00000000 08 0000000000000000";
    // One case a row or two, as the bytes read best; clang-format would put every field on a line.
    // clang-format off
    static const std::vector<ParseCase> table = {
        // --- 0x40/0x41 analog values ---
        {"AnalogOneInput", {}, &KAVEXAC::parse40_41, acfix::kAnalog1, kAll, 30, kRecord1, kChannel1, {}, kTrace1},
        // a 20202020, b FFFFFFFF, c 00000000, f 01010101; ia FFFFFFFF, ib 20202020, ic 00000000:
        // four zero bytes are a measurement.
        {"AnalogBlankValues", {}, &KAVEXAC::parse40_41,
         "01 20202020 FFFFFFFF 00000000 01010101 00 FFFFFFFF 20202020 00000000", kAll, 30,
         "CDCCCCBD CDCCCCBD 00000000 01 00 00 000000 000000",
         "00000000 00000000 00000000 00000000 00 00000000 00 0000000000000000", {}, "a:0 b:0 c:0 f:0\n"},
        {"AnalogAnotherInputCountIsNotTakenFromOneReply", kOneInput, &KAVEXAC::parse40_41, acfix::kAnalog2, kAll, -1,
         kRecord1, kChannel1, {}, ""},
        // p = 2: eight bytes of user values the record has no room for.
        {"AnalogUnexpectedUserValuesAreSkipped", {}, &KAVEXAC::parse40_41,
         "01 00005C43 00005D43 00805B43 00004842 02 11111111 22222222 00002041 00002841 00003041", kAll, 38,
         kRecord1, "00005C43 00005D43 00805B43 00004842 02 00000000 00 0000000000000000",
         {kE + "read 40_41 p is 2 not 0"}, kTrace1},
        // Cut after ia (3.0): the input and ia keep their new values, ib and ic their old ones.
        {"AnalogFieldsBeforeACutKeepTheirNewValues", kOneInput, &KAVEXAC::parse40_41,
         "01 00006643 00006743 00806543 00007042 00 00004040", kAll, -1,
         "00004040 00002841 00003041 01 00 00 000000 000000",
         "00006643 00006743 00806543 00007042 00 00000000 00 0000000000000000",
         {kE + "read 40_41 read overflow 26 - 22"}, "a:230 b:231 c:229.5 f:60\n"},
        // A refused first reply does not fix the input count; otherwise every later reply with the
        // true count would be refused and the master's AC step would never pass again.
        {"AnalogRefusedFirstReplyLeavesTheInputCountOpen",
         {{&KAVEXAC::parse40_41, "02 00005C43 00005D43 00805B43 00004842 00 00006643 00006743 00806543 00007042 00"
                                 "   00002041 00002841 000030"}},
         &KAVEXAC::parse40_41, acfix::kAnalog1, kAll, 30, kRecord1, kChannel1, {}, kTrace1},
        {"AnalogOneByteShort", kOneInput, &KAVEXAC::parse40_41, acfix::kAnalog1, 29, -1, kRecord1, kChannel1,
         {kE + "read 40_41 read overflow 30 - 29"}, kTrace1},
        {"AnalogCutInAFloat", kOneInput, &KAVEXAC::parse40_41, acfix::kAnalog1, 7, -1, kRecord1, kChannel1,
         {kE + "read 40_41 read overflow 9 - 7"}, ""},
        {"AnalogSkipPastTheEnd", kOneInput, &KAVEXAC::parse40_41, "01 00000000 00000000 00000000 00000000 FF 00",
         kAll, -1, kRecord1, "00000000 00000000 00000000 00000000 FF 00000000 00 0000000000000000",
         {kE + "read 40_41 p is 255 not 0", kE + "read 40_41 read overflow 1038 - 19"}, "a:0 b:0 c:0 f:0\n"},
        // A length of zero or less: what the master hands the next panel after one that claimed
        // more than there was.
        {"AnalogZero", kOneInput, &KAVEXAC::parse40_41, "", 0, -1, kRecord1, kChannel1,
         {kE + "read 40_41 read overflow 1 - 0"}, ""},
        {"AnalogNegative", kOneInput, &KAVEXAC::parse40_41, "", -12, -1, kRecord1, kChannel1,
         {kE + "read 40_41 read overflow 1 - -12"}, ""},
        // Cut at each field of a reply with new values (230 231 229.5 60; 3.0 4.0 5.0): the fields
        // before the cut take them, the line names the end of the field that did not fit.
        {"AnalogCutAfterTheCount", kOneInput, &KAVEXAC::parse40_41, kAnalogNew, 1, -1, kRecord1, kChannel1,
         {kE + "read 40_41 read overflow 5 - 1"}, ""},
        {"AnalogCutAfterA", kOneInput, &KAVEXAC::parse40_41, kAnalogNew, 5, -1, kRecord1,
         "00006643 00005D43 00805B43 00004842 00 00000000 00 0000000000000000",
         {kE + "read 40_41 read overflow 9 - 5"}, ""},
        {"AnalogCutAfterC", kOneInput, &KAVEXAC::parse40_41, kAnalogNew, 13, -1, kRecord1,
         "00006643 00006743 00806543 00004842 00 00000000 00 0000000000000000",
         {kE + "read 40_41 read overflow 17 - 13"}, ""},
        {"AnalogCutBeforeTheUserCount", kOneInput, &KAVEXAC::parse40_41, kAnalogNew, 17, -1, kRecord1, kChannelNew,
         {kE + "read 40_41 read overflow 18 - 17"}, kTraceNew},
        {"AnalogCutBeforeTheCurrents", kOneInput, &KAVEXAC::parse40_41, kAnalogNew, 18, -1, kRecord1, kChannelNew,
         {kE + "read 40_41 read overflow 22 - 18"}, kTraceNew},
        {"AnalogCutAfterIb", kOneInput, &KAVEXAC::parse40_41, kAnalogNew, 26, -1,
         "00004040 00008040 00003041 01 00 00 000000 000000", kChannelNew, {kE + "read 40_41 read overflow 30 - 26"},
         kTraceNew},
        // The second of two inputs cut after its a: the first is decoded whole and traced.
        {"AnalogCutInTheSecondInput", {{&KAVEXAC::parse40_41, acfix::kAnalog2}}, &KAVEXAC::parse40_41,
         "02 00006643 00006743 00806543 00007042 00 00005C43 00005D43 00805B43 00004842 00"
         "   00004040 00008040 0000A040",
         23, -1, "00002041 00002841 00003041 02 00 00 000000 000000",
         "00006643 00006743 00806543 00007042 00 00000000 00 0000000000000000"
         "00005C43 00006743 00806543 00007042 00 00000000 00 0000000000000000",
         {kE + "read 40_41 read overflow 26 - 23"}, kTraceNew},
        // A cut reply with another input count is not well-formed: it does not make the first of
        // the two replies in a row that change the count, so the whole one after it is refused.
        {"AnalogCutReplyDoesNotCountTowardsAnotherInputCount",
         {kOneInput[0], {&KAVEXAC::parse40_41, kAnalog2Cut}}, &KAVEXAC::parse40_41, acfix::kAnalog2, kAll, -1,
         kRecord1, kChannel1, {}, ""},
        // The same with the cut right before the second input's count: the count is not read.
        {"AnalogCutReplyBeforeTheSecondCountDoesNotCountEither",
         {kOneInput[0],
          {&KAVEXAC::parse40_41, "02 00005C43 00005D43 00805B43 00004842 00 00006643 00006743 00806543 00007042"}},
         &KAVEXAC::parse40_41, acfix::kAnalog2, kAll, -1, kRecord1, kChannel1, {}, ""},

        // A block too short to hold its input count breaks the pair as well.
        {"AnalogEmptyBlockBreaksThePairOfReplies",
         {kOneInput[0], {&KAVEXAC::parse40_41, acfix::kAnalog2}, {&KAVEXAC::parse40_41, ""}}, &KAVEXAC::parse40_41,
         acfix::kAnalog2, kAll, -1, kRecord1, kChannel1, {}, ""},

        // --- 0x40/0x43 switch states ---
        {"SwitchStates", kOneInput, &KAVEXAC::parse40_43, acfix::kSwitch, kAll, 5,
         "00002041 00002841 00003041 01 00 03 010001 000000", kChannel1, {}, ""},
        {"SwitchAirSwitchesAboveTheCapacityAreRefused", {}, &KAVEXAC::parse40_43, "01 07 03 01 00 01", kAll, -1,
         "00000000 00000000 00000000 00 01 00 000000 000000", "", {"ProcotolError %u read 40_43 m is %d max %d"}, ""},
        // The block claims 4 bytes, 3 are there: the claimed length is returned unread.
        {"SwitchWrongUserCountReturnsTheClaimedLength", {}, &KAVEXAC::parse40_43, "00 02 01", kAll, 4,
         "00000000 00000000 00000000 00 00 02 000000 000000", "",
         {"PMBusPowerAC:ProcotolError P7 read 40_43 p is 2 not 3"}, ""},
        {"SwitchOneByteShort", kOneInput, &KAVEXAC::parse40_43, acfix::kSwitch, 4, -1,
         "00002041 00002841 00003041 01 00 03 000000 000000", kChannel1, {kE + "read 40_43 read overflow 5 - 4"},
         ""},
        {"SwitchWithoutItsCount", kOneInput, &KAVEXAC::parse40_43, "00", kAll, -1, kRecord1, kChannel1,
         {kE + "read 40_43 read overflow 2 - 1"}, ""},
        {"SwitchZero", kOneInput, &KAVEXAC::parse40_43, "", 0, -1, kRecord1, kChannel1,
         {kE + "read 40_43 read overflow 1 - 0"}, ""},
        {"SwitchNegative", kOneInput, &KAVEXAC::parse40_43, "", -1, -1, kRecord1, kChannel1,
         {kE + "read 40_43 read overflow 1 - -1"}, ""},

        // --- 0x40/0x44 alarm states ---
        {"AlarmOneInput", kOneInput, &KAVEXAC::parse40_44,
         acfix::Alarm1("02 00 00 00", "05 00 00 E1 00 00 00 00", "00 01 00"), kAll, 18,
         "00002041 00002841 00003041 01 00 00 000000 000100",
         "00005C43 00005D43 00805B43 00004842 00 02000000 08 050000E100000000", {}, ""},
        // m = 2 with two bytes, p = 3 with three bytes: the block of the reply before stays.
        {"AlarmFurtherStatesAndWrongUserCountsAreSkipped",
         {kOneInput[0], {&KAVEXAC::parse40_44, acfix::Alarm1("00 00 00 00", "01 02 03 04 05 06 07 08", "00 00 00")}},
         &KAVEXAC::parse40_44, "01 01 01 01 01 02 AA BB 03 CC DD EE 03 03 03", kAll, 15,
         "00002041 00002841 00003041 01 00 00 000000 030303",
         "00005C43 00005D43 00805B43 00004842 00 01010101 03 0102030405060708",
         {kE + "read 40_44 m is 2", kE + "read 40_44 p is 3 not 8"}, ""},
        {"AlarmWithoutInputsReadsOnlyThePhaseStates", {}, &KAVEXAC::parse40_44, "05 01 02 03", kAll, 4,
         "00000000 00000000 00000000 00 00 00 000000 010203", "", {}, ""},
        {"AlarmOneByteShort", kOneInput, &KAVEXAC::parse40_44, quiet1, 17, -1, kRecord1, quiet_channel,
         {kE + "read 40_44 read overflow 18 - 17"}, ""},
        {"AlarmCutInTheUserBlock", kOneInput, &KAVEXAC::parse40_44, quiet1, 10, -1, kRecord1, quiet_channel,
         {kE + "read 40_44 read overflow 15 - 10"}, ""},
        {"AlarmZero", kOneInput, &KAVEXAC::parse40_44, "", 0, -1, kRecord1, kChannel1,
         {kE + "read 40_44 read overflow 1 - 0"}, ""},
        {"AlarmNegative", kOneInput, &KAVEXAC::parse40_44, "", -30, -1, kRecord1, kChannel1,
         {kE + "read 40_44 read overflow 1 - -30"}, ""},
        // Cut at each field of a reply with new states (01 02 03 04, A1 .. A8, 05 06 07) over states
        // 09 and the block 11 .. 88.
        {"AlarmCutAfterTheCount", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 1, -1, kRecordAlarmOld,
         kChannelAlarmOld, {kE + "read 40_44 read overflow 2 - 1"}, ""},
        {"AlarmCutAfterB", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 3, -1, kRecordAlarmOld,
         "00005C43 00005D43 00805B43 00004842 00 01020909 08 1122334455667788",
         {kE + "read 40_44 read overflow 4 - 3"}, ""},
        {"AlarmCutBeforeTheFurtherCount", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 5, -1, kRecordAlarmOld,
         kChannelAlarmStates, {kE + "read 40_44 read overflow 6 - 5"}, ""},
        {"AlarmCutBeforeTheUserCount", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 6, -1, kRecordAlarmOld,
         kChannelAlarmStates, {kE + "read 40_44 read overflow 7 - 6"}, ""},
        {"AlarmCutBeforeTheUserBlock", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 7, -1, kRecordAlarmOld,
         kChannelAlarmStates, {kE + "read 40_44 read overflow 15 - 7"}, ""},
        // A cut inside the block copies none of it.
        {"AlarmCutInsideTheUserBlock", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 14, -1, kRecordAlarmOld,
         kChannelAlarmStates, {kE + "read 40_44 read overflow 15 - 14"}, ""},
        {"AlarmCutBeforeThePhaseStates", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 15, -1, kRecordAlarmOld,
         kChannelAlarmNew, {kE + "read 40_44 read overflow 16 - 15"}, ""},
        {"AlarmCutAfterIaState", kAlarmOld, &KAVEXAC::parse40_44, kAlarmNew, 16, -1,
         "00002041 00002841 00003041 01 00 00 000000 050909", kChannelAlarmNew,
         {kE + "read 40_44 read overflow 17 - 16"}, ""},
        // Further states and a user block of another count that run past the data.
        {"AlarmFurtherStatesPastTheEnd", kAlarmOld, &KAVEXAC::parse40_44, "01 01 02 03 04 03 AA", kAll, -1,
         kRecordAlarmOld, kChannelAlarmStates, {kE + "read 40_44 m is 3", kE + "read 40_44 read overflow 9 - 7"}, ""},
        {"AlarmOtherUserCountPastTheEnd", kAlarmOld, &KAVEXAC::parse40_44, "01 01 02 03 04 00 04 A1 A2", kAll, -1,
         kRecordAlarmOld, "00005C43 00005D43 00805B43 00004842 00 01020304 04 1122334455667788",
         {kE + "read 40_44 p is 4 not 8", kE + "read 40_44 read overflow 11 - 9"}, ""},
    };
    // clang-format on
    return table;
}

std::vector<unsigned char> ChannelBytes(const std::vector<tele_c_kavex_ac_channel>& channels)
{
    std::vector<unsigned char> out(channels.size() * sizeof(tele_c_kavex_ac_channel));
    if (!out.empty()) std::memcpy(out.data(), channels.data(), out.size());
    return out;
}

class AcParse : public testing::TestWithParam<ParseCase> {};

TEST_P(AcParse, Reply)
{
    const ParseCase& c = GetParam();
    Bench b;
    testing::internal::CaptureStdout();
    for (const auto& [parse, hex] : c.before) b.Feed(parse, Bytes(hex));
    testing::internal::GetCapturedStdout();
    b.ctrl->logs.clear();

    const std::vector<unsigned char> all = Bytes(c.reply);
    const int given = c.given == kAll ? static_cast<int>(all.size()) : c.given;
    ASSERT_LE(given, static_cast<int>(all.size()));
    // Exactly the bytes given, on the heap: a read past them is an address-sanitizer error.
    const std::vector<unsigned char> bytes(all.begin(), all.begin() + std::max(given, 0));
    std::vector<unsigned char> none;
    none.reserve(1);
    const unsigned char* at = bytes.empty() ? none.data() : bytes.data();
    testing::internal::CaptureStdout();
    EXPECT_EQ(((*b.dev).*c.parse)(at, given), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);

    const tele_c_kavex_ac rec = b.dev->Record();
    const auto* p = reinterpret_cast<const unsigned char*>(&rec);
    EXPECT_EQ(std::vector<unsigned char>(p + ac_layout::kIa, p + ac_layout::kUpdateTime), Bytes(c.record));
    EXPECT_EQ(ChannelBytes(b.dev->Channels()), Bytes(c.channels));
    EXPECT_EQ(rec.data_id, acfix::kDataId);
    EXPECT_EQ(b.ctrl->logs, c.logs);
    EXPECT_FALSE(b.dev->IsDataReady()) << "parsers leave readiness to the round";
}

INSTANTIATE_TEST_SUITE_P(Ac, AcParse, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ParseCase>& tp) { return std::string(tp.param.name); });

}  // namespace
