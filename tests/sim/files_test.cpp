// Site files, scenario files and fault specs: the bundled files load, and every bad input gives
// one line that names the problem.
#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>
#include <string>

#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/site.h"

namespace {

// Paths to the bundled files are made by appending to this, so the macro must expand to a string
// and the appended part must begin with a slash.
const std::string kSimDir = POWERMON_SIM_DIR;

// Turns a refusal into text that a test can compare. The parameter is a plain function pointer, so
// a lambda passed here must capture nothing. Only std::runtime_error is caught; an exception of
// another type leaves the helper and fails the test.
std::string error_of(void (*f)(const std::string&), const std::string& arg)
{
    try {
        f(arg);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Input that was wrongly accepted ends here. The text matches no expected prefix, so the
    // caller's check fails and prints it.
    return "(no error)";
}

// Compares field by field, voltages exactly. A field added to the site or panel types must be
// added here too, or a difference in it goes unnoticed.
bool same(const sim::SiteConfig& a, const sim::SiteConfig& b)
{
    if (a.model != b.model || a.version != b.version || a.address != b.address || a.rectifiers != b.rectifiers ||
        a.solar_modules != b.solar_modules || a.ac_panels.size() != b.ac_panels.size() ||
        a.dc_panels.size() != b.dc_panels.size()) {
        return false;
    }
    // The panel counts are known to be equal by now, so one index is valid in both lists.
    for (std::size_t k = 0; k < a.ac_panels.size(); ++k) {
        if (a.ac_panels[k].inputs != b.ac_panels[k].inputs || a.ac_panels[k].voltage != b.ac_panels[k].voltage) {
            return false;
        }
    }
    for (std::size_t k = 0; k < a.dc_panels.size(); ++k) {
        if (a.dc_panels[k].fuses != b.dc_panels[k].fuses || a.dc_panels[k].user_values != b.dc_panels[k].user_values) {
            return false;
        }
    }
    return true;
}

// The file is compared with the built-in site, and the built-in site with literal values. A change
// made to both alike therefore still fails.
TEST(BundledFiles, TheDefaultSiteIsTheBuiltInOne)
{
    const sim::SiteConfig built_in = sim::default_site();
    EXPECT_TRUE(same(sim::load_site_file(kSimDir + "/sites/default.json"), built_in));
    EXPECT_EQ(built_in.model, "KAVEX");
    EXPECT_EQ(built_in.version, 0x21);
    EXPECT_EQ(built_in.address, 1);
    // ASSERT rather than EXPECT: with no panel, the test must stop before it reads element 0.
    ASSERT_EQ(built_in.ac_panels.size(), 1U);
    EXPECT_EQ(built_in.ac_panels[0].inputs, 3U);
    ASSERT_EQ(built_in.dc_panels.size(), 1U);
    EXPECT_EQ(built_in.dc_panels[0].fuses, 10U);
    EXPECT_EQ(built_in.rectifiers, 3U);
    EXPECT_EQ(built_in.solar_modules, 2U);
}

TEST(BundledFiles, TheOtherSiteAndTheExampleScenarioLoad)
{
    const sim::SiteConfig two = sim::load_site_file(kSimDir + "/sites/two-panels.json");
    EXPECT_EQ(two.ac_panels.size(), 2U);
    EXPECT_EQ(two.dc_panels.size(), 2U);
    // A scenario is checked against the panels, inputs and fuses of the site it is loaded for, so
    // the example has to fit both sites.
    for (const sim::SiteConfig& site : {sim::default_site(), two}) {
        const sim::Scenario sc = sim::load_scenario_file(kSimDir + "/scenarios/example.json", site);
        EXPECT_FALSE(sc.events.empty());
        EXPECT_FALSE(sc.faults.empty());
        // Compares each event with the one before it. Equal times are allowed, but a later event
        // may not have an earlier time.
        for (std::size_t k = 1; k < sc.events.size(); ++k) EXPECT_LE(sc.events[k - 1].at_s, sc.events[k].at_s);
    }
}

// The number of entries in each setting list gives the number of panels: two in acSetting make two
// AC panels. The version text is read as hexadecimal, so "20" becomes 0x20, which is 32. An empty
// rcSetting still gives three rectifiers, as in the default site.
TEST(SiteFiles, AHostSiteFileGivesOnePanelPerChild)
{
    const sim::SiteConfig c = sim::parse_site(
        R"({"data_id": 1000, "version": "20", "address": 3,
            "acSetting": [{"data_id": 1}, {"data_id": 2}], "dcSetting": [{"data_id": 3}], "rcSetting": {}})",
        "host site");
    EXPECT_EQ(c.ac_panels.size(), 2U);
    EXPECT_EQ(c.dc_panels.size(), 1U);
    EXPECT_EQ(c.version, 0x20);
    EXPECT_EQ(c.address, 3);
    EXPECT_EQ(c.rectifiers, 3U);
}

