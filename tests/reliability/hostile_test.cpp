// Hostile input: texts from the wire with control characters, quotes, backslashes and bytes that
// are not UTF-8; replies whose counts claim more than they hold; and malformed site files. The
// events stay valid JSON lines in UTF-8, the log and the alarm texts carry the bytes escaped,
// the terminal output carries nothing a terminal would obey, and a bad site file is one clear
// line and exit code 2 with nothing stored.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reltest;

// A model name as hostile as the 20-byte field allows: a control character, a quote, a
// backslash, a terminal escape that would retitle and clear the screen, and bytes that are not
// UTF-8 (a lone continuation byte, a cut sequence, an overlong slash).
const std::string kModel = std::string("K\x01\"\\\x1b]0;x\x07\x1b[2J") + "\xff\x80\xc3" + "\xc0\xaf";

// A site file for powermon-sim: JSON escapes for the control characters, the other bytes raw.
std::string sim_site(const std::string& model)
{
    std::string field;
    for (unsigned char c : model) {
        if (c < 0x20) {
            static const char* digits = "0123456789abcdef";
            field += "\\u00";
            field += digits[c >> 4];
            field += digits[c & 15];
        } else if (c == '"' || c == '\\') {
            field += '\\';
            field += static_cast<char>(c);
        } else {
            field += static_cast<char>(c);
        }
    }
    return R"({"model": ")" + field + R"(", "ac_panels": [{"inputs": 3}], "dc_panels": [{"fuses": 10}],
               "rectifiers": 3, "solar_modules": 2})";
}

TEST(HostileText, ModelNameReachesEventsLogAndTerminalEscaped)
{
    Scratch s;
    write_file(s / "unit.json", sim_site(kModel));
    Sim sim(s, "sim", {"--site", s / "unit.json"});
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "2", "--db", s / "h.db", "--events", s / "e.jsonl",
                         "--log", s / "pm.log"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));

    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty()) << ev.bad_lines.front();
    // The rule and the alarm carry the text with its valid characters as they came.
    const std::string head = "本驱动类型:kavex 检测型号:K\x01\"\\\x1b]0;x\x07\x1b[2J";
    bool rule = false;
    for (const auto& r : ev.only("rule")) {
        if (r["key"].asString() != "device_model") continue;
        rule = true;
        EXPECT_EQ(r["text"].asString().rfind(head, 0), 0U) << r["text"].asString();
    }
    EXPECT_TRUE(rule) << "the foreign model was not reported";
    const auto alarms = ev.only("alarm");
    ASSERT_FALSE(alarms.empty());
    EXPECT_EQ(alarms.front()["text"].asString().rfind(head, 0), 0U);

    // The log and the terminal show the bytes, escaped; they obey none of them.
    for (const std::string& path : {p.out, p.err, s / "pm.log"}) {
        SCOPED_TRACE(path);
        const std::string text = read_file(path);
        EXPECT_EQ(terminal_hazard(text), "");
    }
    const std::string shown = read_file(p.out) + read_file(s / "pm.log");
    EXPECT_NE(shown.find("检测型号:K"), std::string::npos) << "the alarm text is not shown";
}

// Counts that claim more units or modules than the reply holds, and replies for another group:
// refused and logged, never read past, and polling goes on.
TEST(HostileCounts, CountsClaimingMoreThanTheReplyHoldsAreRefusedAndPollingGoesOn)
{
    constexpr double kFaultSeconds = 8;
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim sim(s, "sim", {"--fault", "wrong_count=0.3@0-" + std::to_string(kFaultSeconds), "--fault",
                       "wrong_group=0.1@0-" + std::to_string(kFaultSeconds)});
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--seconds", "18", "--db", s / "h.db",
                         "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());
    bool logged = false;
    for (const auto& l : ev.only("log")) logged = logged || l["text"].asString().find("ProcotolError") != std::string::npos;
    EXPECT_TRUE(logged) << "no protocol error was logged";
    // Rounds complete once the unit sends what it should.
    std::size_t after = 0;
    for (double r : ev.round_times()) after += r > kFaultSeconds ? 1 : 0;
    EXPECT_GE(after, 2U);
}

// The very first rectifier and solar replies claim one module more than they carry (without AC
// panels they come right after the model query). Refused, they must not fix a module count that
// every correct reply after them would then be refused against: rounds complete once the unit
// sends what it should.
TEST(HostileCounts, WrongFirstModuleCountsDoNotStopTheRoundsForGood)
{
    constexpr double kFaultSeconds = 1.5;
    Scratch s;
    write_file(s / "unit.json", R"({"model": "KAVEX", "ac_panels": [], "dc_panels": [{"fuses": 10}],
                                   "rectifiers": 3, "solar_modules": 2})");
    write_file(s / "site.json", R"({"data_id": 1000, "timeout_ms": 400, "acSetting": [],
                                   "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000}})");
    Sim sim(s, "sim", {"--site", s / "unit.json", "--fault", "wrong_count@0-" + std::to_string(kFaultSeconds)});
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--seconds", "12", "--db", s / "h.db",
                         "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());
    EXPECT_GE(ev.round_times().size(), 2U) << "no round completed after the wrong counts ended";
}

