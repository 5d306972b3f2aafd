// The rectifier and parameter replies, from byte fixtures: well-formed, wrong counts, skipped
// blocks, blank values and data that ends early.
#include <functional>

#include "tests/rc/rc_fixture.h"

namespace {

using namespace rcfix;

// Checks the rectifier and parameter parsers against byte fixtures, one reply at a time. A table
// row gives the state to set up, the reply, and the expected result, log lines and record; one
// parameterised test replays it on a fresh device, starting from the known modules, then any
// earlier replies, then the reply under test. The result is the number of bytes the reply accounts
// for, or -1 when it is refused, and the logs must match exactly, so an empty list means the
// parser stays silent. A second test feeds a sequence of replies to one device, because a change
// of module count depends on what came just before.
struct ParseCase {
    const char* name;
    int known_modules;  // rectifier modules made known first (values 1.0, current 10.0)
    // Replies parsed after the modules are made known and before the reply under test. They must
    // be accepted (result of 0 or more), and what they log is dropped.
    std::vector<std::pair<Parser, std::string>> before;
    Parser parse;
    std::string reply;
    // Usually the bytes walked: an analog reply of 3 modules gives 6 + 3 * 33 = 105, where 33 is a
    // 4-byte current, the p byte and 7 values of 4 bytes. It can be less than the data (extra
    // bytes left over) or, for 40_46, more than it.
    int result;
    std::vector<std::string> logs;
    // Left as nullptr where the result and the log lines already say enough; the test then skips
    // it.
    std::function<void(const tele_c_kavex_rc&, const std::vector<tele_c_kavex_rc_channel>&)> check;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name << " -> " << c.result; }

// The 7 is kDataId, set in the fixture's SetUp. The 42_46 count mismatch logs under another
// prefix, so that row spells its line out in full.
const std::string kRc = "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 ";

// One 4-byte value made of a single repeated byte: four("11") gives "11 11 11 11 ". The trailing
// space lets the next piece be appended directly.
std::string four(const std::string& b) { return rep(b + " ", 4); }

const std::vector<ParseCase>& cases()
{
    // Built on the first call and kept. The strings it is put together from are defined above it,
    // so they are initialised by then.
    static const std::vector<ParseCase> table = {
        // --- 0x41/0x41 analog values ---
        {"analog_first_reply_fixes_count", 0, {}, &KAVEXRC::parse41_41,
         analog_reply(3, rep(analog_module(V10, V2), 3)), 6 + 3 * 33, {},
         [](const auto& rec, const auto& mods) {
             EXPECT_EQ(rec.channel_count, 3);
             ASSERT_EQ(mods.size(), 3U);
             EXPECT_FLOAT_EQ(f(rec.voltage), 53.5F);
             // The last module and its last value are checked because they come out right only if
             // the walk stepped 33 bytes per module.
             EXPECT_FLOAT_EQ(f(mods[2].current), 10.0F);
             EXPECT_EQ(mods[2].p41_41_count, 7);
             EXPECT_FLOAT_EQ(f(mods[2].p41_41[6]), 2.0F);
         }},
        {"analog_blank_rule_on_user_values_only", 0, {}, &KAVEXRC::parse41_41,
         analog_reply(1, BLANK20 + "07 " + BLANK20 + BLANKFF + V0 + V1 + rep(V2, 3)), 39, {},
         [](const auto&, const auto& mods) {
             // Compared as bytes: the current keeps its 20 20 20 20 pattern, while the same
             // pattern, or FF FF FF FF, in a user value is stored as zero.
             EXPECT_EQ(bytes_of(&mods[0].current, 4), fixture::hex(BLANK20));
             EXPECT_EQ(bytes_of(&mods[0].p41_41[0], 4), fixture::hex(V0));
             EXPECT_EQ(bytes_of(&mods[0].p41_41[1], 4), fixture::hex(V0));
             EXPECT_FLOAT_EQ(f(mods[0].p41_41[3]), 1.0F);
             EXPECT_FLOAT_EQ(f(mods[0].p41_41[6]), 2.0F);
         }},
        {"analog_other_count_refused_after_group_value", 3, {}, &KAVEXRC::parse41_41,
         analog_reply(4, rep(analog_module(V50, V2), 4), V50), -1, {},
         [](const auto& rec, const auto& mods) {
             // The group value sits before the module count, so it is already stored when the
             // count of 4 is refused against the known 3. The modules keep what KnowModules gave
             // them.
             EXPECT_FLOAT_EQ(f(rec.voltage), 50.0F);
             EXPECT_EQ(rec.channel_count, 3);
             ASSERT_EQ(mods.size(), 3U);
             EXPECT_FLOAT_EQ(f(mods[0].current), 10.0F);
             EXPECT_FLOAT_EQ(f(mods[0].p41_41[0]), 1.0F);
         }},
        {"analog_zero_modules_leave_count_open", 0, {{&KAVEXRC::parse41_41, analog_reply(0, "")}},
         &KAVEXRC::parse41_41, analog_reply(3, rep(analog_module(V10, V2), 3)), 105, {},
         [](const auto& rec, const auto& mods) {
             // The earlier reply with 0 modules was accepted but did not fix the count at 0, so 3
             // modules are taken at once.
             EXPECT_EQ(rec.channel_count, 3);
             EXPECT_EQ(mods.size(), 3U);
         }},
        {"analog_p5_skips_20_bytes_and_keeps_values", 2, {}, &KAVEXRC::parse41_41,
         analog_reply(2, V50 + "05 " + rep(V2, 5) + analog_module(V50, V2)), 6 + 25 + 33,
         {kRc + "read 41_41 p is 5 not 7"},
         [](const auto&, const auto& mods) {
             // The received p is recorded even though its values are skipped. The skip is p * 4 =
             // 20 bytes, which makes this module 25 bytes long and puts the next one at offset 31.
             EXPECT_EQ(mods[0].p41_41_count, 5);
             EXPECT_FLOAT_EQ(f(mods[0].current), 50.0F);
             EXPECT_FLOAT_EQ(f(mods[0].p41_41[0]), 1.0F);  // earlier values stay
             EXPECT_FLOAT_EQ(f(mods[1].p41_41[0]), 2.0F);  // next module read from the right place
         }},
        {"analog_values_past_end", 2, {}, &KAVEXRC::parse41_41,
         analog_reply(2, analog_module(V10, V2) + V50 + "07 " + rep(V2, 3)), -1,
         {kRc + "read 41_41 read overflow 72 - 56"},
         [](const auto&, const auto& mods) {
             // The second module would end at 6 + 33 + 5 + 28 = 72, but only 56 bytes came. Here
             // the count was known beforehand, so the whole first module is kept although the
             // reply is refused.
             ASSERT_EQ(mods.size(), 2U);
             EXPECT_FLOAT_EQ(f(mods[0].p41_41[0]), 2.0F);  // what came before stays
         }},
        // A refused first reply must not fix the module count, or every later reply with the
        // true count would be refused and no round would complete again.
        {"analog_refused_first_reply_leaves_count_open", 0, {}, &KAVEXRC::parse41_41,
         analog_reply(2, analog_module(V10, V2) + V50 + "07 " + rep(V2, 3)), -1,
         {kRc + "read 41_41 read overflow 72 - 56"},
         [](const auto& rec, const auto& mods) {
             // Same bytes as the row above, but with no count known: even the complete first
             // module leaves no trace.
             EXPECT_EQ(rec.channel_count, 0);
             EXPECT_TRUE(mods.empty());
         }},
        {"analog_skipped_values_past_end", 0, {}, &KAVEXRC::parse41_41, analog_reply(1, V10 + "09 " + rep(V2, 2)),
         -1, {kRc + "read 41_41 p is 9 not 7", kRc + "read 41_41 read overflow 47 - 19"}, nullptr},
        {"analog_module_head_past_end", 0, {}, &KAVEXRC::parse41_41, analog_reply(1, V10), -1,
         {kRc + "read 41_41 read overflow 11 - 10"}, nullptr},

        // --- 0x41/0x43 states ---
        {"states_fewer_modules_update_the_first", 4, {}, &KAVEXRC::parse41_43,
         counted_reply(2, state_module("01 02 03 ") + state_module("04 05 06 ")), 22, {},
         [](const auto&, const auto& mods) {
             // A state reply has a 2-byte head and 10 bytes a module, so two modules make 22.
             // Modules 2 and 3, absent from the reply, keep their zeros.
             EXPECT_EQ(mods[1].state_1, 4);
             EXPECT_EQ(mods[1].state_3, 6);
             EXPECT_EQ(mods[1].p41_43[5], 6);
             EXPECT_EQ(mods[2].state_1, 0);
             EXPECT_EQ(mods[3].p41_43_count, 0);
         }},
        {"states_count_above_known_refused", 4, {}, &KAVEXRC::parse41_43,
         counted_reply(5, rep(state_module("01 01 01 "), 5)), -1, {},
         [](const auto&, const auto& mods) { EXPECT_EQ(mods[0].state_1, 0); }},
        {"states_p4_skipped", 1, {}, &KAVEXRC::parse41_43, counted_reply(1, "01 02 03 04 AA BB CC DD"), 10,
         {kRc + "read 41_43 p is 4, not 6"},
         [](const auto&, const auto& mods) {
             // The three states come before p and are stored whatever p is; only the block after
             // it is skipped, here 4 single bytes: 2 + 4 + 4 = 10.
             EXPECT_EQ(mods[0].state_2, 2);
             EXPECT_EQ(mods[0].p41_43_count, 4);
             EXPECT_EQ(mods[0].p41_43[0], 0);
         }},
        {"states_past_end", 2, {}, &KAVEXRC::parse41_43, counted_reply(2, state_module("01 02 03 ") + "01 02 03 06 01 02"),
         -1, {kRc + "read 41_43 read overflow 22 - 18"}, nullptr},
        {"states_skip_past_end", 1, {}, &KAVEXRC::parse41_43, counted_reply(1, "01 02 03 09 00"), -1,
         {kRc + "read 41_43 p is 9, not 6", kRc + "read 41_43 read overflow 15 - 7"}, nullptr},

        // --- 0x41/0x44 alarms ---
        {"alarms_well_formed", 3, {}, &KAVEXRC::parse41_44,
         counted_reply(3, alarm_module("00 ") + alarm_module("01 ", "80 81 82 83 84 85 86 87 ") + alarm_module("02 ")),
         32, {},
         [](const auto&, const auto& mods) {
             EXPECT_EQ(mods[1].fault, 1);
             EXPECT_EQ(mods[2].fault, 2);
             EXPECT_EQ(mods[1].p41_44_count, 8);
             EXPECT_EQ(mods[1].p41_44[7], 0x87);
         }},
        {"alarms_count_above_known_gives_0", 3, {}, &KAVEXRC::parse41_44, counted_reply(4, rep(alarm_module("01 "), 4)),
         0, {kRc + "parse p41_44 channel_count not equal 4 != 3 "},
         [](const auto&, const auto& mods) { EXPECT_EQ(mods[0].fault, 0); }},
        {"alarms_p7_not_stored", 1, {}, &KAVEXRC::parse41_44, counted_reply(1, "01 07 80 80 80 80 80 80 80"), 11,
         {kRc + "read 41_44 p is 7, not 8"},
         [](const auto&, const auto& mods) {
             // As with the states, the fault byte ahead of p is stored and the odd-sized block is
             // not: 2 + 2 + 7 = 11.
             EXPECT_EQ(mods[0].fault, 1);
             EXPECT_EQ(mods[0].p41_44_count, 7);
             EXPECT_EQ(mods[0].p41_44[0], 0);
         }},
        {"alarms_past_end", 1, {}, &KAVEXRC::parse41_44, counted_reply(1, "00 08 01 02 03"), -1,
         {kRc + "read 41_44 read overflow 12 - 7"}, nullptr},

        // --- 0x40/0x46 AC parameters ---
        {"ac_params_without_user_values", 0, {}, &KAVEXRC::parse40_46, rep(V1, 4) + V50 + "00", 21, {},
         [](const auto& rec, const auto&) {
             // Five 4-byte values and the count byte make the 21. With a count of 3 the result
             // grows by 12 to 33, whether or not those bytes are present.
             EXPECT_FLOAT_EQ(f(rec.ac_param[0]), 1.0F);
             EXPECT_FLOAT_EQ(f(rec.ac_param[4]), 50.0F);
         }},
        {"ac_params_user_values_counted_not_stored", 0, {}, &KAVEXRC::parse40_46,
         rep(V1, 5) + "03 " + rep(V2, 3), 33, {},
         [](const auto& rec, const auto&) { EXPECT_FLOAT_EQ(f(rec.ac_param[4]), 1.0F); }},
        {"ac_params_count_past_end_not_read", 0, {}, &KAVEXRC::parse40_46, rep(V1, 5) + "03", 33, {}, nullptr},

        // --- 0x42/0x46 DC parameters ---
        {"dc_params_full", 0, {}, &KAVEXRC::parse42_46, V50 + V1 + "18 " + four("11") + rep("22 ", 92), 105, {},
         [](const auto& rec, const auto&) {
             EXPECT_FLOAT_EQ(f(rec.dc_param[0]), 50.0F);
             EXPECT_EQ(rec.p42_46_count, 24);
             // The first value differs from the rest, so a block copied from the wrong offset
             // would show. Size: 9 bytes of head plus 24 * 4 = 105.
             EXPECT_EQ(bytes_of(rec.p42_46, 96), fixture::hex(four("11") + rep("22 ", 92)));
         }},
        {"dc_params_extra_bytes_left", 0, {}, &KAVEXRC::parse42_46, V50 + V1 + "18 " + rep("22 ", 101), 105, {}, nullptr},
        {"dc_params_short_fills_what_came", 0, {{&KAVEXRC::parse42_46, V50 + V1 + "18 " + rep("11 ", 96)}},
         &KAVEXRC::parse42_46, V50 + V1 + "18 " + rep("22 ", 51), 60, {},
         [](const auto& rec, const auto&) {
             // Of the 60 bytes, 9 are head, so 51 value bytes overwrite the start of the block and
             // the last 45 keep the 11s of the earlier reply. The cut falls inside a value (51 =
             // 12 * 4 + 3).
             EXPECT_EQ(bytes_of(rec.p42_46, 96), fixture::hex(rep("22 ", 51) + rep("11 ", 45)));
         }},
        {"dc_params_other_count", 0, {}, &KAVEXRC::parse42_46, V50 + V1 + "14 " + rep("22 ", 80), 89,
         {"VRN22K:ProcotolError parse42_46 7 p:20 != 24"},
         [](const auto& rec, const auto&) {
             // The count 0x14 = 20 is recorded and its bytes are included in the result (9 + 80 =
             // 89), but the values are not stored.
             EXPECT_EQ(rec.p42_46_count, 20);
             EXPECT_EQ(bytes_of(rec.p42_46, 4), fixture::hex(V0));
         }},
    };
    return table;
}

struct RcParse : RcTest, ::testing::WithParamInterface<ParseCase> {};

TEST_P(RcParse, Reply)
{
    const ParseCase& c = GetParam();
    KnowModules(c.known_modules);
    for (const auto& [parse, hex] : c.before) EXPECT_GE(call(*dev, parse, hex), 0);
    // Drops lines from the setup replies, so the comparison below sees just the reply under test.
    ctrl->logs.clear();
    EXPECT_EQ(call(*dev, c.parse, c.reply), c.result);
    EXPECT_EQ(ctrl->logs, c.logs);
    if (c.check) c.check(dev->Record(), dev->Modules());
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rc, RcParse, ::testing::ValuesIn(cases()),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace

namespace {

using namespace rcfix;

// A module swapped in or pulled while running. The count known from the first reply holds
// against one odd reply; two well-formed replies in a row with another count are taken: the
// blocks are resized and one line says so. A reply cut inside its last module is not well-formed
// and breaks the pair, and so does one too short to hold its module count.
TEST_F(RcTest, ModuleCountFollowsTheUnit)
{
    // The two analog replies share a layout, so the same steps run on both; what differs is the
    // parser, the module list that is resized and the prefix of the log lines.
    struct Kind {
        const char* name;
        Parser parse;
        const char* line;  // after the data id
        std::function<std::size_t(const KAVEXRC&)> blocks;
        const char* short_line;  // for a reply shorter than its head
    };
    const Kind kinds[] = {
        {"rectifier", &KAVEXRC::parse41_41, "PMBusPowerRC 7 rectifier modules ",
         [](const KAVEXRC& d) { return d.Modules().size(); },
         "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError 7 read 41_41 data of 5 bytes is shorter than its head "
         "of 6"},
        {"solar", &KAVEXRC::parse43_41, "KAVEXRC 7 solar modules ",
         [](const KAVEXRC& d) { return d.SolarModules().size(); },
         "KAVEXRC:ProcotolError 7 read 43_41 data of 5 bytes is shorter than its head of 6"},
    };
    // The steps build on one another: the device carries its known count, and a count still
    // waiting for confirmation, from one to the next.
    struct Step {
        int modules;  // the count the reply reports, each module with current 10.0
        enum Shape { Whole, Cut, Short } shape;  // Cut: one byte early; Short: before the count
        int result;
        std::size_t known;  // blocks afterwards
        const char* change;  // the line's tail, nullptr for none
    };
    // Whole replies give 6 + 33 * modules: 72 for 2, 105 for 3, 39 for 1. The first sizing from
    // nothing logs no line; a later change does, and the confirming reply is itself parsed, hence
    // 105 and not -1 at "2 -> 3".
    const Step steps[] = {
        {2, Step::Whole, 72, 2, nullptr},  // the first reply sizes
        {3, Step::Whole, -1, 2, nullptr},  // a module added: the first reply with 3 is held back
        {2, Step::Whole, 72, 2, nullptr},  // a reply with the known count breaks the pair
        {3, Step::Whole, -1, 2, nullptr},  {3, Step::Cut, -1, 2, nullptr},  // a cut reply breaks it too
        {3, Step::Whole, -1, 2, nullptr},  {3, Step::Short, -1, 2, nullptr},  // and one without room for its count
        {3, Step::Whole, -1, 2, nullptr},  {3, Step::Whole, 105, 3, "2 -> 3"},
        {3, Step::Whole, 105, 3, nullptr}, {1, Step::Whole, -1, 3, nullptr},  // two modules pulled
        {1, Step::Whole, 39, 1, "3 -> 1"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // A new device, so the solar run doesn't inherit modules from the rectifier run. SetUp has
        // to follow, as it gives the device its data id and the recording controller.
        dev = std::make_shared<KAVEXRC>();
        SetUp();
        for (const Step& s : steps) {
            SCOPED_TRACE(s.modules);
            ctrl->logs.clear();
            Bytes reply = fixture::hex(analog_reply(s.modules, rep(analog_module(V10, V1), s.modules)));
            if (s.shape == Step::Cut) reply.pop_back();
            // Keeps the flag and the 4-byte group value; the module count would be the sixth byte.
            if (s.shape == Step::Short) reply.resize(5);
            EXPECT_EQ(call(*dev, k.parse, reply), s.result);
            EXPECT_EQ(k.blocks(*dev), s.known);
            std::vector<std::string> want;
            if (s.change != nullptr) want.push_back(std::string(k.line) + s.change);
            if (s.shape == Step::Short) want.emplace_back(k.short_line);
            EXPECT_EQ(ctrl->logs, want);
        }
    }
}

}  // namespace
