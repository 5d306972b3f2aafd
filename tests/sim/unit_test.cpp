// The unit on the line: how it takes commands apart, the named faults, fault windows and rates,
// and scenario events as they show in the replies. The clock is the test's.
#include <gtest/gtest.h>

#include <ostream>

#include "bytes.h"
#include "sim/replies.h"
#include "sim/scenario.h"
#include "sim_helpers.h"

namespace {

namespace group = sim::group;
namespace type = sim::type;
using simtest::command;
using simtest::TestUnit;

// Options with one fault rule and defaults for the rest. The rule's text is a fault name, which
// may carry a rate ("drop=0.5") or a window in seconds ("silence@10-20"); a bare name plays on the
// command each test sends.
sim::UnitOptions with_fault(const std::string& text)
{
    sim::UnitOptions o;
    o.faults.add(sim::parse_fault_rule(text));
    return o;
}

TEST(Commands, AreFoundInAnyPiecesAndAmongNoise)
{
    TestUnit u(sim::default_site());
    const std::string model = command(group::kAc, type::kInfo);
    std::size_t replies = 0;
    // One byte per call, so the unit has to keep a partial command between calls. The sum must be
    // exactly 1: the calls before the closing CR may give nothing, and the whole command may not
    // be answered twice.
    for (char c : model) replies += u.send(std::string(1, c)).size();
    EXPECT_EQ(replies, 1U);

    // Noise before the first command, two stray CRs between the commands, and both commands in a
    // single call. The replies have to come in the order of the commands. The escape \xFF ends at
    // the "n" because that is no hex digit; noise starting with a letter from a to f would be
    // swallowed into it.
    const auto two = u.send("\x01\xFFnoise" + model + "\r\r" + command(group::kRc, type::kAnalog));
    const simtest::Seen seen = simtest::read_back(two);
    ASSERT_EQ(seen.frames.size(), 2U);
    EXPECT_EQ(seen.frames[0].cid1, group::kAc);
    EXPECT_EQ(seen.frames[1].cid1, group::kRc);
}

struct FrameCase {
    const char* name;
    std::string bytes;
    int rtn;  // -1: no reply
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }


// Spoils the last CHKSUM digit, which stands just before the closing CR, at size - 2. A '0'
// becomes '1' and anything else becomes '0', so the digit changes whatever it was: a frame ending
// in FD0F ends in FD00 afterwards.
std::string with_bad_chksum(std::string f)
{
    f[f.size() - 2] = f[f.size() - 2] == '0' ? '1' : '0';
    return f;
}

// The cases also fix which check wins. A bad CHKSUM is answered with its code at the unit's own
// address but met with silence at another one, so a unit on a shared line does not answer for its
// neighbours. Frames that cannot be read as hex, or that are too short, get no reply either.
const FrameCase kFrames[] = {
    {"other_version", command(group::kAc, type::kInfo, {}, 0x20), sim::rtn::kVer},
    {"other_address", command(group::kAc, type::kInfo, {}, 0x21, 0x02), -1},
    {"bad_chksum", with_bad_chksum(command(group::kAc, type::kInfo)), sim::rtn::kChksum},
    // LENGTH E002 with its LCHKSUM nibble changed; CHKSUM made to match.
    {"bad_lchksum", "~21014041F002FFFD0F\r", sim::rtn::kLchksum},
    {"bad_chksum_other_address", with_bad_chksum(command(group::kAc, type::kInfo, {}, 0x21, 0x05)), -1},
    {"not_hex", "~2101405G0000FDB2\r", -1},
    {"too_short", "~2101\r", -1},
    {"unknown_command", command(0x4A, type::kAnalog), sim::rtn::kCid2},
};

class CommandFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CommandFrames, AreAnsweredAsTheUnitDoes)
{
    const FrameCase& c = GetParam();
    TestUnit u(sim::default_site());
    const simtest::Seen seen = simtest::read_back(u.send(c.bytes));
    // Silence is judged by decoded frames, and the early return is needed because the checks below
    // index the first one.
    if (c.rtn < 0) {
        EXPECT_TRUE(seen.frames.empty());
        return;
    }
    ASSERT_EQ(seen.frames.size(), 1U);
    EXPECT_EQ(seen.frames[0].cid2, c.rtn);
    // The reply carries the unit's own version even in the other_version case, where the command
    // was sent with 0x20. Replies with an error code have no info.
    EXPECT_EQ(seen.frames[0].ver, 0x21);
    EXPECT_TRUE(seen.frames[0].info.empty());
}

