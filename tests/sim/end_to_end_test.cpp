// The simulator against the plug-in: a KAVEX master polls the unit through the project's engine,
// and what its AC, DC and rectifier children make of the replies is exactly what the unit meant
// to send, for the default site and for a site with several panels. Later rounds follow the
// data flags as a real unit's; scripted alarms reach the published images; frame faults are
// counted by the engine under the same reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <json/json.h>

#include "bytes.h"
#include "master/KAVEX.h"
#include "recording_controller.h"
#include "sim/scenario.h"
#include "sim_helpers.h"

namespace {

// The rectifier child is given this same id, so an image can only be told apart by id and kind
// together. The AC and DC children get ids counted up from it.
constexpr unsigned kMasterId = 1000;
constexpr int kKindAc = 5170;
constexpr int kKindDc = 5171;
constexpr int kKindRc = 5172;

// Image layouts of the published records.
constexpr std::size_t kAcRecord = 32;
// The AC image is a 32-byte record followed by one 30-byte block for each input. With 3 inputs it
// is 32 + 3 * 30 = 122 bytes.
constexpr std::size_t kAcChannel = 30;
constexpr std::size_t kAcIa = 4;
constexpr std::size_t kAcChannelCount = 16;
constexpr std::size_t kAcIaAlert = 22;
// This offset and the three after it count from the start of an input's block, not from the start
// of the image. Phase a of input 1 is at 32 + 30 + 0 = 62 and its f at 74.
constexpr std::size_t kAcChA = 0;
constexpr std::size_t kAcChF = 12;
constexpr std::size_t kAcChAAlert = 17;
constexpr std::size_t kAcChUserAlarms = 22;
// The DC image has one fixed length however many batteries, values or fuses the panel has. The
// count bytes tell how many of the slots are in use.
constexpr std::size_t kDcImage = 238;
constexpr std::size_t kDcV = 4;
constexpr std::size_t kDcI = 8;
constexpr std::size_t kDcM = 12;
constexpr std::size_t kDcBatI = 13;
constexpr std::size_t kDcPCount = 22;
constexpr std::size_t kDcUserP = 23;
constexpr std::size_t kDcVAlert = 131;
constexpr std::size_t kDcFuseM = 132;
constexpr std::size_t kDcFuses = 133;
constexpr std::size_t kDcAlertPCount = 143;
constexpr std::size_t kRcRecord = 146;
// Each module takes one block of this size after the 146-byte record, rectifiers first and solar
// modules behind them. The kBlock offsets below count from the start of such a block.
constexpr std::size_t kRcBlock = 53;
constexpr std::size_t kRcAcParam = 4;
constexpr std::size_t kRcDcParam = 24;
constexpr std::size_t kRcP4246Count = 32;
constexpr std::size_t kRcVoltage = 129;
constexpr std::size_t kRcCount = 133;
constexpr std::size_t kRcSolarVoltage = 141;
constexpr std::size_t kRcSolarCount = 145;
constexpr std::size_t kBlockCurrent = 0;
constexpr std::size_t kBlockValues = 5;
constexpr std::size_t kBlockStates = 33;
constexpr std::size_t kBlockFault = 43;
constexpr std::size_t kBlockAlarms = 45;

// The master's settings for a site of n_ac AC and n_dc DC panels: AC ids 1001, 1003, ...,
// DC ids 1002, 1004, ...
Json::Value master_settings(unsigned n_ac, unsigned n_dc)
{
    // Both lists are set to empty arrays first, so a count of zero still gives an array and not a
    // missing member. The ids interleave and cannot collide: k = 0 gives 1001 and 1002, k = 1
    // gives 1003 and 1004.
    Json::Value s;
    s["data_id"] = kMasterId;
    s["version"] = "21";
    s["address"] = 1;
    s["acSetting"] = Json::arrayValue;
    s["dcSetting"] = Json::arrayValue;
    for (unsigned k = 0; k < n_ac; ++k) s["acSetting"][k]["data_id"] = kMasterId + 1 + 2 * k;
    for (unsigned k = 0; k < n_dc; ++k) s["dcSetting"][k]["data_id"] = kMasterId + 2 + 2 * k;
    s["rcSetting"]["data_id"] = kMasterId;
    return s;
}

// A read past the end fails the test without stopping it and gives a number no panel is expected
// to hold. An empty image, as image() returns when it finds none, is therefore never indexed.
float image_float(const std::vector<unsigned char>& image, std::size_t at)
{
    EXPECT_LE(at + 4, image.size());
    return at + 4 <= image.size() ? fixture::get_float(&image[at]) : -12345.0F;
}

// A master polling the simulated unit, the line between them run by the test.
class Bench {
public:
    // The master's settings are built from the panel counts of the same site the unit simulates,
    // so both ends agree on how many AC and DC children there are. The writer set below captures
    // this object's address, so a Bench must stay where it was built.
    Bench(const sim::SiteConfig& site, sim::Scenario scenario = {}, sim::UnitOptions options = {})
        : settings_(master_settings(static_cast<unsigned>(site.ac_panels.size()),
                                    static_cast<unsigned>(site.dc_panels.size()))),
          unit(site, std::move(scenario), std::move(options))
    {
        controller->run_tasks_at_once = true;
        master->Init(controller, kMasterId, settings_);
        master->InitSetting(settings_);
        // Writing only queues the bytes and reports them all as written. The unit sees them later,
        // in answer_pending(), so the master is never handed a reply while it is still inside its
        // own write.
        master->SetWriter([this](const unsigned char* d, unsigned int n) {
            wire_.append(reinterpret_cast<const char*>(d), n);
            return static_cast<int>(n);
        });
    }

