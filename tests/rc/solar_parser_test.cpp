// The solar-module replies, from byte fixtures: the count they fix, skipped blocks, blank values
// and data that ends early.
#include <functional>

#include "tests/rc/rc_fixture.h"

namespace {

using namespace rcfix;

// One table row: the state set up before the reply, the reply bytes as hex text, and what must
// come back, be logged and be left in the record. The test body reads the fields in the order
// known_solar, before, parse, then the expectations.
struct SolarCase {
    const char* name;
    int known_solar;  // solar modules made known first (current 2.0, values 1.0)
    // Replies parsed ahead of the one under test. Each must return 0 or more, and their log lines
    // are dropped before the reply under test runs.
    std::vector<std::pair<Parser, std::string>> before;
    Parser parse;
    std::string reply;
    // The number of bytes the parser counts as read, -1 for a refused reply, or 0 where the alarm
    // parser meets another module count.
    int result;
    // The complete list in order, so an empty list also asserts that nothing was logged.
    std::vector<std::string> logs;
    // May be nullptr when the result and the log lines say enough.
    std::function<void(const tele_c_kavex_rc&, const std::vector<tele_c_kavex_solar_channel>&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SolarCase to be used in failure messages.
void PrintTo(const SolarCase& c, std::ostream* os) { *os << c.name << " -> " << c.result; }

const std::vector<SolarCase>& cases()
{
    // Built on the first call and kept for the whole run.
    static const std::vector<SolarCase> table = {
        // --- 0x43/0x41 analog values ---
        {"analog_first_reply_fixes_count", 0, {}, &KAVEXRC::parse43_41, analog_reply(2, rep(analog_module(V10, V2), 2)),
         72, {},
         [](const auto& rec, const auto& solar) {
             // An analog module takes 4 bytes of current, one byte p and seven 4-byte values, 33
             // in all. After 6 leading bytes, two modules end at 6 + 2 * 33 = 72.
             EXPECT_EQ(rec.solar_channel_count, 2);
             EXPECT_EQ(rec.channel_count, 3);  // the rectifier count is another matter
             ASSERT_EQ(solar.size(), 2U);
             EXPECT_FLOAT_EQ(f(rec.solar_voltage), 53.5F);
             EXPECT_FLOAT_EQ(f(solar[1].current), 10.0F);
             EXPECT_FLOAT_EQ(f(solar[1].p41_41[6]), 2.0F);
         }},
        {"analog_other_count_refused", 2, {}, &KAVEXRC::parse43_41, analog_reply(3, rep(analog_module(V10, V2), 3)), -1,
         {},
         [](const auto& rec, const auto& solar) {
             // The refusal must leave both the count and the blocks as they were.
             EXPECT_EQ(rec.solar_channel_count, 2);
             EXPECT_EQ(solar.size(), 2U);
         }},
        {"analog_zero_modules_leave_count_open", 0, {{&KAVEXRC::parse43_41, analog_reply(0, "")}},
         &KAVEXRC::parse43_41, analog_reply(2, rep(analog_module(V10, V2), 2)), 72, {},
         [](const auto& rec, const auto& solar) {
             // A reply with zero modules is accepted but fixes nothing, so this reply with two
             // still counts as the first.
             EXPECT_EQ(rec.solar_channel_count, 2);
             EXPECT_EQ(solar.size(), 2U);
         }},
        {"analog_blank_rule", 0, {}, &KAVEXRC::parse43_41,
         analog_reply(1, BLANKFF + "07 " + BLANK20 + rep(V1, 6)), 39, {},
         [](const auto&, const auto& solar) {
             // A blank current keeps its bytes as received, while a blank among the seven values
             // is stored as zero. Comparing bytes shows the difference exactly.
             EXPECT_EQ(bytes_of(&solar[0].current, 4), fixture::hex(BLANKFF));
             EXPECT_EQ(bytes_of(&solar[0].p41_41[0], 4), fixture::hex(V0));
             EXPECT_FLOAT_EQ(f(solar[0].p41_41[1]), 1.0F);
         }},
        {"analog_p5_skipped", 2, {}, &KAVEXRC::parse43_41, analog_reply(2, V50 + "05 " + rep(V2, 5) + analog_module(V50, V2)),
         64, {"KAVEXRC:ProcotolError 7 read 43_41 p is 5 not 7"},
         [](const auto&, const auto& solar) {
             // The received p is stored even though its values are not. Skipping 5 * 4 bytes keeps
             // the next module aligned: 6 + 25 + 33 = 64.
             EXPECT_EQ(solar[0].p41_41_count, 5);
             // Still the value set up beforehand; the reply carried 2.0 here.
             EXPECT_FLOAT_EQ(f(solar[0].p41_41[0]), 1.0F);
             EXPECT_FLOAT_EQ(f(solar[1].p41_41[0]), 2.0F);
         }},
        {"analog_values_past_end", 0, {}, &KAVEXRC::parse43_41, analog_reply(1, V10 + "07 " + rep(V2, 3)), -1,
         {"PKAVEXRC 7 read 43_41 in channel overflow 39 - 23"}, nullptr},
        {"analog_module_head_past_end", 0, {}, &KAVEXRC::parse43_41, analog_reply(1, V10), -1,
         {"PKAVEXRC 7 read 43_41 in channel overflow 11 - 10"}, nullptr},
        // Skipped values of the last module are counted past the data; the master logs that.
        {"analog_last_module_skip_counted_past_end", 0, {}, &KAVEXRC::parse43_41, analog_reply(1, V10 + "09 " + rep(V2, 2)),
         47, {"KAVEXRC:ProcotolError 7 read 43_41 p is 9 not 7"}, nullptr},
        // With modules left, reading on from past the data would read outside it: refused.
        {"analog_skip_past_end_with_modules_left", 0, {}, &KAVEXRC::parse43_41,
         analog_reply(2, V10 + "09 " + rep(V2, 2)), -1,
         {"KAVEXRC:ProcotolError 7 read 43_41 p is 9 not 7", "PKAVEXRC 7 read 43_41 in channel overflow 47 - 19"},
         [](const auto& rec, const auto& solar) {
             // Refused, so the first reply has not fixed the solar module count.
             EXPECT_EQ(rec.solar_channel_count, 0);
             // The skip moves the position to 6 + 5 + 9 * 4 = 47 in a reply of 19 bytes. The case
             // above reaches the same 47 but has no further module to read, so it returns it.
             EXPECT_TRUE(solar.empty());
         }},

        // --- 0x43/0x43 states ---
        {"states_well_formed", 2, {}, &KAVEXRC::parse43_43,
         counted_reply(2, state_module("01 02 03 ") + state_module("04 05 06 ", "0A 0B 0C 0D 0E 0F ")), 22, {},
         [](const auto&, const auto& solar) {
             // A state module is three states, p and six values, 10 bytes, so two of them after 2
             // leading bytes end at 22.
             EXPECT_EQ(solar[0].state_3, 3);
             EXPECT_EQ(solar[1].state_1, 4);
             EXPECT_EQ(solar[1].p41_43[5], 0x0F);
         }},
        {"states_fewer_modules_refused", 2, {}, &KAVEXRC::parse43_43, counted_reply(1, state_module("01 02 03 ")), -1, {},
         [](const auto&, const auto& solar) { EXPECT_EQ(solar[0].state_1, 0); }},
        {"states_p4_skipped", 1, {}, &KAVEXRC::parse43_43, counted_reply(1, "01 02 03 04 AA BB CC DD"), 10,
         {"KAVEXRC:ProcotolError 7 read 43_43 p is 4, not 6"},
         [](const auto&, const auto& solar) {
             // As with analog values, p is stored and its bytes are stepped over: 2 + 3 + 1 + 4 =
             // 10.
             EXPECT_EQ(solar[0].p41_43_count, 4);
             EXPECT_EQ(solar[0].p41_43[0], 0);
         }},
        {"states_past_end", 2, {}, &KAVEXRC::parse43_43, counted_reply(2, state_module("01 02 03 ") + "01 02 03 06 01 02"),
         -1, {"KAVEXRC 7 read 43_43 read overflow 22 - 18"}, nullptr},

        // --- 0x43/0x44 alarms ---
        {"alarms_well_formed", 2, {}, &KAVEXRC::parse43_44, counted_reply(2, alarm_module("01 ") + alarm_module("02 ")), 22,
         {},
         [](const auto&, const auto& solar) {
             // Here a module is the fault byte, p and eight alarm bytes, again 10 bytes each.
             EXPECT_EQ(solar[0].fault, 1);
             EXPECT_EQ(solar[1].fault, 2);
             EXPECT_EQ(solar[1].p41_44_count, 8);
         }},
        {"alarms_other_count_gives_0", 2, {}, &KAVEXRC::parse43_44, counted_reply(3, rep(alarm_module("01 "), 3)), 0,
         {"KAVEXRC 7 parse p43_44 channel_count not equal 3 != 2 "},
         [](const auto&, const auto& solar) { EXPECT_EQ(solar[0].fault, 0); }},
        {"alarms_p7_not_stored", 1, {}, &KAVEXRC::parse43_44, counted_reply(1, "01 07 05 05 05 05 05 05 05"), 11,
         {"KAVEXRC 7 read 43_44 p is 7, not 8"},
         [](const auto&, const auto& solar) {
             // The fault byte comes ahead of p, so it is kept although the seven bytes after p are
             // skipped: 2 + 1 + 1 + 7 = 11.
             EXPECT_EQ(solar[0].fault, 1);
             EXPECT_EQ(solar[0].p41_44[0], 0);
         }},
        {"alarms_past_end", 1, {}, &KAVEXRC::parse43_44, counted_reply(1, "00 08 01 02 03"), -1,
         {"KAVEXRC 7 read 43_44 read overflow 12 - 7"}, nullptr},
    };
    return table;
}

struct SolarParse : RcTest, ::testing::WithParamInterface<SolarCase> {};

TEST_P(SolarParse, Reply)
{
    const SolarCase& c = GetParam();
    // Three rectifier modules, a number no first reply in the table uses for solar, so mixing up
    // the two counts would show.
    KnowModules(3);
    KnowSolar(c.known_solar);
    for (const auto& [parse, hex] : c.before) EXPECT_GE(call(*dev, parse, hex), 0);
    // Leaves only the lines of the reply under test for the exact comparison below.
    ctrl->logs.clear();
    EXPECT_EQ(call(*dev, c.parse, c.reply), c.result);
    EXPECT_EQ(ctrl->logs, c.logs);
    if (c.check) c.check(dev->Record(), dev->SolarModules());
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Solar, SolarParse, ::testing::ValuesIn(cases()),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A restored record brings a solar count but no solar blocks: the state and alarm replies walk
// only the blocks there are, and the next analog reply fixes the count anew.
TEST_F(RcTest, RestoredSolarCountWithoutBlocks)
{
    Bytes image(sizeof(tele_c_kavex_rc), 0);
    // Everything else in the image stays zero; only the count says there are two solar modules.
    image[offsetof(tele_c_kavex_rc, solar_channel_count)] = 2;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(dev->LoadFromCache(image.data(), static_cast<int>(image.size())));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dev->SolarModules().empty());

    // The count matches the restored 2, so the reply is not refused, but with no blocks to fill
    // the parser stops after the 2 leading bytes. Trusting the count alone would write outside an
    // empty vector.
    EXPECT_EQ(call(*dev, &KAVEXRC::parse43_43, counted_reply(2, rep(state_module("01 02 03 "), 2))), 2);
    EXPECT_EQ(call(*dev, &KAVEXRC::parse43_44, counted_reply(2, rep(alarm_module("01 "), 2))), 2);
    EXPECT_TRUE(dev->SolarModules().empty());

    // Three against a restored two would be refused if blocks existed, as in
    // analog_other_count_refused. Without blocks it is taken as a first reply: 6 + 3 * 33 = 105.
    EXPECT_EQ(call(*dev, &KAVEXRC::parse43_41, analog_reply(3, rep(analog_module(V10, V2), 3))), 105);
    EXPECT_EQ(dev->Record().solar_channel_count, 3);
    EXPECT_EQ(dev->SolarModules().size(), 3U);
}

}  // namespace