// One refused input. The name becomes part of the test's name, so it must be unique in its table
// and hold only letters, digits and underscores.
struct BadInput {
    const char* name;
    const char* json;
    const char* message;  // the one line, after the origin
};
// GoogleTest finds this overload through the parameter's type and prints the short name instead of
// the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// Messages are matched as substrings, so a row may leave out the list name and index. In
// too_large_for_a_frame the count itself is accepted and the total size is refused: an AC analog
// reply for 200 inputs would need 2 + 13 + 17 * 200 = 3415 bytes of info.
const BadInput kBadSites[] = {
    {"not_json", "{\"model\": ", "not valid JSON"},
    {"comment_between_members", "{\"model\": \"KAVEX\",\n /* spare */ \"address\": 1}", "a comment on line 2"},
    {"line_comment", "{\"model\": \"KAVEX\" // the unit\n}", "a comment on line 1"},
    {"trailing_comma", R"({"model": "KAVEX",})", "not valid JSON"},
    {"not_an_object", "[1, 2]", "must hold a JSON object"},
    {"unknown_key", R"({"ac_panel": []})", "unknown key \"ac_panel\""},
    {"inputs_too_many", R"({"ac_panels": [{"inputs": 256}]})", "\"ac_panels\"[0]: \"inputs\" must be a whole number"},
    {"inputs_as_text", R"({"ac_panels": [{"inputs": "3"}]})", "\"inputs\" must be a whole number"},
    {"negative_voltage", R"({"ac_panels": [{"voltage": -220}]})", "\"voltage\" must be a positive number"},
    {"panels_not_a_list", R"({"dc_panels": {"fuses": 10}})", "\"dc_panels\" must be a list"},
    {"model_too_long", R"({"model": "KAVEX-2000-EXTENDED-EDITION"})", "longer than the unit's model field"},
    {"bad_version", R"({"version": "zz"})", "\"version\" must be a byte"},
    {"bad_address", R"({"address": 300})", "\"address\" must be a whole number from 0 to 255"},
    {"too_large_for_a_frame", R"({"ac_panels": [{"inputs": 200}]})", "too large for one frame"},
};