    // One sequence: the master's turn, then every command answered until the master stops.
    // Returns whether it ended as a completed round.
    bool run_sequence()
    {
        // The count is taken before the turn so that a completed round from an earlier call is not
        // mistaken for this one. The size check at the return also keeps back() from being called
        // on an empty list.
        const std::size_t ends = controller->sequence_ends.size();
        tx_before_ = controller->tx.size();
        // Rounds start at least 2 s after the last one; the test does not wait for that.
        master->SetLastUpdate(master->LastUpdate() - 10);
        // The first command of the sequence reaches wire_ through the writer. If the master writes
        // nothing in its turn, answer_pending() finds wire_ empty and returns at once.
        master->Tick();
        answer_pending();
        return controller->sequence_ends.size() > ends && controller->sequence_ends.back().second;
    }

    // Hands what the master wrote to the unit and the unit's replies back, until the master
    // writes nothing more.
    void answer_pending()
    {
        // The limit makes an exchange that never settles end as a failed expectation rather than a
        // hang. The longest round expected in these tests is 14 commands, well below 64 passes.
        for (int guard = 0; guard < 64 && !wire_.empty(); ++guard) {
            std::string command;
            // The queue is emptied before any reply is handed over, because process() can make the
            // master write its next command into wire_. Clearing it afterwards would drop that
            // command.
            command.swap(wire_);
            for (const sim::Output& o : unit.send(command)) {
                // process() takes a pointer to writable bytes, while the unit's output is const
                // here, so each reply is copied first.
                std::vector<unsigned char> bytes(o.bytes.begin(), o.bytes.end());
                master->process(bytes.data(), static_cast<unsigned int>(bytes.size()));
            }
        }
    }

    // Commands of the last sequence, as "GGTT".
    std::vector<std::string> last_commands() const
    {
        std::vector<std::string> out;
        // tx holds every command since the Bench was built; tx_before_ is where the last
        // run_sequence() began. Group 0x40 with type 0x51 comes out as "4051".
        for (std::size_t k = tx_before_; k < controller->tx.size(); ++k) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02X%02X", controller->tx[k].group, controller->tx[k].type);
            out.emplace_back(buf);
        }
        return out;
    }