// The name function makes each case show up under its own name. GoogleTest accepts only letters,
// digits and underscores there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Unit, CommandFrames, ::testing::ValuesIn(kFrames),
                         [](const auto& p) { return std::string(p.param.name); });

// Each named fault at rate 1, on the AC analog reply of the default site.
struct FaultCase {
    const char* fault;
    // A plain function pointer, so the lambdas in the table must not capture anything. They return
    // void, which the ASSERT macros need.
    void (*check)(const std::vector<sim::Output>& out);
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }


void expect_nothing(const std::vector<sim::Output>& out) { EXPECT_TRUE(out.empty()); }

const FaultCase kFaults[] = {
    {"chksum",
     [](const std::vector<sim::Output>& out) {
         // The whole list is compared, so there must be one error and it must be this one: a frame
         // spoilt in both checksums, or a second bad frame, would fail.
         EXPECT_EQ(simtest::read_back(out).errors, std::vector<std::string>{"chksum"});
     }},
    {"lchksum",
     [](const std::vector<sim::Output>& out) {
         EXPECT_EQ(simtest::read_back(out).errors, std::vector<std::string>{"lchksum"});
     }},
    {"drop", expect_nothing},
    {"silence", expect_nothing},
    {"late",
     [](const std::vector<sim::Output>& out) {
         ASSERT_EQ(out.size(), 1U);
         // The expected delay is read from default options, which holds because with_fault changes
         // nothing but the rules. The late reply is still a good frame.
         EXPECT_EQ(out[0].delay_ms, sim::UnitOptions{}.late_ms);
         EXPECT_EQ(simtest::read_back(out).frames.size(), 1U);
     }},
    {"garbage",
     [](const std::vector<sim::Output>& out) {
         const simtest::Seen seen = simtest::read_back(out);
         // If the output had no start byte, find would return npos and this comparison would pass;
         // the frame count on the next line catches that case.
         EXPECT_GE(seen.bytes_before_soi, sim::Unit::kGarbageMin);
         EXPECT_EQ(seen.frames.size(), 1U);
     }},
    {"foreign_address",
     [](const std::vector<sim::Output>& out) {
         const simtest::Seen seen = simtest::read_back(out);
         ASSERT_EQ(seen.frames.size(), 1U);
         // The command went to address 0x01, so the master should see a well-formed answer from a
         // unit it did not ask.
         EXPECT_EQ(seen.frames[0].adr, 0x02);
     }},
    {"wrong_count",
     [](const std::vector<sim::Output>& out) {
         const simtest::Seen seen = simtest::read_back(out);
         ASSERT_EQ(seen.frames.size(), 1U);
         // Byte 0 of the info is the data flag and byte 1 the number of panels. The frame itself
         // decodes, so only a check of the count against the site can tell that it is wrong.
         EXPECT_EQ(seen.frames[0].info.at(1), 2);  // one panel configured
     }},
    {"wrong_group",
     [](const std::vector<sim::Output>& out) {
         const simtest::Seen seen = simtest::read_back(out);
         ASSERT_EQ(seen.frames.size(), 1U);
         EXPECT_EQ(seen.frames[0].cid1, group::kRc);
         // The reply claims success, so the group is the only sign that it does not belong to the
         // AC command.
         EXPECT_EQ(seen.frames[0].cid2, 0);
     }},
    {"flag_clear",
     [](const std::vector<sim::Output>& out) {
         // A unit just switched on reports everything as changed (0x11); this one says nothing.
         const simtest::Seen seen = simtest::read_back(out);
         ASSERT_EQ(seen.frames.size(), 1U);
         EXPECT_EQ(seen.frames[0].info.at(0), 0x00);
     }},
};

class NamedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(NamedFaults, ShowInTheReply)
{
    TestUnit u(sim::default_site(), {}, with_fault(GetParam().fault));
    GetParam().check(u.send(command(group::kAc, type::kAnalog, {0xFF})));
    // The counter is indexed by the fault's enum value, looked up from the same name as the rule.
    // One command must count as one played fault, also for the faults that send nothing.
    EXPECT_EQ(u.unit.stats().faults[static_cast<std::size_t>(*sim::fault_from_name(GetParam().fault))], 1U);
}

INSTANTIATE_TEST_SUITE_P(Unit, NamedFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& p) { return std::string(p.param.fault); });

