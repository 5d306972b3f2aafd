// The reply builder: the reference frames, the size of every reply for a known site, the place
// of each field that the master's units read, the refusals, the data flags and the plant.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>

#include "bytes.h"
#include "sim/plant.h"
#include "sim/replies.h"
#include "sim_helpers.h"

namespace {

using sim::build_reply;
using sim::Command;
namespace group = sim::group;
namespace type = sim::type;

// Builds the full frame the unit would send. Version and address come from the site and the group
// from the command; the return code takes the place that the type has in a command.
std::string frame_of(const sim::SiteState& s, const Command& c)
{
    const sim::Reply r = build_reply(c, s);
    return pmbus::encode(s.version, s.address, c.group, r.rtn, r.info.data(), r.info.size());
}

TEST(ReplyVectors, ModelReplyIsTheReferenceFrame)
{
    const sim::SiteState s = sim::make_state(sim::default_site());
    // In the length word 6028 the low three digits, 028, count 40 hex digits, which is 20 bytes.
    // They hold the five letters 4B41564558 and then 15 spaces that fill the field.
    EXPECT_EQ(frame_of(s, {group::kAc, type::kInfo, {}}), "~2101400060284B41564558202020202020202020202020202020F5CE\r");
}

TEST(ReplyVectors, AcAnalogReplyIsTheReferenceFrame)
{
    // One AC panel with one input keeps the frame short: 2 + 13 + 17 = 32 bytes, hence 040 (64
    // digits) in the length word. Floats go out low byte first, so 220.0 appears as 00005C43.
    sim::SiteState s = sim::make_state(simtest::site(1, 1, 0, 0, 0));
    sim::AcInput& in = s.ac[0].inputs[0];
    in.a = 220.0F;
    in.b = 221.0F;
    in.c = 219.5F;
    in.f = 50.0F;
    s.ac[0].ia = 10.0F;
    s.ac[0].ib = 10.5F;
    s.ac[0].ic = 11.0F;
    EXPECT_EQ(frame_of(s, {group::kAc, type::kAnalog, {sim::kAllUnits}}),
              "~21014000C04011010100005C4300005D4300805B430000484200000020410000284100003041F108\r");
}

// Sizes of the default site's replies (1 AC panel with 3 inputs, 1 DC panel with 10 fuses,
// 2 battery currents, 3 user values and 4 user alarms, 3 rectifiers, 2 solar modules).
struct SizeCase {
    const char* name;
    std::uint8_t group, type;
    std::vector<std::uint8_t> data;
    std::size_t info_bytes;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }


// Each size is a fixed part plus a part per input, module or list entry, written out so that a
// failure can be traced to its term. For dc_analog that is 2 + 11 + 4 * (2 battery currents + 0
// branches + 3 user values) = 33. A change to the default site changes these numbers. The AC
// analog request appears with 0xFF and with no data, and both must give the same size.
const SizeCase kSizes[] = {
    {"model", group::kAc, type::kInfo, {}, 20},
    {"ac_analog", group::kAc, type::kAnalog, {0xFF}, 2 + 13 + 17 * 3},
    {"ac_analog_v20_no_data", group::kAc, type::kAnalog, {}, 2 + 13 + 17 * 3},
    {"ac_switch", group::kAc, type::kSwitch, {0xFF}, 2 + 5},
    {"ac_alarm", group::kAc, type::kAlarm, {0xFF}, 2 + 4 + 14 * 3},
    {"ac_param", group::kAc, type::kParam, {}, 21},
    {"rc_analog", group::kRc, type::kAnalog, {}, 6 + 33 * 3},
    {"rc_switch", group::kRc, type::kSwitch, {}, 2 + 10 * 3},
    {"rc_alarm", group::kRc, type::kAlarm, {}, 2 + 10 * 3},
    {"dc_analog", group::kDc, type::kAnalog, {0xFF}, 2 + 11 + 4 * (2 + 0 + 3)},
    {"dc_alarm", group::kDc, type::kAlarm, {0xFF}, 2 + 3 + 10 + 4},
    {"dc_param", group::kDc, type::kParam, {}, 9 + 96},
    {"solar_analog", group::kSolar, type::kAnalog, {}, 6 + 33 * 2},
    {"solar_switch", group::kSolar, type::kSwitch, {}, 2 + 10 * 2},
    {"solar_alarm", group::kSolar, type::kAlarm, {}, 2 + 10 * 2},
    {"control", group::kSolar, type::kControl, {0x20, 0x05}, 0},
};

class ReplySizes : public ::testing::TestWithParam<SizeCase> {};

// Checks the builder alone first, then sends the same reply through the encoder and decoder. The
// info must come back unchanged. The reply repeats the group but not the type, so only the group
// can be compared.
TEST_P(ReplySizes, HasTheLayoutSizeAndDecodesWithTheProjectCodec)
{
    const SizeCase& c = GetParam();
    const sim::SiteState s = sim::make_state(sim::default_site());
    const sim::Reply r = build_reply({c.group, c.type, c.data}, s);
    EXPECT_EQ(r.rtn, sim::rtn::kNormal);
    EXPECT_EQ(r.info.size(), c.info_bytes);

    const simtest::Seen seen = simtest::read_back({{0, frame_of(s, {c.group, c.type, c.data})}});
    ASSERT_EQ(seen.frames.size(), 1U);
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(seen.frames[0].ver, 0x21);
    EXPECT_EQ(seen.frames[0].adr, 0x01);
    EXPECT_EQ(seen.frames[0].cid1, c.group);
    EXPECT_EQ(seen.frames[0].cid2, 0x00);
    EXPECT_EQ(seen.frames[0].info, r.info);
}

INSTANTIATE_TEST_SUITE_P(DefaultSite, ReplySizes, ::testing::ValuesIn(kSizes),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReplyFields, AcAlarmCarriesEachStateInItsPlace)
{
    sim::SiteState s = sim::make_state(simtest::site(1, 1, 0, 0, 0));
    // With the switch flag cleared, the first byte is 01 for alarms alone. A fresh state would
    // give 11.
    s.ac_flags.switches = false;
    s.ac[0].inputs[0].a_alert = sim::alarm::kHigh;
    s.ac[0].inputs[0].user_alarms = {0x05, 0, 0, 0xE1, 0, 0, 0, 0};
    s.ac[0].ib_alert = sim::alarm::kLow;
    // flag, panels, then the panel as the AC unit reads it.
    EXPECT_EQ(build_reply({group::kAc, type::kAlarm, {0xFF}}, s).info,
              fixture::hex("01 01  01 02000000 00 08 050000E100000000 000100"));
}

// Every list is preceded by its length, so a longer list moves all fields behind it. The expected
// bytes are built in the same order: voltage, current, battery currents, branches, user values.
TEST(ReplyFields, DcRepliesCarryVoltageCurrentsAndFuses)
{
    sim::SiteState s = sim::make_state(simtest::site(0, 0, 1, 0, 0));
    sim::DcPanel& p = s.dc[0];
    p.v = 53.5F;
    p.i = 40.0F;
    p.battery_i = {0.5F, 0.75F};
    p.user_values = {25.0F};
    p.fuses.assign(10, 0);
    // Index 3 is the fourth fuse, so its 03 must be the fourth byte after the fuse count 0A.
    p.fuses[3] = sim::alarm::kFuseFault;
    p.user_alarms = {0, 0};
    p.v_alert = sim::alarm::kLow;

    std::vector<unsigned char> analog = fixture::hex("11 01");
    fixture::put_float(analog, 53.5F);
    fixture::put_float(analog, 40.0F);
    analog.push_back(2);
    fixture::put_float(analog, 0.5F);
    fixture::put_float(analog, 0.75F);
    analog.push_back(0);  // branches
    analog.push_back(1);
    fixture::put_float(analog, 25.0F);
    EXPECT_EQ(build_reply({group::kDc, type::kAnalog, {}}, s).info, analog);
    EXPECT_EQ(build_reply({group::kDc, type::kAlarm, {0xFF}}, s).info,
              fixture::hex("11 01  01 0A 00000003000000000000 02 0000"));
}

// The first rectifier gets only switch states and the second gets the current, fault and alarm. A
// block written for the wrong module would show at once.
TEST(ReplyFields, ModuleRepliesCarryGroupValueCountsAndBlocks)
{
    sim::SiteState s = sim::make_state(simtest::site(0, 0, 0, 2, 1));
    s.rc_voltage = 53.5F;
    s.rectifiers[1].current = 12.5F;
    s.rectifiers[1].fault = sim::alarm::kModuleFault;
    s.rectifiers[1].alarms[0] = 0x80;
    s.rectifiers[0].states = {1, 0, 1};

    const sim::Reply analog = build_reply({group::kRc, type::kAnalog, {}}, s);
    ASSERT_EQ(analog.info.size(), 6U + 2 * 33);
    EXPECT_FLOAT_EQ(fixture::get_float(&analog.info[1]), 53.5F);
    EXPECT_EQ(analog.info[5], 2);
    // The flag takes byte 0, the voltage bytes 1 to 4 and the count byte 5. Blocks of 33 bytes
    // start at 6, so the second begins at 39 with its current. The 7 after it fits the block size:
    // 4 + 1 + 7 * 4 = 33.
    EXPECT_FLOAT_EQ(fixture::get_float(&analog.info[6 + 33]), 12.5F);
    EXPECT_EQ(analog.info[6 + 33 + 4], 7);

    EXPECT_EQ(build_reply({group::kRc, type::kSwitch, {}}, s).info,
              fixture::hex("11 02  010001 06 000000000000  000000 06 000000000000"));
    EXPECT_EQ(build_reply({group::kRc, type::kAlarm, {}}, s).info,
              fixture::hex("11 02  00 08 0000000000000000  01 08 8000000000000000"));
    // The solar module has its own states, so the rectifier's fault must not appear here.
    EXPECT_EQ(build_reply({group::kSolar, type::kAlarm, {}}, s).info, fixture::hex("11 01  00 08 0000000000000000"));
}

// The first float starts at byte 0, with no flag before it. The AC reply is five floats and a zero
// count, 21 bytes. The DC reply is two floats, the count 24 and 24 more floats, 9 + 96 = 105
// bytes.
TEST(ReplyFields, ParameterRepliesHaveNoDataFlag)
{
    const sim::SiteState s = sim::make_state(sim::default_site());
    const sim::Reply ac = build_reply({group::kAc, type::kParam, {}}, s);
    EXPECT_FLOAT_EQ(fixture::get_float(ac.info.data()), s.ac_params[0]);
    EXPECT_EQ(ac.info[20], 0);
    const sim::Reply dc = build_reply({group::kDc, type::kParam, {}}, s);
    EXPECT_FLOAT_EQ(fixture::get_float(dc.info.data()), s.dc_params[0]);
    EXPECT_EQ(dc.info[8], 24);
}

struct RefusalCase {
    const char* name;
    std::uint8_t group, type;
    std::vector<std::uint8_t> data;
    std::uint8_t rtn;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


// An unknown group, or a type the group does not have, gives kCid2. Data of the wrong length gives
// kFormat, and data of the right length with an unsupported value gives kData. So a single panel,
// 0x01, is kData, while 0xFF with an extra byte is kFormat. Control needs two bytes: {0x10} is too
// short, and {0x33, 0} has the right length but an unknown type.
const RefusalCase kRefusals[] = {
    {"unknown_group", 0x44, type::kAnalog, {}, sim::rtn::kCid2},
    {"unknown_ac_type", group::kAc, 0x42, {}, sim::rtn::kCid2},
    {"rc_has_no_params", group::kRc, type::kParam, {}, sim::rtn::kCid2},
    {"dc_has_no_switches", group::kDc, type::kSwitch, {}, sim::rtn::kCid2},
    {"control_only_in_solar_group", group::kAc, type::kControl, {0x10, 0}, sim::rtn::kCid2},
    {"one_panel_asked_for", group::kAc, type::kAnalog, {0x01}, sim::rtn::kData},
    {"group_byte_and_more", group::kDc, type::kAlarm, {0xFF, 0x00}, sim::rtn::kFormat},
    {"control_without_argument", group::kSolar, type::kControl, {0x10}, sim::rtn::kFormat},
    {"control_of_unknown_type", group::kSolar, type::kControl, {0x33, 0}, sim::rtn::kData},
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnswerWithTheirCodeAndNoInfo)
{
    const RefusalCase& c = GetParam();
    const sim::Reply r = build_reply({c.group, c.type, c.data}, sim::make_state(sim::default_site()));
    EXPECT_EQ(r.rtn, c.rtn);
    EXPECT_TRUE(r.info.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// A code stored for a control type wins over the general one: 0x20 answers 0x80, while 0x10 has no
// entry and falls back to 0x81.
TEST(ControlReplies, UseTheCodeOfTheirTypeElseTheDefault)
{
    sim::SiteState s = sim::make_state(sim::default_site());
    s.control_rtn = 0x81;
    s.control_rtn_by_type[0x20] = 0x80;
    EXPECT_EQ(build_reply({group::kSolar, type::kControl, {0x20, 0x01}}, s).rtn, 0x80);
    EXPECT_EQ(build_reply({group::kSolar, type::kControl, {0x10, 0x00}}, s).rtn, 0x81);
}

TEST(DataFlags, ReportChangesUntilTheStatesAreRead)
{
    sim::SiteState s = sim::make_state(sim::default_site());
    // The state is captured by reference, so each call sees what mark_read changed before it.
    // Building a reply does not clear a flag; only mark_read does. If the request were refused,
    // at(0) would throw on the empty info.
    auto flag = [&s](std::uint8_t g) { return build_reply({g, type::kAnalog, {}}, s).info.at(0); };
    // A unit that has just come up reports everything as changed.
    EXPECT_EQ(flag(group::kAc), 0x11);
    sim::mark_read({group::kAc, type::kSwitch, {}}, s);
    // Reading the switches removes 0x10 and leaves 0x01, which stands for the alarms and goes when
    // those are read.
    EXPECT_EQ(flag(group::kAc), 0x01);
    sim::mark_read({group::kAc, type::kAlarm, {}}, s);
    EXPECT_EQ(flag(group::kAc), 0x00);
    // Analog replies do not count as reading the states.
    sim::mark_read({group::kRc, type::kAnalog, {}}, s);
    // Flags are kept per group, so the AC reads above have not touched this one either.
    EXPECT_EQ(flag(group::kRc), 0x11);
    // DC has no switch command: its alarm reply clears both.
    sim::mark_read({group::kDc, type::kAlarm, {}}, s);
    EXPECT_EQ(flag(group::kDc), 0x00);
}

TEST(CountOffset, PointsAtTheUnitOrModuleCount)
{
    // Three inputs on each of two AC panels, so an offset that hit the input count instead of the
    // panel count would read 3 and fail.
    const sim::SiteState s = sim::make_state(simtest::site(2, 3, 2, 3, 4));
    // Walks the command table with its sample data, so a command added there is tested without a
    // change here. A negative offset means the reply has no such count, and it is skipped.
    for (const sim::CommandKind& k : sim::command_table()) {
        const int at = sim::count_offset(k.group, k.type);
        if (at < 0) continue;
        const sim::Reply r = build_reply({k.group, k.type, k.sample_data}, s);
        const std::size_t expected = k.group == group::kRc ? 3 : k.group == group::kSolar ? 4 : 2;
        EXPECT_EQ(r.info.at(static_cast<std::size_t>(at)), expected) << k.what;
    }
    EXPECT_EQ(sim::count_offset(group::kAc, type::kInfo), -1);
    EXPECT_EQ(sim::count_offset(group::kDc, type::kParam), -1);
}

TEST(Plant, ValuesMoveAroundTheirNominalLevelsReproducibly)
{
    const sim::SiteConfig c = sim::default_site();
    sim::SiteState a = sim::make_state(c);
    sim::SiteState b = sim::make_state(c);
    // Both plants get the same seed, and each writes into its own state. The two runs must
    // therefore agree exactly at every step, which is why the comparisons between them have no
    // tolerance.
    sim::Plant pa(c, 7);
    sim::Plant pb(c, 7);
    float first = 0;
    bool moved = false;
    // Runs 121 steps, counting both 0 and 600000. One value that differs from the first reading is
    // enough to prove movement, while the limits must hold at every step.
    for (std::int64_t t = 0; t <= 600000; t += 5000) {
        pa.advance(a, t);
        pb.advance(b, t);
        const sim::AcInput& in = a.ac[0].inputs[1];
        if (t == 0) first = in.b;
        moved = moved || in.b != first;
        EXPECT_NEAR(in.b, 220.0F, 10.0F);
        EXPECT_NEAR(in.f, 50.0F, 0.5F);
        EXPECT_NEAR(a.dc[0].v, 53.5F, 1.0F);
        EXPECT_GT(a.rectifiers[0].current, 0.0F);
        EXPECT_EQ(in.b, b.ac[0].inputs[1].b);
        EXPECT_EQ(a.solar[1].current, b.solar[1].current);
    }
    EXPECT_TRUE(moved);
}

TEST(Plant, AlarmStatesShowInTheValues)
{
    const sim::SiteConfig c = sim::default_site();
    sim::SiteState s = sim::make_state(c);
    s.ac[0].inputs[0].c_alert = sim::alarm::kMissing;
    s.ac[0].inputs[0].a_alert = sim::alarm::kLow;
    s.rectifiers[2].fault = sim::alarm::kModuleFault;
    sim::Plant plant(c, 1);
    // The alarm states must be set before this call, which works out the readings from them.
    plant.advance(s, 0);
    EXPECT_EQ(s.ac[0].inputs[0].c, 0.0F);
    // A low phase settles near 176, which is 0.8 * 220, and the tolerance leaves room for normal
    // movement. A missing phase and a faulty rectifier must read exactly 0, while the healthy
    // rectifier goes on delivering current.
    EXPECT_NEAR(s.ac[0].inputs[0].a, 176.0F, 8.0F);
    EXPECT_EQ(s.rectifiers[2].current, 0.0F);
    EXPECT_GT(s.rectifiers[1].current, 0.0F);
}

TEST(Plant, NeverSendsAReadingThatLooksBlank)
{
    float blank;
    const std::uint32_t bits = 0x42424242;  // about 48.56: four equal bytes
    // Copying the bits gives the exact pattern without a conversion. As all four bytes are equal,
    // the machine's byte order does not matter.
    std::memcpy(&blank, &bits, sizeof blank);
    const float sent = sim::Plant::representable(blank);
    unsigned char b[4];
    std::memcpy(b, &sent, 4);
    EXPECT_FALSE(b[0] == b[1] && b[1] == b[2] && b[2] == b[3]);
    // The value may be shifted only slightly. Neighbouring floats near 48 are about 0.000004
    // apart, so 0.0001 leaves room for several steps.
    EXPECT_NEAR(sent, blank, 1e-4F);
    // Zero also has four equal bytes, but it is a real reading and must stay exactly 0. A value
    // such as 220, whose bytes differ, passes through unchanged.
    EXPECT_EQ(sim::Plant::representable(0.0F), 0.0F);
    EXPECT_EQ(sim::Plant::representable(220.0F), 220.0F);
}

}  // namespace