    // The last image published by a child.
    const std::vector<unsigned char>& image(unsigned data_id, int kind) const
    {
        // The result is a reference, so the empty image for the failing case has to outlive the
        // call. A found image belongs to the controller's list: use the reference before running
        // another sequence, which may add to that list.
        static const std::vector<unsigned char> kNone;
        for (auto it = controller->published.rbegin(); it != controller->published.rend(); ++it) {
            if (it->data_id == data_id && it->kind == kind) return it->image;
        }
        ADD_FAILURE() << "no image of kind " << kind << " from " << data_id;
        return kNone;
    }

    // The last report of a child's rule.
    bool rule_active(unsigned data_id, const std::string& key, const std::string& text) const
    {
        // The search runs from the newest report back, so an alarm that was raised and later
        // cleared counts as cleared. A rule that was never reported is a failure, so expecting
        // false cannot pass merely because the text is misspelt.
        for (auto it = controller->rules.rbegin(); it != controller->rules.rend(); ++it) {
            if (it->data_id == data_id && it->key == key && it->text == text) return it->active != 0;
        }
        ADD_FAILURE() << "no rule " << key << " " << text;
        return false;
    }

    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    std::shared_ptr<KAVEX> master = std::make_shared<KAVEX>();

private:
    Json::Value settings_;
    std::string wire_;
    std::size_t tx_before_ = 0;

public:
    // Tests move simulated time by setting now_ms on this wrapper. The unit inside it, reached as
    // unit.unit, holds the state that the images are compared with.
    simtest::TestUnit unit;
};