TEST(FaultWindows, HoldOnlyWithinTheirTimes)
{
    // The window is given in seconds and the clock in milliseconds. It is half open: 10000 is
    // already silent, 19999 still is, and 20000 is answered again.
    TestUnit u(sim::default_site(), {}, with_fault("silence@10-20"));
    auto answered = [&u](std::int64_t at_ms) {
        u.now_ms = at_ms;
        return !u.send(command(group::kAc, type::kInfo)).empty();
    };
    EXPECT_TRUE(answered(9999));
    EXPECT_FALSE(answered(10000));
    EXPECT_FALSE(answered(19999));
    EXPECT_TRUE(answered(20000));
}

TEST(FaultRates, SilenceByRateKeepsTheUnitAwayForItsDuration)
{
    // At rate 0.5 the start of the silence depends on the draw, so the test looks for it instead
    // of fixing a time. With a command every 250 ms, a silence of 5000 ms covers 20 commands,
    // counting the one that began it.
    sim::UnitOptions o = with_fault("silence=0.5");
    o.silence_ms = 5000;
    TestUnit u(sim::default_site(), {}, o);
    std::int64_t went_away = -1;
    bool came_back = false;
    for (std::int64_t t = 0; t < 60000 && !came_back; t += 250) {
        u.now_ms = t;
        const bool answered = !u.send(command(group::kAc, type::kInfo)).empty();
        if (went_away < 0 && !answered) went_away = t;
        // went_away may have been set on the line above, so the command that started the silence
        // is checked too. Nothing is demanded at exactly went_away + 5000; the unit only has to
        // answer at some later step before 60 s.
        if (went_away >= 0 && t < went_away + o.silence_ms) {
            EXPECT_FALSE(answered) << "at " << t;
        }
        came_back = went_away >= 0 && answered;
    }
    EXPECT_GE(went_away, 0);
    EXPECT_TRUE(came_back);
}

TEST(FaultRates, AreDrawnFromTheSeed)
{
    // Builds a fresh unit for each pattern and leaves its clock at 0, so the seed is the only
    // thing that differs between two runs. Each command gives one character: x for dropped, a dot
    // for answered.
    auto pattern = [](std::uint32_t seed) {
        sim::UnitOptions o = with_fault("drop=0.5");
        o.seed = seed;
        TestUnit u(sim::default_site(), {}, o);
        std::string p;
        for (int i = 0; i < 200; ++i) p += u.send(command(group::kAc, type::kInfo)).empty() ? 'x' : '.';
        return p;
    };
    const std::string a = pattern(3);
    EXPECT_EQ(a, pattern(3));
    EXPECT_NE(a, pattern(4));
    const auto dropped = std::count(a.begin(), a.end(), 'x');
    // With 200 draws at 0.5 the mean is 100 and the standard deviation about 7, so 60 and 140 lie
    // more than five deviations out. The bounds catch a rate that is ignored or badly skewed, not
    // a small bias.
    EXPECT_GT(dropped, 60);
    EXPECT_LT(dropped, 140);
}

// A rate written as 0 must be told apart from a rule without a rate, which does play.
TEST(FaultRates, ZeroNeverPlays)
{
    TestUnit u(sim::default_site(), {}, with_fault("chksum=0"));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(simtest::read_back(u.send(command(group::kAc, type::kInfo))).errors.empty());
}

// The parser is given the site along with the text, so a test has to pass the same site here and
// to its unit.
sim::Scenario scenario(const std::string& json, const sim::SiteConfig& s)
{
    return sim::parse_scenario(json, "test scenario", s);
}

TEST(ScenarioEvents, RaiseAndClearAFuseFaultWithTheDataFlag)
{
    const sim::SiteConfig s = sim::default_site();
    TestUnit u(s, scenario(R"({"events": [
        {"at": 10, "set": "fuse", "panel": 0, "fuse": 3},
        {"at": 20, "clear": "fuse", "panel": 0, "fuse": 3}]})", s));
    constexpr std::size_t kFuse3 = 2 + 2 + 3;  // flag, panels, voltage state, fuse count, fuses 0-2
    // Each helper sends a new command, so the order of the calls below matters: the flag shows a
    // change until the alarm states have been read, and the next analog reply then has 0x00.
    auto dc_flag = [&u] { return u.ask(group::kDc, type::kAnalog, {0xFF}).frames.at(0).info.at(0); };
    auto fuse3 = [&u] { return u.ask(group::kDc, type::kAlarm, {0xFF}).frames.at(0).info.at(kFuse3); };

    EXPECT_EQ(dc_flag(), 0x11);
    EXPECT_EQ(fuse3(), 0);
    EXPECT_EQ(dc_flag(), 0x00);

    u.now_ms = 10000;
    EXPECT_EQ(dc_flag(), 0x01);
    EXPECT_EQ(fuse3(), 3);
    EXPECT_EQ(dc_flag(), 0x00);

    // The clock jumps 5 s past the event's time. An event that is overdue when a command arrives
    // must still be applied, and must raise the flag just as its set did.
    u.now_ms = 25000;
    EXPECT_EQ(dc_flag(), 0x01);
    EXPECT_EQ(fuse3(), 0);
}