// --- Malformed site files ---------------------------------------------------------------------

struct BadSite {
    const char* name;
    std::string text;        // the site file's bytes
    std::string shown = {};  // what the message must show, when more than the file's name
};

// A site with `n` AC panels: more than the one byte of the unit's panel count can report.
std::string many_panels(std::size_t n)
{
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += i == 0 ? "{}" : ",{}";
    return "{\"acSetting\": [" + list + "], \"rcSetting\": {}}";
}

std::string deep_nesting()
{
    constexpr int kDepth = 100000;
    return std::string(kDepth, '[') + std::string(kDepth, ']');
}

std::string with_rc(const std::string& members)
{
    return "{" + members + ", \"acSetting\": [{\"data_id\": 1001}], \"rcSetting\": {\"data_id\": 1000}}";
}

TEST(HostileSiteFiles, EachIsOneClearLineAndExitTwoWithNothingStored)
{
    const std::vector<BadSite> cases = {
        {"empty", ""},
        {"whitespace only", " \n\t\n"},
        {"a bare string", "\"site\""},
        {"a list", "[{\"data_id\": 1000}]"},
        {"NUL inside", std::string("{\"data_id\": 1000,\0 \"rcSetting\": {}}", 34)},
        {"cut short", "{\"data_id\": 1000, \"rcSetting\": {\"data_id\":"},
        {"nested past any stack", deep_nesting()},
        {"garbage bytes", std::string("\xff\xfe\x00\x1b[2J\x80", 8)},
        {"address too large", with_rc("\"address\": 256")},
        {"address negative", with_rc("\"address\": -1")},
        {"address as text", with_rc("\"address\": \"one\"")},
        {"version not hex", with_rc("\"version\": \"zz\"")},
        {"version too wide", with_rc("\"version\": \"1FF\"")},
        {"version with a terminal escape", with_rc("\"version\": \"\\u001b[2J\"")},
        {"timeout zero", with_rc("\"timeout_ms\": 0")},
        {"timeout beyond any double", with_rc("\"timeout_ms\": 1e400")},
        {"baud as text", with_rc("\"baud\": \"fast\"")},
        {"data id too large", with_rc("\"data_id\": 4294967296")},
        {"data id fractional", with_rc("\"data_id\": 1.5")},
        {"child data id with escapes", "{\"acSetting\": [{\"data_id\": \"\\u001b]0;x\\u0007\"}], \"rcSetting\": {}}"},
        {"child not an object", "{\"acSetting\": [7], \"rcSetting\": {}}"},
        {"port not text", with_rc("\"port\": 5")},
        {"port with a NUL inside", with_rc("\"port\": \"/dev/ttyS0\\u0000/etc/passwd\""), "passwd"},
        {"a trailing comma", "{\"data_id\": 1000, \"rcSetting\": {},}", "valid JSON"},
        {"a comment", "{\"data_id\": 1000, // the master\n \"rcSetting\": {}}", "valid JSON"},
        {"256 AC panels", many_panels(256), "at most 255"},
        {"100,000 AC panels", many_panels(100000), "at most 255"},
        {"a number of 300 digits", with_rc("\"address\": " + std::string(300, '9')), "must be"},
        {"a bare number of 300 digits", std::string(300, '8') + " x", "valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        write_file(s / "site.json", c.text);
        Powermon p(s, "pm", {"--config", s / "site.json", "--db", s / "h.db", "--rounds", "1"});
        EXPECT_TRUE(apptest::ExitsWith(p, 2, 30));
        const std::string err = read_file(p.err);
        EXPECT_EQ(err.rfind("powermon: ", 0), 0U) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("site.json"), std::string::npos) << "the message does not name the file: " << err;
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_LT(err.size(), 400U) << "the line echoes too much";
        EXPECT_EQ(terminal_hazard(err), "") << err;
        EXPECT_EQ(read_file(p.out), "");
        EXPECT_FALSE(std::filesystem::exists(s / "h.db")) << "the store was touched";
    }
}

TEST(HostileSiteFiles, ADirectoryOrAHugeFileIsRefusedTheSameWay)
{
    Scratch s;
    std::filesystem::create_directory(s / "dir.json");
    // Five megabytes of one long number-like token.
    write_file(s / "huge.json", "{\"data_id\": " + std::string(5 << 20, '9') + ", \"rcSetting\": {}}");
    for (const std::string& file : {s / "dir.json", s / "huge.json"}) {
        SCOPED_TRACE(file);
        Powermon p(s, "pm", {"--config", file, "--db", s / "h.db", "--rounds", "1"});
        EXPECT_TRUE(apptest::ExitsWith(p, 2, 30));
        const std::string err = read_file(p.err);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(terminal_hazard(err), "") << err;
        EXPECT_FALSE(std::filesystem::exists(s / "h.db"));
    }
}

}  // namespace