// Everything the children and their images hold equals what the unit sent.
void expect_children_match(Bench& b)
{
    // The newest images are compared with the state the unit holds now, so call this after a
    // completed sequence and before time is moved on. Floats are compared exactly: they must come
    // through the protocol unchanged, with no tolerance.
    const sim::SiteState& s = b.unit.unit.state();
    const auto& ac = b.master->AcChildren();
    // The sizes must match before the loop, which uses one index for both lists. A failed ASSERT
    // leaves only this function; the calling test goes on.
    ASSERT_EQ(ac.size(), s.ac.size());
    for (std::size_t k = 0; k < ac.size(); ++k) {
        SCOPED_TRACE("AC panel " + std::to_string(k));
        const sim::AcPanel& p = s.ac[k];
        EXPECT_EQ(ac[k]->Get_Value(0, "ia"), p.ia);
        EXPECT_EQ(ac[k]->Get_Value(0, "ib"), p.ib);
        EXPECT_EQ(ac[k]->Get_Value(0, "ic"), p.ic);
        EXPECT_EQ(ac[k]->Get_Value(0, "ib_alert"), p.ib_alert);
        const std::vector<unsigned char>& img = b.image(ac[k]->DataId(), kKindAc);
        // The length is asserted before the raw indexing below, which has no bounds check of its
        // own.
        ASSERT_EQ(img.size(), kAcRecord + kAcChannel * p.inputs.size());
        EXPECT_EQ(img[kAcChannelCount], p.inputs.size());
        EXPECT_EQ(image_float(img, kAcIa), p.ia);
        EXPECT_EQ(img[kAcIaAlert], p.ia_alert);
        for (std::size_t j = 0; j < p.inputs.size(); ++j) {
            const sim::AcInput& in = p.inputs[j];
            const std::string ch = "channel_" + std::to_string(j) + "_";
            EXPECT_EQ(ac[k]->Get_Value(0, ch + "a"), in.a) << ch;
            EXPECT_EQ(ac[k]->Get_Value(0, ch + "b"), in.b) << ch;
            EXPECT_EQ(ac[k]->Get_Value(0, ch + "c"), in.c) << ch;
            EXPECT_EQ(ac[k]->Get_Value(0, ch + "f"), in.f) << ch;
            const std::size_t at = kAcRecord + kAcChannel * j;
            EXPECT_EQ(image_float(img, at + kAcChA), in.a);
            EXPECT_EQ(image_float(img, at + kAcChF), in.f);
            EXPECT_EQ(img[at + kAcChAAlert], in.a_alert);
            EXPECT_EQ(0, std::memcmp(&img[at + kAcChUserAlarms], in.user_alarms.data(), in.user_alarms.size()));
        }
    }

    const auto& dc = b.master->DcChildren();
    ASSERT_EQ(dc.size(), s.dc.size());
    for (std::size_t k = 0; k < dc.size(); ++k) {
        SCOPED_TRACE("DC panel " + std::to_string(k));
        const sim::DcPanel& p = s.dc[k];
        EXPECT_EQ(dc[k]->Get_Value(0, "v"), p.v);
        EXPECT_EQ(dc[k]->Get_Value(0, "i"), p.i);
        const std::vector<unsigned char>& img = b.image(dc[k]->DataId(), kKindDc);
        ASSERT_EQ(img.size(), kDcImage);
        EXPECT_EQ(image_float(img, kDcV), p.v);
        EXPECT_EQ(image_float(img, kDcI), p.i);
        EXPECT_EQ(img[kDcM], p.battery_i.size());
        // The values are packed without padding behind their count byte: battery 0 is at 13,
        // battery 1 at 17. User values follow the same pattern from 23.
        for (std::size_t j = 0; j < p.battery_i.size(); ++j) EXPECT_EQ(image_float(img, kDcBatI + 4 * j), p.battery_i[j]);
        EXPECT_EQ(img[kDcPCount], p.user_values.size());
        for (std::size_t j = 0; j < p.user_values.size(); ++j) {
            EXPECT_EQ(image_float(img, kDcUserP + 4 * j), p.user_values[j]);
        }
        EXPECT_EQ(img[kDcVAlert], p.v_alert);
        EXPECT_EQ(img[kDcFuseM], p.fuses.size());
        EXPECT_EQ(0, std::memcmp(&img[kDcFuses], p.fuses.data(), p.fuses.size()));
        EXPECT_EQ(img[kDcAlertPCount], p.user_alarms.size());
    }

    const std::vector<unsigned char>& rc = b.image(kMasterId, kKindRc);
    ASSERT_EQ(rc.size(), kRcRecord + kRcBlock * (s.rectifiers.size() + s.solar.size()));
    EXPECT_EQ(image_float(rc, kRcAcParam), s.ac_params[0]);
    // The second DC parameter is checked here, 4 bytes after the first, which also shows that the
    // list is stored in order.
    EXPECT_EQ(image_float(rc, kRcDcParam + 4), s.dc_params[1]);
    EXPECT_EQ(rc[kRcP4246Count], sim::kDcUserParams);
    EXPECT_EQ(image_float(rc, kRcVoltage), s.rc_voltage);
    EXPECT_EQ(rc[kRcCount], s.rectifiers.size());
    EXPECT_EQ(image_float(rc, kRcSolarVoltage), s.solar_voltage);
    EXPECT_EQ(rc[kRcSolarCount], s.solar.size());
    // The two lists are joined in the order of the image's blocks, so one index serves both. With
    // 2 rectifiers, the first solar module is block 2, at 146 + 2 * 53 = 252. The pointers refer
    // into the unit's state, which does not change during the comparison.
    std::vector<const sim::Module*> modules;
    for (const sim::Module& m : s.rectifiers) modules.push_back(&m);
    for (const sim::Module& m : s.solar) modules.push_back(&m);
    for (std::size_t j = 0; j < modules.size(); ++j) {
        SCOPED_TRACE("module block " + std::to_string(j));
        const std::size_t at = kRcRecord + kRcBlock * j;
        EXPECT_EQ(image_float(rc, at + kBlockCurrent), modules[j]->current);
        // Value 6 starts at 5 + 24 = 29 and ends at 33, right where the states begin, so a shift
        // anywhere in the values would show here.
        EXPECT_EQ(image_float(rc, at + kBlockValues + 4 * 6), modules[j]->values[6]);
        EXPECT_EQ(0, std::memcmp(&rc[at + kBlockStates], modules[j]->states.data(), modules[j]->states.size()));
        EXPECT_EQ(rc[at + kBlockFault], modules[j]->fault);
        EXPECT_EQ(0, std::memcmp(&rc[at + kBlockAlarms], modules[j]->alarms.data(), modules[j]->alarms.size()));
    }
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct SiteCase {
    const char* name;
    sim::SiteConfig site;
};
// GoogleTest calls this to print the parameter; without it, it would show the struct's raw bytes.
void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }


class Sites : public ::testing::TestWithParam<SiteCase> {};

TEST_P(Sites, AFullRoundParsesIntoTheValuesTheUnitSent)
{
    Bench b(GetParam().site);
    ASSERT_TRUE(b.run_sequence());
    // The first round takes every step: the master's data is not valid yet.
    EXPECT_EQ(b.last_commands(), (std::vector<std::string>{"4051", "4041", "4043", "4044", "4141", "4143", "4144",
                                                           "4241", "4244", "4046", "4246", "4341", "4343", "4344"}));
    // The streamed front() is evaluated only when the expectation fails, which is when the list
    // has an entry. The same holds for the text streamed below.
    EXPECT_TRUE(b.controller->logs.empty()) << b.controller->logs.front();
    for (const auto& r : b.controller->rules) EXPECT_NE(r.key, "device_model") << r.text;
    expect_children_match(b);
}

// The cases differ in panel, input and module counts, because those move the offsets inside the
// images. One has no solar modules, so its module blocks are rectifiers only.
INSTANTIATE_TEST_SUITE_P(EndToEnd, Sites,
                         ::testing::Values(SiteCase{"default_site", sim::default_site()},
                                           SiteCase{"two_panels",
                                                    sim::load_site_file(std::string(POWERMON_SIM_DIR) +
                                                                        "/sites/two-panels.json")},
                                           SiteCase{"no_solar_one_rectifier", simtest::site(3, 2, 3, 1, 0)}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EndToEnd, LaterRoundsFollowTheDataFlagsAndCarryScriptedAlarms)
{
    const sim::SiteConfig site = sim::load_site_file(std::string(POWERMON_SIM_DIR) + "/sites/two-panels.json");
    // Times are in seconds, while now_ms is in milliseconds. Panel, input, fuse and module numbers
    // count from 0, but the alarm texts count from 1: fuse 4 is reported as 5, module 1 as 2 and
    // solar module 2 as 3.
    Bench b(site, sim::parse_scenario(R"({"events": [
        {"at": 10, "set": "fuse", "panel": 1, "fuse": 4},
        {"at": 10, "set": "ac_voltage", "panel": 0, "input": 2, "phase": "c", "state": "missing"},
        {"at": 10, "set": "ac_user", "panel": 0, "input": 0, "byte": 0, "value": 5},
        {"at": 10, "set": "rc_fault", "module": 1},
        {"at": 10, "set": "solar_fault", "module": 2}]})",
                                      "scenario", site));
    // This round reads everything once; only after it can the master leave steps out, as the
    // shorter command lists below expect.
    ASSERT_TRUE(b.run_sequence());

    b.unit.now_ms = 5000;  // values move, no state changed
    ASSERT_TRUE(b.run_sequence());
    // Six of the first round's 14 commands drop out: 4051, 4043, 4044, 4143, 4144 and 4244.
    EXPECT_EQ(b.last_commands(),
              (std::vector<std::string>{"4041", "4141", "4241", "4046", "4246", "4341", "4343", "4344"}));
    expect_children_match(b);

    b.unit.now_ms = 10000;  // the scenario's alarms: the alarm states are read again, not the switches
    ASSERT_TRUE(b.run_sequence());
    // The three alarm reads 4044, 4144 and 4244 join the eight commands of a quiet round, which
    // makes 11. 4051, 4043 and 4143 stay out.
    EXPECT_EQ(b.last_commands(), (std::vector<std::string>{"4041", "4044", "4141", "4144", "4241", "4244", "4046",
                                                           "4246", "4341", "4343", "4344"}));
    expect_children_match(b);
    EXPECT_EQ(b.master->AcChildren()[0]->Get_Value(0, "channel_2_c"), 0.0F);
    const unsigned ac0 = b.master->AcChildren()[0]->DataId();
    const unsigned dc0 = b.master->DcChildren()[0]->DataId();
    const unsigned dc1 = b.master->DcChildren()[1]->DataId();
    EXPECT_TRUE(b.rule_active(dc1, "DC_3", "直流5电池熔丝故障告警"));
    // The neighbouring fuse on the same panel, and the same fuse on the other panel, must stay
    // inactive. Together they show that the alarm landed on the right fuse of the right panel.
    EXPECT_FALSE(b.rule_active(dc1, "DC_3", "直流4电池熔丝故障告警"));
    EXPECT_FALSE(b.rule_active(dc0, "DC_3", "直流5电池熔丝故障告警"));
    EXPECT_TRUE(b.rule_active(ac0, "KAVEX_AC_0", "交流输入空开跳"));
    EXPECT_TRUE(b.rule_active(kMasterId, "RC_0", "模块2整流模块故障告警"));
    // Solar modules are numbered from 1 on their own in the texts, although their blocks follow
    // the rectifiers' in the image.
    EXPECT_TRUE(b.rule_active(kMasterId, "SOLR_RC_0", "太阳能模块3整流模块故障告警"));

    b.unit.now_ms = 12000;
    ASSERT_TRUE(b.run_sequence());
    // The alarms still stand, but nothing has changed since the last round, so the alarm states
    // are not read again and the round is back to eight commands.
    EXPECT_EQ(b.last_commands().size(), 8U);
}