TEST(ScenarioEvents, ReachEveryAlarmTheUnitReports)
{
    const sim::SiteConfig s = sim::default_site();
    TestUnit u(s, scenario(R"({"events": [
        {"at": 1, "set": "ac_voltage", "panel": 0, "input": 2, "phase": "b", "state": "missing"},
        {"at": 1, "set": "ac_frequency", "panel": 0, "input": 0, "state": "high"},
        {"at": 1, "set": "ac_current", "panel": 0, "phase": "c", "state": "low"},
        {"at": 1, "set": "ac_user", "panel": 0, "input": 0, "byte": 6, "value": 226},
        {"at": 1, "set": "dc_voltage", "panel": 0, "state": "high"},
        {"at": 1, "set": "rc_fault", "module": 2},
        {"at": 1, "set": "rc_alarm", "module": 0, "byte": 1, "value": 129},
        {"at": 1, "set": "solar_fault", "module": 1},
        {"at": 1, "set": "control_rtn", "value": 128, "control": 32}]})", s));
    u.now_ms = 1000;
    // With three inputs the offsets come to 6 for the frequency of input 0, 15 for its user byte 6
    // (the user bytes start at 6 within an input), 32 for phase b of input 2, and 47 for current
    // c, which follows the last input at 3 + 42.
    const std::vector<std::uint8_t> ac = u.ask(group::kAc, type::kAlarm, {0xFF}).frames.at(0).info;
    // flag, panels, inputs; then 14 bytes an input: four states, 00, 08, eight user bytes.
    EXPECT_EQ(ac.at(3 + 0 * 14 + 3), sim::alarm::kHigh);                 // input 0 frequency
    EXPECT_EQ(ac.at(3 + 0 * 14 + 6 + 6), 0xE2);                          // input 0 user byte 6
    EXPECT_EQ(ac.at(3 + 2 * 14 + 1), sim::alarm::kMissing);              // input 2 phase b
    EXPECT_EQ(ac.at(3 + 3 * 14 + 2), sim::alarm::kLow);                  // current c
    EXPECT_EQ(u.ask(group::kDc, type::kAlarm, {0xFF}).frames.at(0).info.at(2), sim::alarm::kHigh);
    const std::vector<std::uint8_t> rc = u.ask(group::kRc, type::kAlarm).frames.at(0).info;
    // Two bytes of head, then 10 bytes a module. The alarm bytes start at the third byte of a
    // module, so byte 1 of module 0 is at 5, and the fault byte of module 2 is at 22. The
    // scenario's 129 is 0x81.
    EXPECT_EQ(rc.at(2 + 0 * 10 + 2 + 1), 0x81);
    EXPECT_EQ(rc.at(2 + 2 * 10), sim::alarm::kModuleFault);
    EXPECT_EQ(u.ask(group::kSolar, type::kAlarm).frames.at(0).info.at(2 + 10), sim::alarm::kModuleFault);
    // The event names control 32, which is 0x20, and return code 128, which is 0x80. A control
    // with another code must still be answered with 0, so the event may not spread to it.
    EXPECT_EQ(u.ask(group::kSolar, type::kControl, {0x20, 1}).frames.at(0).cid2, 0x80);
    EXPECT_EQ(u.ask(group::kSolar, type::kControl, {0x10, 0}).frames.at(0).cid2, 0x00);
}

TEST(ScenarioEvents, AnEventThatChangesNothingRaisesNoFlag)
{
    const sim::SiteConfig s = sim::default_site();
    TestUnit u(s, scenario(R"({"events": [{"at": 5, "clear": "rc_fault", "module": 0}]})", s));
    // Reading the switch and alarm states first uses up the flags a unit sets when switched on.
    // Otherwise their 0x11 would hide whether the event raised anything.
    u.ask(group::kRc, type::kSwitch);
    u.ask(group::kRc, type::kAlarm);
    u.now_ms = 6000;
    EXPECT_EQ(u.ask(group::kRc, type::kAnalog).frames.at(0).info.at(0), 0x00);
}