class BadSites : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadSites, AreRefusedWithOneLine)
{
    const std::string e = error_of([](const std::string& j) { sim::parse_site(j, "site file x.json"); },
                                   GetParam().json);
    // Searching backwards from position 0 can match only at the start, so this means "begins with
    // the origin".
    EXPECT_EQ(e.rfind("site file x.json: ", 0), 0U) << e;
    EXPECT_NE(e.find(GetParam().message), std::string::npos) << e;
    // Two of the inputs contain a line break themselves, so a message that quoted them raw would
    // fail here.
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(Site, BadSites, ::testing::ValuesIn(kBadSites),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SiteFiles, AMissingFileIsNamed)
{
    // The whole text is compared, including the system's own wording for a file that does not
    // exist.
    EXPECT_EQ(error_of([](const std::string& p) { sim::load_site_file(p); }, "/nonexistent/site.json"),
              "site file /nonexistent/site.json: cannot be read: No such file or directory");
}

// These are judged against the default site, and indexes count from 0. The first bad index
// therefore equals the count: panel 1 of 1, fuse 10 of 10, input 3 of 3. In the last row 255
// passes as a number, but a rectifier analog reply would need 6 + 33 * 255 = 8421 bytes.
const BadInput kBadScenarios[] = {
    {"unknown_target", R"({"events": [{"at": 1, "set": "fuze", "panel": 0, "fuse": 1}]})", "unknown target \"fuze\""},
    {"no_such_panel", R"({"events": [{"at": 1, "set": "fuse", "panel": 1, "fuse": 1}]})",
     "\"events\"[0]: \"panel\" 1 does not exist: the site has 1 DC panels"},
    {"no_such_fuse", R"({"events": [{"at": 1, "set": "fuse", "panel": 0, "fuse": 10}]})", "\"fuse\" 10 does not exist"},
    {"no_such_input", R"({"events": [{"at": 1, "set": "ac_frequency", "panel": 0, "input": 3, "state": "low"}]})",
     "\"input\" 3 does not exist"},
    {"no_time", R"({"events": [{"set": "rc_fault", "module": 0}]})", "\"at\" must be a time"},
    {"set_and_clear", R"({"events": [{"at": 1, "set": "rc_fault", "clear": "rc_fault", "module": 0}]})",
     "exactly one of \"set\" and \"clear\""},
    {"unknown_state", R"({"events": [{"at": 1, "set": "dc_voltage", "panel": 0, "state": "lowish"}]})",
     "unknown \"state\" \"lowish\""},
    {"no_state", R"({"events": [{"at": 1, "set": "ac_current", "panel": 0, "phase": "a"}]})", "needs a \"state\""},
    {"bad_phase", R"({"events": [{"at": 1, "set": "ac_current", "panel": 0, "phase": "d", "state": "low"}]})",
     "\"phase\" must be"},
    {"value_too_big", R"({"events": [{"at": 1, "set": "rc_alarm", "module": 0, "byte": 0, "value": 256}]})",
     "\"value\" must be a whole number from 0 to 255"},
    {"unknown_event_key", R"({"events": [{"at": 1, "set": "rc_fault", "modul": 0}]})", "unknown key \"modul\""},
    {"unknown_fault", R"({"faults": [{"fault": "checksum", "rate": 0.1}]})", "unknown fault \"checksum\""},
    {"rate_above_one", R"({"faults": [{"fault": "drop", "rate": 2}]})", "\"rate\" must be a number from 0 to 1"},
    {"half_a_window", R"({"faults": [{"fault": "silence", "from": 10}]})", "needs both \"from\" and \"to\""},
    {"fault_without_when", R"({"faults": [{"fault": "silence"}]})", "needs a \"rate\", a window"},
    {"top_level_typo", R"({"event": []})", "unknown key \"event\""},
    {"count_without_value", R"({"events": [{"at": 1, "set": "rectifiers"}]})", "needs the new count as its \"value\""},
    {"count_of_no_panel", R"({"events": [{"at": 1, "set": "ac_inputs", "panel": 1, "value": 2}]})",
     "\"panel\" 1 does not exist"},
    {"count_too_large_for_a_frame", R"({"events": [{"at": 1, "set": "rectifiers", "value": 255}]})",
     "\"events\"[0]: the count 255: the site is too large for one frame"},
};

class BadScenarios : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadScenarios, AreRefusedWithOneLine)
{
    const std::string e = error_of(
        [](const std::string& j) { sim::parse_scenario(j, "scenario file s.json", sim::default_site()); },
        GetParam().json);
    EXPECT_EQ(e.rfind("scenario file s.json: ", 0), 0U) << e;
    EXPECT_NE(e.find(GetParam().message), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(Scenario, BadScenarios, ::testing::ValuesIn(kBadScenarios),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FaultSpecs, ReadNameRateAndWindow)
{
    // Takes every fault to its name and back. Two faults that shared a name would fail, because
    // the name can lead back to only one of them.
    for (std::size_t i = 0; i < sim::kFaultCount; ++i) {
        const auto f = static_cast<sim::Fault>(i);
        EXPECT_EQ(sim::fault_from_name(sim::fault_name(f)), f);
    }
    // A bare name means a rate of 1 and no time window.
    const sim::FaultRule plain = sim::parse_fault_rule("wrong_group");
    EXPECT_EQ(plain.fault, sim::Fault::WrongGroup);
    EXPECT_EQ(plain.rate, 1.0);
    EXPECT_FALSE(plain.from_s);
    // The rate follows "=" and the window follows "@", with "-" between its ends. Here that gives
    // 0.25, and 30 to 45.5.
    const sim::FaultRule both = sim::parse_fault_rule("late=0.25@30-45.5");
    EXPECT_EQ(both.fault, sim::Fault::Late);
    EXPECT_EQ(both.rate, 0.25);
    EXPECT_EQ(*both.from_s, 30.0);
    EXPECT_EQ(*both.to_s, 45.5);
}

TEST(FaultSpecs, RefuseWhatTheyCannotRead)
{
    // Covers an unknown name, an empty, too large or non-numeric rate, a window that is empty,
    // half given, reversed or negative, and a missing name.
    for (const char* bad : {"nonsense", "drop=", "drop=1.5", "drop=x", "silence@", "silence@10", "silence@20-10",
                            "silence@-5-10", "=0.5"}) {
        const std::string e = error_of([](const std::string& s) { sim::parse_fault_rule(s); }, bad);
        // The message must open with the spec exactly as it was typed, in quotes. The wording
        // after that is left open.
        EXPECT_EQ(e.rfind(std::string("fault \"") + bad + "\": ", 0), 0U) << e;
    }
}

}  // namespace