// A unit whose data flag never reports a change gets a fourth module or AC input, faulty from the
// start (it copies the last one, whose fault is then cleared). Its block starts zeroed and was
// never read: the round that takes the new count reads every switch and alarm state, so the
// alarm is raised within two rounds of the swap (the first is refused by the count rule).
struct HotSwap {
    const char* name;
    const char* events;  // at 10 s
    bool ac;  // the rule is the AC child's, else the rectifier child's
    const char* key;
    const char* text;
};
void PrintTo(const HotSwap& c, std::ostream* os) { *os << c.name; }

class HotSwaps : public ::testing::TestWithParam<HotSwap> {};

TEST_P(HotSwaps, AreRaisedWithinTwoRoundsWithTheDataFlagClear)
{
    const HotSwap& c = GetParam();
    const sim::SiteConfig site = simtest::site(1, 3, 1, 3, 2);
    sim::UnitOptions quiet;
    quiet.faults.add(sim::parse_fault_rule("flag_clear@5-1000"));
    Bench b(site, sim::parse_scenario(std::string(R"({"events": [)") + c.events + "]}", "scenario", site), quiet);
    ASSERT_TRUE(b.run_sequence());
    b.unit.now_ms = 6000;  // the flag is clear from now on: only the analog values are asked
    ASSERT_TRUE(b.run_sequence());
    const std::vector<std::string> steady{"4041", "4141", "4241", "4046", "4246", "4341", "4343", "4344"};
    EXPECT_EQ(b.last_commands(), steady);

    const unsigned id = c.ac ? b.master->AcChildren()[0]->DataId() : kMasterId;
    bool raised = false;
    for (int round = 0; round < 2 && !raised; ++round) {
        b.unit.now_ms = 10000 + 3000 * round;
        const std::size_t before = b.controller->rules.size();
        b.run_sequence();
        const auto& rules = b.controller->rules;
        raised = std::any_of(rules.begin() + static_cast<std::ptrdiff_t>(before), rules.end(), [&](const auto& r) {
            return r.data_id == id && r.key == c.key && r.text == c.text && r.active != 0;
        });
    }
    EXPECT_TRUE(raised);

    // Once the new block has been read, the flag steers the rounds again.
    b.unit.now_ms = 20000;
    ASSERT_TRUE(b.run_sequence());
    EXPECT_EQ(b.last_commands(), steady);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, HotSwaps,
                         ::testing::Values(HotSwap{"rectifier",
                                                   R"({"at": 10, "set": "rc_fault", "module": 2},
                                 {"at": 10, "set": "rectifiers", "value": 4},
                                 {"at": 10, "clear": "rc_fault", "module": 2})",
                                                   false, "RC_0", "模块4整流模块故障告警"},
                                           HotSwap{
                                               "ac_input",
                                               R"({"at": 10, "set": "ac_voltage", "panel": 0, "input": 2, "phase": "a",
                                  "state": "missing"},
                                 {"at": 10, "set": "ac_inputs", "panel": 0, "value": 4},
                                 {"at": 10, "clear": "ac_voltage", "panel": 0, "input": 2, "phase": "a"})",
                                               true, "AC_8", "交流屏4输入线/相电压AB/A"},
                                           HotSwap{"solar",
                                                   R"({"at": 10, "set": "solar_fault", "module": 1},
                                 {"at": 10, "set": "solar_modules", "value": 3},
                                 {"at": 10, "clear": "solar_fault", "module": 1})",
                                                   false, "SOLR_RC_0", "太阳能模块3整流模块故障告警"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EndToEnd, AControlCommandGetsTheScriptedReturnCode)
{
    const sim::SiteConfig site = sim::default_site();
    Bench b(site, sim::parse_scenario(R"({"events": [{"at": 0, "set": "control_rtn", "value": 128, "control": 32}]})",
                                      "scenario", site));
    ASSERT_TRUE(b.run_sequence());
    const unsigned char module = 2;
    int result = 0;
    int len = 0;
    // The script ties return code 128 (0x80) to control 32 alone. Code 106 must get it, while code
    // 100 must still get 0, which shows that the override does not spread to other controls.
    for (const auto& [code, expected] : {std::pair<int, int>{106, 0x80}, {100, 0x00}}) {
        // A control takes three steps: this call issues it for the module, answer_pending()
        // carries the command and its reply, and a second call with code 0 and no input fetches
        // the return code.
        b.master->DeviceIoControl(code, &module, 1, &result, sizeof result, len);
        b.answer_pending();
        b.master->DeviceIoControl(0, nullptr, 0, &result, sizeof result, len);
        EXPECT_EQ(result, expected) << "control code " << code;
    }
}

