// The three AC parsers, from byte fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ac_fixtures.h"

namespace {

using acfix::Bench;
using acfix::Bytes;
using Parser = int (KAVEXAC::*)(const unsigned char*, int);

std::uint32_t BitsOf(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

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

TEST(AcParse40_41, DecodesOneInputAndPrintsItsLine)
{
    Bench b;
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.Analog(acfix::kAnalog1), 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:220 b:221 c:219.5 f:50\n");
    const auto rec = b.dev->Record();
    const auto ch = b.dev->Channels();
    ASSERT_EQ(ch.size(), 1U);
    EXPECT_EQ(rec.channel_count, 1);
    EXPECT_FLOAT_EQ(ch[0].a, 220.0F);
    EXPECT_FLOAT_EQ(ch[0].b, 221.0F);
    EXPECT_FLOAT_EQ(ch[0].c, 219.5F);
    EXPECT_FLOAT_EQ(ch[0].f, 50.0F);
    EXPECT_EQ(ch[0].p40_41_count, 0);
    EXPECT_FLOAT_EQ(rec.ia, 10.0F);
    EXPECT_FLOAT_EQ(rec.ib, 10.5F);
    EXPECT_FLOAT_EQ(rec.ic, 11.0F);
    EXPECT_TRUE(b.ctrl->logs.empty());
    EXPECT_FALSE(b.dev->IsDataReady());  // parsers leave readiness to the round
}

TEST(AcParse40_41, BlankValuesAreStoredAsTheirBlankValue)
{
    Bench b;
    testing::internal::CaptureStdout();
    // a 20202020, b FFFFFFFF, c 00000000, f 01010101; ia FFFFFFFF, ib 20202020, ic 00000000.
    ASSERT_EQ(b.Analog("01 20202020 FFFFFFFF 00000000 01010101 00 FFFFFFFF 20202020 00000000"), 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:0 b:0 c:0 f:0\n");
    const auto rec = b.dev->Record();
    const auto ch = b.dev->Channels();
    EXPECT_EQ(BitsOf(ch[0].a), BitsOf(0.0F));
    EXPECT_EQ(BitsOf(ch[0].b), BitsOf(0.0F));
    EXPECT_EQ(BitsOf(ch[0].c), BitsOf(0.0F));
    EXPECT_EQ(BitsOf(ch[0].f), BitsOf(0.0F));
    EXPECT_EQ(BitsOf(rec.ia), 0xBDCCCCCDU);
    EXPECT_EQ(BitsOf(rec.ib), 0xBDCCCCCDU);
    EXPECT_EQ(BitsOf(rec.ic), BitsOf(0.0F));  // four zero bytes are a measurement
}

TEST(AcParse40_41, InputCountIsFixedByTheFirstReply)
{
    Bench b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    const auto before = b.dev->Record();
    EXPECT_EQ(b.Analog(acfix::kAnalog2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a:220 b:221 c:219.5 f:50\n");
    EXPECT_TRUE(b.ctrl->logs.empty());
    const auto after = b.dev->Record();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(b.dev->Channels().size(), 1U);
}

TEST(AcParse40_41, UnexpectedUserValuesAreSkipped)
{
    Bench b;
    testing::internal::CaptureStdout();
    // p = 2: eight bytes of user values the record has no room for.
    const int used = b.Analog("01 0000 5C43 0000 5D43 0080 5B43 0000 4842 02 11111111 22222222"
                              "   0000 2041 0000 2841 0000 3041");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(used, 38);
    EXPECT_TRUE(b.ctrl->HasLog("PMBusPowerAC:ProcotolError 7 read 40_41 p is 2 not 0"));
    EXPECT_EQ(b.dev->Channels()[0].p40_41_count, 2);
    EXPECT_FLOAT_EQ(b.dev->Record().ic, 11.0F);
}

TEST(AcParse40_43, DecodesTheSwitchStates)
{
    Bench b;
    EXPECT_EQ(b.Switch(acfix::kSwitch), 5);
    const auto rec = b.dev->Record();
    EXPECT_EQ(rec.airlock_count, 0);
    EXPECT_EQ(rec.p40_43_count, 3);
    EXPECT_EQ(rec.p40_43[0], 1);
    EXPECT_EQ(rec.p40_43[1], 0);
    EXPECT_EQ(rec.p40_43[2], 1);
}

TEST(AcParse40_43, AirSwitchesAboveTheCapacityAreRefused)
{
    Bench b;
    EXPECT_EQ(b.Switch("01 07 03 01 00 01"), -1);
    EXPECT_TRUE(b.ctrl->HasLog("ProcotolError %u read 40_43 m is %d max %d"));
    EXPECT_EQ(b.dev->Record().airlock_count, 1);
}

TEST(AcParse40_43, WrongUserCountReturnsTheClaimedLengthUnread)
{
    Bench b;
    const std::vector<unsigned char> data = Bytes("00 02 01");  // the block claims 4 bytes, 3 are there
    EXPECT_EQ(b.Feed(&KAVEXAC::parse40_43, data), 4);
    EXPECT_TRUE(b.ctrl->HasLog("PMBusPowerAC:ProcotolError P7 read 40_43 p is 2 not 3"));
    EXPECT_EQ(b.dev->Record().p40_43_count, 2);
}

TEST(AcParse40_44, DecodesOneInput)
{
    Bench b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.Alarm(acfix::Alarm1("02 00 00 00", "05 00 00 E1 00 00 00 00", "00 01 00")), 18);
    const auto rec = b.dev->Record();
    const auto ch = b.dev->Channels()[0];
    EXPECT_EQ(ch.a_alert, 2);
    EXPECT_EQ(ch.b_alert, 0);
    EXPECT_EQ(ch.p40_44_count, 8);
    EXPECT_EQ(ch.p40_44[0], 0x05);
    EXPECT_EQ(ch.p40_44[3], 0xE1);
    EXPECT_EQ(rec.ia_alert, 0);
    EXPECT_EQ(rec.ib_alert, 1);
    EXPECT_EQ(rec.ic_alert, 0);
}

TEST(AcParse40_44, FurtherStatesAndWrongUserCountsAreSkipped)
{
    Bench b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.Alarm(acfix::Alarm1("00 00 00 00", "01 02 03 04 05 06 07 08", "00 00 00")), 18);
    // m = 2 with two bytes, p = 3 with three bytes: the old block stays.
    EXPECT_EQ(b.Alarm("01 01 01 01 01 02 AA BB 03 CC DD EE 03 03 03"), 15);
    EXPECT_TRUE(b.ctrl->HasLog("PMBusPowerAC:ProcotolError 7 read 40_44 m is 2"));
    EXPECT_TRUE(b.ctrl->HasLog("PMBusPowerAC:ProcotolError 7 read 40_44 p is 3 not 8"));
    const auto ch = b.dev->Channels()[0];
    EXPECT_EQ(ch.f_alert, 1);
    EXPECT_EQ(ch.p40_44_count, 3);
    EXPECT_EQ(ch.p40_44[0], 0x01);
    EXPECT_EQ(ch.p40_44[7], 0x08);
    EXPECT_EQ(b.dev->Record().ic_alert, 3);
}

TEST(AcParse40_44, WithoutInputsOnlyTheCurrentStatesAreRead)
{
    Bench b;
    EXPECT_EQ(b.Alarm("05 01 02 03"), 4);
    const auto rec = b.dev->Record();
    EXPECT_EQ(rec.ia_alert, 1);
    EXPECT_EQ(rec.ib_alert, 2);
    EXPECT_EQ(rec.ic_alert, 3);
}

// A share that is cut short, or a length of zero or less (what the master hands the next panel
// after one that claimed more than there was): nothing past the given bytes is read, the
// overflow line names how far the layout reached, and the reply is refused.
struct ShortCase {
    const char* what;
    Parser parse;
    std::string hex;
    int len;  // the bytes given, from the start of hex
    const char* log;
};

TEST(AcParsers, ShortOrEmptySharesAreRefusedWithoutReadingPastThem)
{
    const std::string alarm1 = acfix::Alarm1("00 00 00 00", acfix::kQuiet8, "00 00 00");
    const ShortCase cases[] = {
        {"analog one short", &KAVEXAC::parse40_41, acfix::kAnalog1, 29,
         "PMBusPowerAC:ProcotolError 7 read 40_41 read overflow 30 - 29"},
        {"analog in a float", &KAVEXAC::parse40_41, acfix::kAnalog1, 7,
         "PMBusPowerAC:ProcotolError 7 read 40_41 read overflow 9 - 7"},
        {"analog skip past end", &KAVEXAC::parse40_41, "01 00000000 00000000 00000000 00000000 FF 00", 19,
         "PMBusPowerAC:ProcotolError 7 read 40_41 read overflow 1038 - 19"},
        {"analog zero", &KAVEXAC::parse40_41, "", 0, "PMBusPowerAC:ProcotolError 7 read 40_41 read overflow 1 - 0"},
        {"analog negative", &KAVEXAC::parse40_41, "", -12,
         "PMBusPowerAC:ProcotolError 7 read 40_41 read overflow 1 - -12"},
        {"switch one short", &KAVEXAC::parse40_43, acfix::kSwitch, 4,
         "PMBusPowerAC:ProcotolError 7 read 40_43 read overflow 5 - 4"},
        {"switch no p", &KAVEXAC::parse40_43, "00", 1, "PMBusPowerAC:ProcotolError 7 read 40_43 read overflow 2 - 1"},
        {"switch zero", &KAVEXAC::parse40_43, "", 0, "PMBusPowerAC:ProcotolError 7 read 40_43 read overflow 1 - 0"},
        {"switch negative", &KAVEXAC::parse40_43, "", -1,
         "PMBusPowerAC:ProcotolError 7 read 40_43 read overflow 1 - -1"},
        {"alarm one short", &KAVEXAC::parse40_44, alarm1, 17,
         "PMBusPowerAC:ProcotolError 7 read 40_44 read overflow 18 - 17"},
        {"alarm in the block", &KAVEXAC::parse40_44, alarm1, 10,
         "PMBusPowerAC:ProcotolError 7 read 40_44 read overflow 15 - 10"},
        {"alarm zero", &KAVEXAC::parse40_44, "", 0, "PMBusPowerAC:ProcotolError 7 read 40_44 read overflow 1 - 0"},
        {"alarm negative", &KAVEXAC::parse40_44, "", -30,
         "PMBusPowerAC:ProcotolError 7 read 40_44 read overflow 1 - -30"},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        testing::internal::CaptureStdout();
        ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);  // one input, so the alarm share has one block
        testing::internal::GetCapturedStdout();
        const std::vector<unsigned char> all = Bytes(c.hex);
        ASSERT_LE(c.len, static_cast<int>(all.size()));
        // Exactly the bytes given, on the heap: a read past them is an address-sanitizer error.
        const std::vector<unsigned char> given(all.begin(), all.begin() + std::max(c.len, 0));
        std::vector<unsigned char> none;
        none.reserve(1);
        const unsigned char* at = given.empty() ? none.data() : given.data();
        testing::internal::CaptureStdout();
        EXPECT_EQ(((*b.dev).*c.parse)(at, c.len), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(b.ctrl->HasLog(c.log)) << (b.ctrl->logs.empty() ? "no log" : b.ctrl->logs.back());
    }
}

TEST(AcParse40_41, FieldsBeforeACutKeepTheirNewValues)
{
    Bench b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    const std::vector<unsigned char> other = Bytes(acfix::kAnalog1Other);
    EXPECT_EQ(b.Feed(&KAVEXAC::parse40_41, std::vector<unsigned char>(other.begin(), other.begin() + 22)), -1);
    testing::internal::GetCapturedStdout();
    const auto rec = b.dev->Record();
    EXPECT_FLOAT_EQ(b.dev->Channels()[0].a, 230.0F);
    EXPECT_FLOAT_EQ(rec.ia, 10.0F);  // the same value in both replies; ib and ic were not reached
    EXPECT_FLOAT_EQ(rec.ic, 11.0F);
}

}  // namespace

namespace {

// A refused first reply does not fix the input count; otherwise every later reply with the true
// count would be refused and the master's AC step would never pass again.
TEST(AcParse40_41, RefusedFirstReplyLeavesTheInputCountOpen)
{
    Bench b;
    testing::internal::CaptureStdout();
    const std::vector<unsigned char> two_inputs = Bytes(acfix::kAnalog2);
    EXPECT_EQ(b.Feed(&KAVEXAC::parse40_41, std::vector<unsigned char>(two_inputs.begin(), two_inputs.end() - 1)),
              -1);
    EXPECT_EQ(b.dev->Record().channel_count, 0);
    EXPECT_TRUE(b.dev->Channels().empty());
    EXPECT_EQ(b.Analog(acfix::kAnalog1), 30);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.dev->Channels().size(), 1U);
}

}  // namespace