// The site changes while it runs: inputs, panels and modules come and go, the replies carry
// the new counts (with the group's flags set, so the master reads its states anew), "clear"
// goes back to the site's count, and an event for a module that is gone changes nothing.
TEST(ScenarioEvents, CountsChangeWhileRunning)
{
    const sim::SiteConfig s = sim::default_site();  // 1 AC panel of 3 inputs, 1 DC panel, 3 + 2 modules
    TestUnit u(s, scenario(R"({"events": [
        {"at": 1, "set": "ac_inputs", "panel": 0, "value": 4},
        {"at": 1, "set": "dc_panels", "value": 2},
        {"at": 1, "set": "rectifiers", "value": 4},
        {"at": 1, "set": "solar_modules", "value": 1},
        {"at": 2, "set": "solar_fault", "module": 1},
        {"at": 3, "clear": "ac_inputs", "panel": 0},
        {"at": 3, "clear": "dc_panels"},
        {"at": 3, "clear": "rectifiers"},
        {"at": 3, "clear": "solar_modules"}]})", s));
    struct Count {
        std::uint8_t group, type;
        std::vector<std::uint8_t> data;
        std::size_t at;  // the count's offset in the info
    };
    // The count stands at a different offset in each group: after flag and panels for the AC
    // inputs, after the flag for the DC panels, and at 5 for both kinds of module.
    const Count counts[] = {{group::kAc, type::kAnalog, {0xFF}, 2},
                            {group::kDc, type::kAnalog, {0xFF}, 1},
                            {group::kRc, type::kAnalog, {}, 5},
                            {group::kSolar, type::kAnalog, {}, 5}};
    auto read = [&] {
        std::vector<unsigned> got;
        for (const Count& c : counts) got.push_back(u.ask(c.group, c.type, c.data).frames.at(0).info.at(c.at));
        return got;
    };
    EXPECT_EQ(read(), (std::vector<unsigned>{3, 1, 3, 2}));
    u.ask(group::kRc, type::kSwitch);
    u.ask(group::kRc, type::kAlarm);
    u.now_ms = 1000;
    // The switch and alarm states were read just before, so this 0x11 can only come from the
    // change of count.
    EXPECT_EQ(u.ask(group::kRc, type::kAnalog).frames.at(0).info.at(0), 0x11);
    EXPECT_EQ(read(), (std::vector<unsigned>{4, 2, 4, 1}));
    // The second DC panel is there in the alarm reply too.
    EXPECT_EQ(u.ask(group::kDc, type::kAlarm, {0xFF}).frames.at(0).info.at(1), 2);
    u.now_ms = 2000;
    // The fault for solar module 1 falls due while only module 0 is there. When the second module
    // returns at 3 s its fault byte must still be 0, so the event may not be kept for later.
    EXPECT_EQ(u.ask(group::kSolar, type::kAlarm).frames.at(0).info.at(1), 1);
    u.now_ms = 3000;
    EXPECT_EQ(read(), (std::vector<unsigned>{3, 1, 3, 2}));
    EXPECT_EQ(u.ask(group::kSolar, type::kAlarm).frames.at(0).info.at(2 + 10), 0) << "the fault met no module";
}

TEST(Values, MoveWithTheClockAndRepeatWithTheSeed)
{
    TestUnit a(sim::default_site());
    TestUnit b(sim::default_site());
    const auto first = a.ask(group::kAc, type::kAnalog, {0xFF}).frames.at(0).info;
    // The whole info is compared, flag byte included, so asking twice must not change the values
    // or the flag while the clock stands still.
    EXPECT_EQ(first, a.ask(group::kAc, type::kAnalog, {0xFF}).frames.at(0).info);  // same second
    a.now_ms = b.now_ms = 5000;
    const auto later = a.ask(group::kAc, type::kAnalog, {0xFF}).frames.at(0).info;
    EXPECT_NE(first, later);
    // By now unit a has answered three requests and b only this one. Equal replies mean that the
    // values follow from seed and clock, not from how often the unit was asked.
    EXPECT_EQ(later, b.ask(group::kAc, type::kAnalog, {0xFF}).frames.at(0).info);
}

TEST(Options, ResponseDelayAndControlCode)
{
    sim::UnitOptions o;
    o.response_delay_ms = 50;
    o.control_rtn = 0x83;
    TestUnit u(sim::default_site(), {}, o);
    const auto out = u.send(command(group::kSolar, type::kControl, {0x1F, 0}));
    // With no fault rule set, the configured delay must appear as it is on the single output, and
    // control_rtn as the reply's CID2.
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].delay_ms, 50);
    EXPECT_EQ(simtest::read_back(out).frames.at(0).cid2, 0x83);
}

}  // namespace