struct FrameFault {
    const char* fault;
    const char* reason;  // what the engine counts
};
void PrintTo(const FrameFault& c, std::ostream* os) { *os << c.fault; }


class FrameFaults : public ::testing::TestWithParam<FrameFault> {};

TEST_P(FrameFaults, AreCountedByTheEngineAndTheRoundCompletesAfterwards)
{
    sim::UnitOptions o;
    // The fault holds for the first second of the unit's time only. The second sequence runs at
    // 2000 ms, past that window, and gets good replies.
    o.faults.add(sim::parse_fault_rule(std::string(GetParam().fault) + "@0-1"));
    Bench b(sim::default_site(), {}, o);
    // The spoilt reply ends the exchange without a completed round. The error list must hold
    // exactly one entry, so the fault is counted once and under the right reason, and the model
    // check is still to be done.
    EXPECT_FALSE(b.run_sequence());
    EXPECT_EQ(b.controller->frame_errors, std::vector<std::string>{GetParam().reason});
    EXPECT_TRUE(b.master->ModelCheckPending());

    // Two clocks move here. The unit's goes past the fault window, and the master's jumps far
    // ahead, so that it gives up waiting for the reply it never accepted and starts a new round.
    b.unit.now_ms = 2000;
    // The master's turn comes back once its reply timed out.
    b.master->SetClock([] { return std::int64_t{1} << 40; });
    EXPECT_TRUE(b.run_sequence());
    expect_children_match(b);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, FrameFaults,
                         ::testing::Values(FrameFault{"chksum", "chksum"}, FrameFault{"lchksum", "lchksum"},
                                           FrameFault{"foreign_address", "address"}),
                         [](const auto& p) { return std::string(p.param.fault); });

}  // namespace
