// powermon itself, run as a program against powermon-sim on a pseudo-terminal (and against its
// built-in unit), read back through its JSON events, its output and its history store.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/store/history_store.h"
#include "process.h"

namespace {

using apptest::Child;
using apptest::Exit;
using apptest::read_file;
using apptest::Scratch;
using apptest::Sim;
using apptest::write_file;

// The data ids in the site files used here. The master's id is also the rectifier child's, so
// rectifier records appear under 1000.
constexpr unsigned kMaster = 1000;
constexpr unsigned kAc = 1001;
constexpr unsigned kDc = 1002;
// Bounds for a run; the runs themselves are bounded by --rounds or --seconds.
constexpr double kRunTimeout = 60;
// For the silence test, whose 78 s run would not fit in kRunTimeout.
constexpr double kLongRunTimeout = 150;

// Parses an events file of one JSON object a line. Each line must have an "event" name and a
// numeric "t"; a bad line is reported and reading goes on. Call it once powermon has exited, since
// a half-written last line would count as a failure.
std::vector<Json::Value> events_of(const std::string& path)
{
    std::vector<Json::Value> out;
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        Json::Value v;
        std::string err;
        EXPECT_TRUE(r->parse(line.data(), line.data() + line.size(), &v, &err)) << line << ": " << err;
        EXPECT_TRUE(v.isObject() && v["event"].isString() && v["t"].isNumeric()) << line;
        out.push_back(v);
    }
    return out;
}

// Keeps the order of the events, so front() and back() of the result are the first and last of
// that name.
std::vector<Json::Value> only(const std::vector<Json::Value>& events, const std::string& name)
{
    std::vector<Json::Value> out;
    for (const auto& e : events) {
        if (e["event"].asString() == name) out.push_back(e);
    }
    return out;
}

// Finds the first sequence at or after `from` that completed a round; one that was broken off has
// "round" false and is passed over. Returns events.size() when there is none, which is a valid
// loop bound but not an index, so check it before using it as one.
std::size_t first_round_end(const std::vector<Json::Value>& events, std::size_t from = 0)
{
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i]["event"].asString() == "sequence_end" && events[i]["round"].asBool()) return i;
    }
    return events.size();
}

using Powermon = apptest::PowermonRun<static_cast<int>(kRunTimeout)>;

// The (group, type) pairs of the commands sent in events [from, to), in order. `to` may lie past
// the end. `infos`, when given, gets the info text of each command at the same position.
std::vector<std::pair<int, int>> commands_of(const std::vector<Json::Value>& events, std::size_t from,
                                             std::size_t to, std::vector<std::string>* infos = nullptr)
{
    std::vector<std::pair<int, int>> out;
    for (std::size_t i = from; i < to && i < events.size(); ++i) {
        if (events[i]["event"].asString() != "tx") continue;
        out.emplace_back(events[i]["group"].asInt(), events[i]["type"].asInt());
        if (infos != nullptr) infos->push_back(events[i]["info"].asString());
    }
    return out;
}

// The first column of the query's first row. Returns -1 when the store cannot be opened or the
// query fails, so that a broken query cannot pass for a count of 0.
long long count_rows(const std::string& db, const std::string& sql)
{
    sqlite3* h = nullptr;
    long long n = -1;
    // Opened read-only, so that looking at a store that does not exist does not create it.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            n = sqlite3_column_int64(s, 0);
        }
        // Finalizing a null statement does nothing, so this also serves a failed prepare; the
        // handle is closed below even when opening failed, as SQLite asks.
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return n;
}

// --- Bad input ------------------------------------------------------------------------------

struct BadCase {
    const char* name;
    const char* site;  // site file text; nullptr: the bundled example
    // A leading "@/" stands for the case's scratch directory, which is not known until the case
    // runs.
    std::vector<std::string> args;
    // The expected exit code: 2 for usage or configuration, 3 for the port, 4 for the plug-in.
    int code;
    // A piece of the line expected on standard error.
    const char* message;
};

// Runs powermon once for each case in a scratch directory of its own. Every refusal must be one
// line that starts with "powermon: ", and must come before the history store is created.
TEST(PowermonBadInput, OneLineExitCodeAndNothingStored)
{
    const std::vector<BadCase> cases = {
        {"unknown option", nullptr, {"--bogus"}, 2, "--bogus"},
        {"not JSON", "{\"data_id\": 1000,", {}, 2, "is not valid JSON"},
        {"wrong type", "{\"acSetting\": {\"data_id\": 1}, \"rcSetting\": {}}", {}, 2, "\"acSetting\" must be a list"},
        {"negative data id", "{\"data_id\": -3, \"rcSetting\": {}}", {}, 2, "\"data_id\" must be a whole number"},
        {"word data id", "{\"acSetting\": [{\"data_id\": \"one\"}], \"rcSetting\": {}}", {}, 2,
         "\"acSetting\"[0].\"data_id\" must be a whole number"},
        {"no rcSetting", "{\"data_id\": 1000, \"acSetting\": []}", {}, 2, "\"rcSetting\" is missing"},
        {"missing site file", nullptr, {"--config", "@/none.json"}, 2, "cannot read site file"},
        {"bad control", nullptr, {"--control", "100:300"}, 2, "BYTE must be from 0 to 255"},
        {"zero rounds", nullptr, {"--rounds", "0"}, 2, "--rounds"},
        {"events file", nullptr, {"--events", "@/no/such/dir/e.jsonl"}, 2, "cannot open events file"},
        {"missing plug-in", nullptr, {"--plugin", "@/none.so"}, 4, "cannot load plug-in"},
        {"no get_providers", nullptr, {"--plugin", POWERMON_HOST_LIB}, 4, "has no get_providers"},
        {"port missing", nullptr, {"--port", "@/ttyNONE"}, 3, "cannot open serial port"},
        {"port not a terminal", nullptr, {"--port", "/dev/null"}, 3, "is not a terminal"},
        {"store unusable", nullptr, {"--simulate", "--db", "@/no/such/dir/h.db"}, 2, "cannot open history store"},
        {"no port anywhere", nullptr, {}, 2, "no serial port given: use --port DEV"},
        {"simulate and a port", nullptr, {"--simulate", "--port", "/dev/null"}, 2, "--port excludes --simulate"},
        {"scenario without simulate", nullptr, {"--sim-scenario", "x.json"}, 2, "--sim-scenario requires --simulate"},
        {"page port", nullptr, {"--simulate", "--http", "127.0.0.1:70000"}, 2,
         "--http 127.0.0.1:70000: expected [ADDR:]PORT"},
        {"page address", nullptr, {"--simulate", "--http", "192.0.2.1:8080"}, 2, "--http: cannot listen on 192.0.2.1:8080"},
        {"token without page", nullptr, {"--simulate", "--http-token-file", "@/token"}, 2,
         "--http-token-file needs --http"},
        {"token missing", nullptr, {"--simulate", "--http", "127.0.0.1:0", "--http-token-file", "@/none"}, 2,
         "cannot read the control token file"},
        {"probe without a port", nullptr, {"probe"}, 2, "no serial port given: use --port DEV"},
        {"probe of the built-in unit and a port", nullptr, {"probe", "--simulate", "--port", "/dev/null"}, 2,
         "--port excludes --simulate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        // Tells whether the case names an option itself, so that the defaults below do not give it
        // twice.
        const auto given = [&c](const char* option) {
            return std::find(c.args.begin(), c.args.end(), option) != c.args.end();
        };
        std::vector<std::string> args;
        // The defaults go in front of the case's own arguments, so they also come before the
        // "probe" subcommand in the cases that use it.
        if (!given("--db")) args = {"--db", s / "h.db"};
        if (c.site != nullptr) {
            write_file(s / "site.json", c.site);
            args.insert(args.end(), {"--config", s / "site.json"});
        } else if (!given("--config")) {
            args.insert(args.end(), {"--config", POWERMON_EXAMPLE_SITE});
        }
        for (std::string a : c.args) {
            // Drops the two characters "@/" and joins the rest to the scratch directory:
            // "@/none.json" becomes none.json in there.
            if (!a.empty() && a[0] == '@') a = s / a.substr(2);
            args.push_back(a);
        }
        Powermon p(s, "pm", args);
        EXPECT_TRUE(apptest::ExitsWith(p, c.code));
        const std::string err = read_file(p.err);
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(err.rfind("powermon: ", 0), 0U) << err;
        // One newline means one line: neither a usage text nor a second message may follow it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(s / "h.db")) << "the store was touched";
    }
}

// --help as CLI11 lays it out: no line wider than 100 columns, every option with its description
// beside it or on the next line (none broken by an Excludes note), the exit codes and examples.
TEST(PowermonHelp, LaidOutWithExitCodesAndExamples)
{
    Scratch s;
    Powermon p(s, "pm", {"--help"});
    EXPECT_TRUE(apptest::ExitsWith(p, 0));
    const std::string out = read_file(p.out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 100U) << line;
        EXPECT_EQ(line.find("Excludes:"), std::string::npos) << line;
        EXPECT_EQ(line.find("Needs:"), std::string::npos) << line;
    }
    // These pieces include their spacing and line breaks, so they check the layout as well as the
    // words. A change of column width in the help has to be made here too.
    for (const char* part : {"  --simulate                  poll the built-in simulated unit", "Exit codes:\n  0  ",
                             "  2  usage or configuration", "  3  the port", "  4  the plug-in", "Examples:\n",
                             "  powermon --simulate --rounds 3\n", "--lang en|unit"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << " in\n" << out;
    }
}

// --- Rounds -------------------------------------------------------------------------------------

TEST(PowermonRounds, CommandsRecordsRulesHistoryAndValues)
{
    // One run of three rounds against a simulator with default settings, checked from every side:
    // the commands sent, the records, the rules, the history in events and in the store, the
    // values and the printed view.
    Scratch s;
    Sim sim(s, "sim", {});
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "3", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    const auto ev = events_of(s / "e.jsonl");
    ASSERT_FALSE(ev.empty());

    const Json::Value& start = ev.front();
    EXPECT_EQ(start["event"].asString(), "start");
    EXPECT_EQ(start["data_id"].asUInt(), kMaster);
    // The order of the children is fixed: AC, DC, then rectifiers. The checks by index depend on
    // it.
    ASSERT_EQ(start["children"].size(), 3U);
    EXPECT_EQ(start["children"][0]["data_id"].asUInt(), kAc);
    EXPECT_EQ(start["children"][0]["type"].asString(), "kavex-ac");
    EXPECT_EQ(start["children"][1]["type"].asString(), "kavex-dc");
    EXPECT_EQ(start["children"][2]["type"].asString(), "kavex-rc");

    // The first round: model query, then every step, the optional ones included.
    const std::size_t end1 = first_round_end(ev);
    ASSERT_LT(end1, ev.size());
    std::vector<std::string> infos;
    // Fourteen commands as (group, type). The control test counts the same fourteen to show that
    // no control goes out during the first round.
    const std::vector<std::pair<int, int>> first = {{0x40, 0x51}, {0x40, 0x41}, {0x40, 0x43}, {0x40, 0x44},
                                                    {0x41, 0x41}, {0x41, 0x43}, {0x41, 0x44}, {0x42, 0x41},
                                                    {0x42, 0x44}, {0x40, 0x46}, {0x42, 0x46}, {0x43, 0x41},
                                                    {0x43, 0x43}, {0x43, 0x44}};
    EXPECT_EQ(commands_of(ev, 0, end1, &infos), first);
    ASSERT_GE(infos.size(), 2U);
    // The model query carries no info, while the AC analog query after it carries FF.
    EXPECT_EQ(infos[0], "");
    EXPECT_EQ(infos[1], "FF");
    EXPECT_EQ(ev[end1]["state"].asInt(), 17);
    // Later rounds start with the AC analog values: the model is checked once.
    const auto second = commands_of(ev, end1 + 1, first_round_end(ev, end1 + 1));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), std::make_pair(0x40, 0x41));

    // Three sequences for three rounds: none was broken off and started again.
    EXPECT_EQ(only(ev, "sequence_end").size(), 3U);
    // With no faults set in the simulator, every command has its reply, and the loop below
    // requires return code 0 in each.
    EXPECT_EQ(only(ev, "tx").size(), only(ev, "rx").size());
    for (const auto& rx : only(ev, "rx")) EXPECT_EQ(rx["rtn"].asInt(), 0);

    std::map<unsigned, std::set<int>> kinds;
    std::map<unsigned, std::size_t> image_chars;
    // An image is printed as hexadecimal, two characters a byte, so the lengths kept here are
    // twice the image's size. The last record of each device wins.
    for (const auto& r : only(ev, "record")) {
        kinds[r["data_id"].asUInt()].insert(r["kind"].asInt());
        image_chars[r["data_id"].asUInt()] = r["image"].asString().size();
    }
    // Comparing whole sets also shows that a device produced no second kind of record.
    EXPECT_EQ(kinds[kAc], std::set<int>{5170});
    EXPECT_EQ(kinds[kDc], std::set<int>{5171});
    EXPECT_EQ(kinds[kMaster], std::set<int>{5172});
    EXPECT_EQ(image_chars[kDc], 2U * 238);

    // One round's rules: three AC inputs of eleven rules and the nine current rules, numbered
    // 1 on; the DC voltage and ten fuse rules.
    std::vector<Json::Value> ac_rules, dc_rules;
    // A round's rules are emitted before its sequence_end, so the events in front of end1 hold
    // exactly the first round's.
    for (std::size_t i = 0; i < end1; ++i) {
        if (ev[i]["event"].asString() != "rule") continue;
        if (ev[i]["data_id"].asUInt() == kAc) ac_rules.push_back(ev[i]);
        if (ev[i]["data_id"].asUInt() == kDc) dc_rules.push_back(ev[i]);
    }
    // The sum is 50. The first 33 belong to the inputs, eleven each, which is why index 11 opens
    // input 2 and index 33 is the first rule after the inputs.
    ASSERT_EQ(ac_rules.size(), 3U * 11 + 9 + 8);
    EXPECT_EQ(ac_rules[0]["key"].asString(), "AC_0");
    EXPECT_EQ(ac_rules[0]["seq"].asInt(), 1);
    EXPECT_EQ(ac_rules[0]["text"].asString(), "交流屏1输入线/相电压AB/A");
    EXPECT_EQ(ac_rules[11]["text"].asString(), "交流屏2输入线/相电压AB/A");
    EXPECT_EQ(ac_rules[33]["key"].asString(), "AC_12");
    // The numbers run on across the inputs instead of starting again at each.
    for (std::size_t i = 0; i < ac_rules.size(); ++i) EXPECT_EQ(ac_rules[i]["seq"].asUInt(), i + 1);
    ASSERT_EQ(dc_rules.size(), 12U);
    EXPECT_EQ(dc_rules[0]["key"].asString(), "DC_0");
    EXPECT_EQ(dc_rules[11]["text"].asString(), "直流10电池熔丝故障告警");

    // History: the AC and DC images of every round, in the store too.
    std::map<unsigned, int> history;
    for (const auto& h : only(ev, "history")) {
        ++history[h["data_id"].asUInt()];
        // "len" counts bytes and image_chars counts hexadecimal characters, hence the factor of
        // two.
        EXPECT_EQ(h["len"].asUInt() * 2, image_chars[h["data_id"].asUInt()]);
    }
    EXPECT_EQ(history[kAc], 3);
    EXPECT_EQ(history[kDc], 3);
    // Opened after powermon has exited, so the counts show what really reached the disk.
    powermon::HistoryStore store(s / "h.db");
    EXPECT_EQ(store.ImageCount(kAc, "kavex-ac"), 3U);
    EXPECT_EQ(store.ImageCount(kDc, "kavex-dc"), 3U);

    // Values after each round: every name the children answer, all numbers.
    const auto values = only(ev, "values");
    // Three rounds with one event each for the AC and the DC panel; the rectifiers have no
    // "values" event here.
    ASSERT_EQ(values.size(), 6U);
    for (const auto& v : values) {
        EXPECT_EQ(v["after"].asString(), "round");
        const auto names = v["values"].getMemberNames();
        for (const auto& n : names) EXPECT_TRUE(v["values"][n].isNumeric()) << n;
        if (v["data_id"].asUInt() == kAc) {
            // Six values of the panel itself and four for each of three inputs: 18 names.
            // channel_2_f is present because the inputs count from 0.
            EXPECT_EQ(names.size(), 6U + 3 * 4);
            EXPECT_TRUE(v["values"].isMember("channel_2_f"));
            // The simulated readings move about, so the checks on them allow a margin around the
            // nominal voltage.
            EXPECT_NEAR(v["values"]["channel_0_a"].asDouble(), 220, 15);
        } else {
            EXPECT_EQ(names.size(), 2U);
            EXPECT_NEAR(v["values"]["v"].asDouble(), 53.5, 3);
        }
    }
    const std::string out = read_file(p.out);
    EXPECT_NE(out.find("waiting for the unit"), std::string::npos);
    EXPECT_NE(out.find("DC panel 1 (data id 1002, kavex-dc)"), std::string::npos);
    EXPECT_NE(out.find("active alarms: none"), std::string::npos);
}

// --- Alarms -------------------------------------------------------------------------------------

TEST(PowermonAlarms, ScriptedAlarmRaisedThenClearedInEventsAndLog)
{
    // Two faults are set at 1 s and cleared at 7 s. The run lasts 13 s, which leaves time for a
    // round to notice each change.
    Scratch s;
    write_file(s / "scenario.json", R"({"events": [
        {"at": 1, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"},
        {"at": 1, "set": "fuse", "panel": 0, "fuse": 3},
        {"at": 7, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a"},
        {"at": 7, "clear": "fuse", "panel": 0, "fuse": 3}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    Powermon p(s, "pm", {"--port", sim.Port(), "--seconds", "13", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    const auto alarms = only(events_of(s / "e.jsonl"), "alarm");
    std::vector<std::string> seen;
    // Each alarm is flattened to one string, so a single comparison checks the fields, the order
    // and that there are no others.
    for (const auto& a : alarms) {
        seen.push_back(std::to_string(a["data_id"].asUInt()) + " " + a["key"].asString() + " " +
                       std::to_string(a["seq"].asUInt()) + " " + a["state"].asString() + " " + a["text"].asString());
    }
    // The scenario counts from 0 and the texts from 1, so fuse 3 is number 4 in the text. Its rule
    // number is 6, since the fuse rules start at 3 and fuse 3 is the fourth of them.
    const std::vector<std::string> expected = {
        "1001 AC_0 1 raised 交流屏1输入线/相电压AB/A", "1002 DC_3 6 raised 直流4电池熔丝故障告警",
        "1001 AC_0 1 cleared 交流屏1输入线/相电压AB/A", "1002 DC_3 6 cleared 直流4电池熔丝故障告警"};
    EXPECT_EQ(seen, expected);
    // Raises and clears are separate rows: two alarms with two transitions each.
    EXPECT_EQ(count_rows(s / "h.db", "SELECT COUNT(*) FROM alarm_log"), 4);
    // The raise and the clear share all these columns, so the query finds both rows of the one
    // alarm.
    EXPECT_EQ(count_rows(s / "h.db",
                         "SELECT COUNT(*) FROM alarm_log WHERE data_id = 1001 AND rule = 'AC_0' AND seq = 1 AND "
                         "level = 3 AND name = '交流输入电压过低告警' AND t > 0"),
              2);
    const std::string out = read_file(p.out);
    EXPECT_NE(out.find("active alarms: 2"), std::string::npos);
    EXPECT_NE(out.find("直流4电池熔丝故障告警"), std::string::npos);
}

// --- Rule events and time stamps ---------------------------------------------------------------

// Milliseconds since 1970 (UTC) of an event's "ts", or -1 when it is not ISO 8601 with
// milliseconds and an offset.
long long ts_millis(const std::string& ts)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0, oh = 0, om = 0;
    char sign = 0;
    int used = 0;
    // Ten fields are converted, and %n, which is not counted in the result, stores how much was
    // read. Comparing that with the length refuses trailing text. The fixed length of 29 refuses
    // fields without their leading zeros, which %2d alone would accept.
    if (std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &ms, &sign, &oh,
                    &om, &used) != 10 ||
        used != static_cast<int>(ts.size()) || ts.size() != 29 || (sign != '+' && sign != '-')) {
        return -1;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // The offset in seconds, which has to be taken off local time to get UTC: 10:00 at +02:00 is
    // 7200 s ahead, thus 08:00 UTC.
    const long long offset = (oh * 60LL + om) * 60 * (sign == '-' ? -1 : 1);
    // timegm reads the fields as UTC, so the result does not depend on the time zone of the
    // machine running the test.
    return (static_cast<long long>(timegm(&tm)) - offset) * 1000 + ms;
}

// Rule events per completed round: index 0 the rules before the first round's end, and so on.
std::vector<std::size_t> rules_per_round(const std::vector<Json::Value>& ev)
{
    // A new counter is opened after each completed round, so three rounds give four entries and
    // the last one holds what came after the final round. A broken-off sequence opens none, and
    // its rules count towards the next completed round.
    std::vector<std::size_t> out(1, 0);
    for (const auto& e : ev) {
        if (e["event"].asString() == "rule") ++out.back();
        if (e["event"].asString() == "sequence_end" && e["round"].asBool()) out.push_back(0);
    }
    return out;
}

// Compares the default, where a rule is reported when it changes, with --rule-events all. Each
// powermon has its own simulator, and only the first simulator has a fuse fault scripted.
TEST(PowermonEvents, RuleEventsOnChangeByDefaultEveryRoundWithAllAndWallClockOnEach)
{
    Scratch s;
    write_file(s / "scenario.json", R"({"events": [
        {"at": 4, "set": "fuse", "panel": 0, "fuse": 3},
        {"at": 8, "clear": "fuse", "panel": 0, "fuse": 3}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    Sim sim_all(s, "sim_all", {});
    Powermon p(s, "pm", {"--port", sim.Port(), "--seconds", "12", "--db", s / "h.db", "--events", s / "e.jsonl"});
    Powermon all(s, "pm_all", {"--port", sim_all.Port(), "--rounds", "3", "--db", s / "h_all.db", "--events",
                               s / "all.jsonl", "--rule-events", "all"});
    // Both programs were started above, so they run side by side and the second wait is short.
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    ASSERT_EQ(all.Wait().code, 0) << read_file(all.err);

    // All of them: every rule of every round.
    const auto every = rules_per_round(events_of(s / "all.jsonl"));
    ASSERT_GE(every.size(), 4U);
    // The full count comes from the run with all rules and is the yardstick for the first round of
    // the other run.
    const std::size_t per_round = every[0];
    EXPECT_GT(per_round, 20U);
    EXPECT_EQ(every[1], per_round);
    EXPECT_EQ(every[2], per_round);

    // Changes: the first round complete, then only the fuse rule, once raised and once cleared.
    const auto ev = events_of(s / "e.jsonl");
    const auto counts = rules_per_round(ev);
    ASSERT_GE(counts.size(), 5U) << "too few rounds";
    // The first round is reported in full even by default, since there is no earlier state to
    // compare with.
    EXPECT_EQ(counts[0], per_round);
    std::vector<std::string> later;
    // Starting from the end of the first round leaves out that full report, so only the changes
    // remain.
    const std::size_t first = first_round_end(ev);
    for (std::size_t i = first; i < ev.size(); ++i) {
        if (ev[i]["event"].asString() != "rule") continue;
        later.push_back(std::to_string(ev[i]["data_id"].asUInt()) + " " + ev[i]["key"].asString() + " " +
                        std::to_string(ev[i]["seq"].asUInt()) + " " + (ev[i]["active"].asBool() ? "on" : "off"));
    }
    EXPECT_EQ(later, (std::vector<std::string>{"1002 DC_3 6 on", "1002 DC_3 6 off"}));
    EXPECT_EQ(only(ev, "alarm").size(), 2U) << "the alarms themselves are not filtered";

    // Every event carries the wall clock; it moves with "t".
    long long first_ms = -1;
    double first_t = 0;
    for (const auto& e : ev) {
        // Gives -1 for a badly formed stamp, so the ASSERT below checks the format as well.
        const long long ms = ts_millis(e["ts"].asString());
        ASSERT_GE(ms, 0) << "ts " << e["ts"] << " of " << e["event"];
        if (first_ms < 0) {
            first_ms = ms;
            first_t = e["t"].asDouble();
        }
        // Both clocks are compared as time passed since the first event, because "t" and the wall
        // clock need not start from the same point. They may differ by 50 ms.
        EXPECT_NEAR(static_cast<double>(ms - first_ms) / 1000.0, e["t"].asDouble() - first_t, 0.05) << e["event"];
    }
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The first event lies about 12 s back, the length of the run. The wide margin of 10 s allows
    // for a slow machine and still catches a clock that is not the wall clock.
    EXPECT_NEAR(static_cast<double>(now_ms - first_ms) / 1000.0, 12, 10) << "ts is not the wall clock";
}

// --- Probe and a site file that disagrees with the unit ------------------------------------------

// A unit with two AC panels (three inputs and one), two DC panels, four rectifiers and three
// solar modules.
const char* const kTwoPanelUnit = R"({"model": "KAVEX", "ac_panels": [{"inputs": 3}, {"inputs": 1}],
    "dc_panels": [{"fuses": 10}, {"fuses": 10}], "rectifiers": 4, "solar_modules": 3})";

// The whole path a new user takes: probe the unit, write a site file, refuse to overwrite it, then
// poll with it.
TEST(PowermonProbe, WritesASiteFileThatPowermonPollsWithoutAProtocolError)
{
    Scratch s;
    write_file(s / "unit.json", kTwoPanelUnit);
    Sim sim(s, "sim", {"--site", s / "unit.json"});
    {
        Powermon probe(s, "probe", {"probe", "--port", sim.Port(), "--write", s / "site.json"});
        const Exit e = probe.Wait();
        ASSERT_EQ(e.code, 0) << read_file(probe.err);
        const std::string out = read_file(probe.out);
        // The report gives the inputs of each AC panel, which differ in this unit, so a probe that
        // asked only the first panel would be found out.
        for (const char* line : {"model          KAVEX", "AC panels      2 (inputs on each: 3, 1)",
                                 "DC panels      2", "rectifiers     4", "solar modules  3"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        }
    }
    // The same command again. The file now exists, so this must fail with the configuration code
    // and name the option that would allow it.
    Powermon again(s, "again", {"probe", "--port", sim.Port(), "--write", s / "site.json"});
    EXPECT_EQ(again.Wait().code, 2) << "an existing site file is replaced only with --force";
    EXPECT_NE(read_file(again.err).find("--force"), std::string::npos);

    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--rounds", "2", "--db", s / "h.db",
                         "--events", s / "e.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const auto ev = events_of(s / "e.jsonl");
    for (const auto& l : only(ev, "log")) {
        // The spelling is the one the program logs. Correcting it here alone would make this check
        // pass whatever happened.
        EXPECT_EQ(l["text"].asString().find("ProcotolError"), std::string::npos) << l["text"];
    }
    std::set<unsigned> with_values;
    for (const auto& v : only(ev, "values")) with_values.insert(v["data_id"].asUInt());
    // Two AC and two DC panels were written with ids of their own, and each one has to give
    // values.
    EXPECT_EQ(with_values, (std::set<unsigned>{1001, 1002, 1003, 1004})) << "two AC and two DC panels polled";
    EXPECT_EQ(read_file(p.out).find("the site file lists"), std::string::npos);
}

// Three runs: powermon with a site file that lists too few panels, a probe of a unit that never
// answers, and a probe stopped with Ctrl-C.
TEST(PowermonProbe, DisagreeingSiteFileIsSaidPlainlyASilentUnitOrCtrlCEndsTheProbe)
{
    Scratch s;
    write_file(s / "unit.json", kTwoPanelUnit);
    // The timeout of 200 ms lets the probe give up on the silent unit quickly.
    write_file(s / "quick.json", R"({"data_id": 1000, "timeout_ms": 200,
        "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000}})");
    Sim sim(s, "sim", {"--site", s / "unit.json"});
    // Silent from the start and for far longer than the test lasts.
    Sim silent(s, "silent", {"--fault", "silence@0-600"});
    // The bundled site lists one AC and one DC panel.
    Powermon p(s, "pm", {"--port", sim.Port(), "--seconds", "3", "--db", s / "h.db"});
    // Runs beside the powermon above on another simulator's port, so neither disturbs the other.
    Powermon probe(s, "probe", {"probe", "--config", s / "quick.json", "--port", silent.Port()});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const std::string out = read_file(p.out);
    EXPECT_NE(out.find("the unit reports 2 AC panels, the site file lists 1; run powermon probe"), std::string::npos)
        << out;
    const std::string err = read_file(p.err);
    // Said once in the log, and once more as the site's alarm.
    const std::string said = "warning the unit reports 2 AC panels, the site file lists 1";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    // The first and the last place found are the same, so the line occurs once.
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said once:\n" << err;
    EXPECT_NE(err.find("alarm raised: device 1000 site.config_mismatch #0 [level 2 major] the site file disagrees"),
              std::string::npos)
        << err;

    const Exit e = probe.Wait();
    // Silence counts as a problem with the port, not with the configuration.
    EXPECT_EQ(e.code, 3);
    EXPECT_NE(read_file(probe.err).find("no reply from the unit"), std::string::npos) << read_file(probe.err);

    // Ctrl-C while the unit is still awaited: the probe stops at once and writes nothing.
    Powermon stopped(s, "stopped", {"probe", "--port", silent.Port(), "--write", s / "site.json"});
    // Gives the probe time to start and begin waiting. A signal sent too early could end the
    // process before it is ready to handle it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopped.child->Signal(SIGINT);
    // The short limit of 3 s is part of the check: the probe must stop because of the signal, not
    // because it ran out of attempts.
    const Exit st = stopped.Wait(3);
    ASSERT_TRUE(st.finished) << "the probe did not stop";
    EXPECT_EQ(st.code, 1);
    EXPECT_NE(read_file(stopped.out).find("interrupted"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(s / "site.json"));
}

// --- A site that changes -----------------------------------------------------------------------

// A rectifier swapped in, an AC input wired in and a solar module pulled while powermon runs:
// each new count is taken on the round after it first shows, every command goes out once per
// sequence (no resending on every tick), and rounds complete again with the new layout.
TEST(PowermonSiteChange, NewCountsAreTakenAndRoundsCompleteAgain)
{
    // All three counts change half a second into the run. Each one shows itself in a different
    // reply, so they are taken up one after the other.
    Scratch s;
    write_file(s / "scenario.json", R"({"events": [
        {"at": 0.5, "set": "rectifiers", "value": 4},
        {"at": 0.5, "set": "ac_inputs", "panel": 0, "value": 4},
        {"at": 0.5, "set": "solar_modules", "value": 1}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    // The first round, three sequences that each take one new count, and the round after them.
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "3", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0));
    const auto ev = events_of(s / "e.jsonl");

    // A set, so the checks below show that a line was logged, not how many times.
    std::set<std::string> logs;
    for (const auto& l : only(ev, "log")) logs.insert(l["text"].asString());
    for (const char* line : {"PMBusPowerAC 1001 ac inputs 3 -> 4", "PMBusPowerRC 1000 rectifier modules 3 -> 4",
                             "KAVEXRC 1000 solar modules 2 -> 1"}) {
        EXPECT_EQ(logs.count(line), 1U) << line;
    }

    std::size_t failed = 0;
    // The commands sent since the last sequence_end. emplace reports false for a pair already
    // there, which is a command sent twice in one sequence.
    std::set<std::pair<int, int>> in_sequence;
    for (const auto& x : ev) {
        const std::string name = x["event"].asString();
        if (name == "tx") {
            EXPECT_TRUE(in_sequence.emplace(x["group"].asInt(), x["type"].asInt()).second)
                << "a command went out twice in one sequence at t=" << x["t"].asDouble();
        } else if (name == "sequence_end") {
            // A new sequence may send every command again, so the set starts empty, whether or not
            // the last one completed a round.
            in_sequence.clear();
            if (!x["round"].asBool()) ++failed;
        }
    }
    // An upper bound only: fewer sequences fail if a change is noticed without breaking one off.
    EXPECT_LE(failed, 3U) << "one held-back reply per changed count";
    const auto ends = only(ev, "sequence_end");
    ASSERT_FALSE(ends.empty());
    EXPECT_TRUE(ends.back()["round"].asBool());

    std::map<unsigned, std::size_t> last_image;
    for (const auto& r : only(ev, "record")) last_image[r["data_id"].asUInt()] = r["image"].asString().size() / 2;
    // A fixed part of 32 bytes and 30 for each input: 32 + 30 * 4 = 152. With the old three inputs
    // it would be 122.
    EXPECT_EQ(last_image[kAc], 32U + 30U * 4U);
    // Rectifiers and solar modules take 53 bytes each after a fixed part of 146: 146 + 53 * 5 =
    // 411.
    EXPECT_EQ(last_image[kMaster], 146U + 53U * (4U + 1U));
    const auto values = only(ev, "values");
    ASSERT_FALSE(values.empty());
    bool fourth_input = false;
    for (const auto& v : values) {
        if (v["data_id"].asUInt() == kAc && v["values"].isMember("channel_3_a")) fourth_input = true;
    }
    // channel_3 is the fourth input, counted from 0. It need only appear in some event, since the
    // first round still had three inputs.
    EXPECT_TRUE(fourth_input);
}

// The unit reports two DC panels where the site file lists one, for a while: every round stops
// at the DC analog reply, which goes out once per round gap (not on every tick), the master's
// line is said once, and once more when the two agree again and rounds complete.
TEST(PowermonSiteChange, ASiteFileThatDisagreesIsSaidOnceAndNeverHammersTheLine)
{
    // The wrong count is there from the start and is taken back at 5 s.
    Scratch s;
    write_file(s / "scenario.json", R"({"events": [
        {"at": 0, "set": "dc_panels", "value": 2},
        {"at": 5, "clear": "dc_panels"}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    // Only completed rounds count towards --rounds, so this run lasts through the refused
    // sequences and ends with the first good one.
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "1", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const auto ev = events_of(s / "e.jsonl");

    std::vector<std::string> master_lines;
    for (const auto& l : only(ev, "log")) {
        // The prefix picks out the lines of the master and of the children whose names begin the
        // same way; the exact comparison below therefore also shows that those said nothing.
        if (l["text"].asString().rfind("PMBusPower", 0) == 0) master_lines.push_back(l["text"].asString());
    }
    std::size_t refused = 0;
    // Counts the sequences that ended without completing a round.
    for (const auto& x : only(ev, "sequence_end")) refused += x["round"].asBool() ? 0 : 1;
    // At least two are needed, or "said once" would prove nothing.
    ASSERT_GE(refused, 2U);
    // The second line names the number of refusals, so it has to agree with the count made from
    // the events.
    EXPECT_EQ(master_lines, (std::vector<std::string>{
                                "PMBusPower:ProcotolError 1000 read dc_number is 2, configured dc_number is 1",
                                "PMBusPower 1000 reply 42_41 taken again after " + std::to_string(refused) +
                                    " refused"}));
    std::size_t dc_analog = 0;
    // Adds 1 for each DC analog command, as the comparison gives true or false.
    for (const auto& [group, type] : commands_of(ev, 0, ev.size())) dc_analog += group == 0x42 && type == 0x41;
    // One for each refused sequence and one for the sequence that completed.
    EXPECT_EQ(dc_analog, refused + 1) << "one 42/41 a sequence";
    EXPECT_TRUE(only(ev, "sequence_end").back()["round"].asBool());
}

// --- Restart ------------------------------------------------------------------------------------

TEST(PowermonRestore, RestartRestoresEveryChildBeforeTheFirstRound)
{
    // The first run fills the store and the second has to start from it. The values that the first
    // run reported last are what the second must report before it has polled anything.
    Scratch s;
    Json::Value last_dc, last_ac;
    {
        // This block ends the first simulator and powermon before the second pair starts on the
        // same store.
        Sim sim(s, "sim1", {});
        Powermon p(s, "pm1", {"--port", sim.Port(), "--rounds", "2", "--db", s / "h.db", "--events", s / "e1.jsonl"});
        ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
        // Each event overwrites the one before, so what is left is the last set of values for each
        // panel.
        for (const auto& v : only(events_of(s / "e1.jsonl"), "values")) {
            (v["data_id"].asUInt() == kDc ? last_dc : last_ac) = v["values"];
        }
    }
    // The second unit is started with a seed of its own; the comparison below is with the first
    // run's values, not with this unit's.
    Sim sim(s, "sim2", {"--seed", "7"});
    Powermon p(s, "pm2", {"--port", sim.Port(), "--rounds", "1", "--db", s / "h.db", "--events", s / "e2.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const auto ev = events_of(s / "e2.jsonl");
    const std::size_t round = first_round_end(ev);
    ASSERT_LT(round, ev.size());

    std::map<unsigned, bool> restored;
    for (std::size_t i = 0; i < round; ++i) {
        if (ev[i]["event"].asString() == "restore") restored[ev[i]["data_id"].asUInt()] = ev[i]["ok"].asBool();
    }
    // Comparing the whole map shows that both panels were restored and that no other device
    // reported a restore.
    EXPECT_EQ(restored, (std::map<unsigned, bool>{{kAc, true}, {kDc, true}}));
    // The values are answered from the restored images, before the first new round.
    std::size_t answered = 0;
    for (std::size_t i = 0; i < round; ++i) {
        if (ev[i]["event"].asString() != "values") continue;
        // The values of a round follow its sequence_end, so in this range only restored ones may
        // appear.
        EXPECT_EQ(ev[i]["after"].asString(), "restore");
        EXPECT_EQ(ev[i]["values"], ev[i]["data_id"].asUInt() == kDc ? last_dc : last_ac);
        ++answered;
    }
    // Without this count the loop above would pass even if no values had been reported at all.
    EXPECT_EQ(answered, 2U);
    EXPECT_NE(read_file(p.out).find("restored from the history store"), std::string::npos);
}

// --- Control ------------------------------------------------------------------------------------

TEST(PowermonControl, CommandsAfterTheFirstRoundWithTheirResults)
{
    Scratch s;
    // Code 106 sends control type 0x20 (32), which the unit refuses with 128; the rest get 0.
    write_file(s / "scenario.json",
               R"({"control_rtn": 0, "events": [{"at": 0, "set": "control_rtn", "value": 128, "control": 32}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    // Two controls, one with a byte and one without. Two rounds are asked for, so that there is
    // still polling to see after the controls.
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "2", "--control", "100", "--control", "106:5",
                         "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const auto ev = events_of(s / "e.jsonl");
    const std::size_t round = first_round_end(ev);
    std::vector<std::string> sent;
    std::vector<std::pair<int, int>> results;
    for (std::size_t i = round; i < ev.size(); ++i) {
        const std::string name = ev[i]["event"].asString();
        // Group 0x43 with type 0x45 is the control command.
        if (name == "tx" && ev[i]["group"].asInt() == 0x43 && ev[i]["type"].asInt() == 0x45) {
            sent.push_back(ev[i]["info"].asString());
        }
        if (name == "control") results.emplace_back(ev[i]["code"].asInt(), ev[i]["result"].asInt());
    }
    // The info is two bytes in hexadecimal, the control type and the byte given: 106:5 becomes 20
    // and 05. Without a byte, as for 100, the second is 00.
    EXPECT_EQ(sent, (std::vector<std::string>{"1000", "2005"}));
    // The unit's refusal is passed on as the result, 128, and does not turn into an error of the
    // run.
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{100, 0}, {106, 128}}));
    // The first round is the usual fourteen commands and nothing more.
    EXPECT_EQ(commands_of(ev, 0, round).size(), 14U) << "no control before the first round";
    EXPECT_EQ(only(ev, "sequence_end").back()["round"].asBool(), true) << "polling goes on after the controls";
}

// --- A unit that goes away ---------------------------------------------------------------------

TEST(PowermonSilence, ValuesTimeOutAndPollingResumes)
{
    // The unit falls silent after 2 s and returns at 70 s. In between the old values have to be
    // refused, not repeated for ever.
    Scratch s;
    // Short reply timeouts make the sequences end often while the unit is away.
    write_file(s / "site.json", R"({"data_id": 1000, "timeout_ms": 500,
        "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000}})");
    // The same end as in the fault text of the next line; change the two together.
    constexpr double kSilenceTo = 70;
    Sim sim(s, "sim", {"--fault", "silence@2-70"});
    // 78 s leaves eight seconds after the silence for a round to complete.
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--seconds", "78", "--db", s / "h.db",
                         "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0, kLongRunTimeout));
    const auto ev = events_of(s / "e.jsonl");
    EXPECT_FALSE(only(ev, "stall").empty());

    double timed_out_at = -1;
    for (const auto& v : only(ev, "values")) {
        // Takes the first event in which the DC voltage is refused as timed out and is missing
        // from the values as well; a value that was both refused and given would not count.
        if (v["data_id"].asUInt() == kDc && v["refused"]["v"].asString() == "数据已超时" && !v["values"].isMember("v") && timed_out_at < 0) {
            EXPECT_EQ(v["after"].asString(), "silence");
            timed_out_at = v["t"].asDouble();
        }
    }
    ASSERT_GT(timed_out_at, 0) << "the values never timed out";
    // The time-out has to come during the silence. One second is allowed for events that are
    // reported a little late.
    EXPECT_LT(timed_out_at, kSilenceTo + 1);
    double resumed_at = -1;
    for (const auto& q : only(ev, "sequence_end")) {
        // The first round completed after the time-out is enough to show that polling came back by
        // itself.
        if (q["round"].asBool() && q["t"].asDouble() > timed_out_at) {
            resumed_at = q["t"].asDouble();
            break;
        }
    }
    ASSERT_GT(resumed_at, 0) << "polling did not resume";
    const auto values = only(ev, "values");
    // The last event may belong to either panel, so either the DC voltage or the AC current will
    // do.
    EXPECT_TRUE(values.back()["values"]["v"].isNumeric() || values.back()["values"]["ia"].isNumeric());
    EXPECT_NE(read_file(p.err).find("the unit answers again"), std::string::npos);
}

// --- Faults and a clean stop ------------------------------------------------------------------

TEST(PowermonStop, BadFramesDroppedAndSigtermRunsQueuedTasks)
{
    // Runs on a noisy line with no limit of its own and is then stopped by SIGTERM. Bad frames
    // must not stop the polling, and the stop must not lose images waiting to be stored.
    Scratch s;
    write_file(s / "site.json", R"({"data_id": 1000, "timeout_ms": 500,
        "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000}})");
    Sim sim(s, "sim", {"--fault", "chksum=0.1", "--fault", "garbage=0.3"});
    // Neither --rounds nor --seconds is given, so only the signal below ends this run.
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--db", s / "h.db", "--events",
                         s / "e.jsonl"});
    // Wait for two rounds and a dropped frame; the file is being written, so only count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
        const std::string text = read_file(s / "e.jsonl");
        std::size_t rounds = 0;
        // Searches the raw text, because the last line may be incomplete and would not parse. The
        // pattern relies on the events being written without a space after the colon.
        for (auto at = text.find("\"round\":true"); at != std::string::npos; at = text.find("\"round\":true", at + 1)) {
            ++rounds;
        }
        const bool dropped = text.find("\"frame_error\"") != std::string::npos;
        // The deadline only ends the wait. If a round or a dropped frame is missing, the checks
        // after the stop report it.
        if ((rounds >= 2 && dropped) || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    p.child->Signal(SIGTERM);
    // A stop by SIGTERM is a normal end with code 0, and the 20 s leave room for the queued work.
    EXPECT_TRUE(apptest::ExitsWith(p, 0, 20));
    const auto ev = events_of(s / "e.jsonl");
    const auto errors = only(ev, "frame_error");
    ASSERT_FALSE(errors.empty());
    // The garbage leaves no frame error of its own kind: only frames with a wrong checksum are
    // reported.
    for (const auto& f : errors) EXPECT_EQ(f["reason"].asString(), "chksum");
    EXPECT_LT(first_round_end(ev), ev.size());
    // Every image handed over before the stop reached the store.
    const auto stored = only(ev, "history");
    ASSERT_FALSE(stored.empty());
    // Equal counts mean that each image announced in an event has its row, including those still
    // queued when the signal came.
    EXPECT_EQ(count_rows(s / "h.db", "SELECT COUNT(*) FROM history"), static_cast<long long>(stored.size()));
}

TEST(PowermonRestore, CommunicationAlarmUpAtTheLastStopIsClearedByTheFirstRound)
{
    Scratch s;
    {
        // As a run that lost its unit left the store.
        powermon::HistoryStore store(s / "h.db");
        // The alarm is written directly through HistoryStore, which spares a long run with a
        // silent unit. The block closes the store before powermon opens it.
        powermon::AlarmTransition t;
        t.time = 1;
        t.data_id = kMaster;
        // The key and data id must be those powermon itself uses for this alarm, or the first
        // round would find nothing to clear.
        t.key = "comm_lost";
        t.level = 1;
        t.signal = "99001";
        t.name = "监控单元通信中断告警";
        t.text = "监控单元无应答";
        t.raised = true;
        store.LogAlarm(t);
    }
    Sim sim(s, "sim", {});
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "1", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const auto ev = events_of(s / "e.jsonl");
    const auto alarms = only(ev, "alarm");
    // Just the clear: the alarm must not be raised a second time when it is read back from the
    // store.
    ASSERT_EQ(alarms.size(), 1U);
    EXPECT_EQ(alarms[0]["key"].asString(), "comm_lost");
    EXPECT_EQ(alarms[0]["state"].asString(), "cleared");
    EXPECT_EQ(alarms[0]["data_id"].asUInt(), kMaster);
    // The clear has to come with the first completed round, not at the start, when nothing is
    // known about the unit yet. One second is allowed before the round's end.
    EXPECT_GT(alarms[0]["t"].asDouble(), ev[first_round_end(ev)]["t"].asDouble() - 1);
    EXPECT_EQ(count_rows(s / "h.db", "SELECT COUNT(*) FROM alarm_log WHERE rule = 'comm_lost' AND state = 'cleared'"), 1);
}

// --- Texts from the wire ------------------------------------------------------------------------

TEST(PowermonModel, ForeignModelIsAnAlarmAndItsTextIsEscaped)
{
    Scratch s;
    // A model text with a quote, a backslash and control bytes, among them the escape sequence
    // that clears a terminal's screen. It tests the quoting in the events and the escaping in the
    // printed view.
    const std::string model = "KA\"VE\\X\x01\x1b[2J";
    // The unit's description is built as a JSON value, so the writer does the quoting that this
    // text needs.
    Json::Value site;
    site["model"] = model;
    site["ac_panels"][0]["inputs"] = 3;
    site["dc_panels"][0]["fuses"] = 10;
    site["rectifiers"] = 3;
    site["solar_modules"] = 2;
    write_file(s / "unit.json", Json::writeString(Json::StreamWriterBuilder(), site));
    Sim sim(s, "sim", {"--site", s / "unit.json"});
    Powermon p(s, "pm", {"--port", sim.Port(), "--rounds", "1", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    const auto ev = events_of(s / "e.jsonl");
    // The model field is 20 characters wide, filled up with spaces. The text here has 12, so 8 are
    // added.
    const std::string field = model + std::string(20 - model.size(), ' ');
    const std::string text = "本驱动类型:kavex 检测型号:" + field;
    bool rule = false;
    for (const auto& r : only(ev, "rule")) {
        if (r["key"].asString() != "device_model") continue;
        rule = true;
        // Parsing the event has undone the JSON quoting, so the text must match byte for byte,
        // control bytes included.
        EXPECT_EQ(r["text"].asString(), text);
        EXPECT_EQ(r["signal"].asString(), "70319");
        EXPECT_EQ(r["seq"].asInt(), 0);
    }
    EXPECT_TRUE(rule);
    const auto alarms = only(ev, "alarm");
    ASSERT_EQ(alarms.size(), 1U);
    EXPECT_EQ(alarms[0]["key"].asString(), "device_model");
    EXPECT_EQ(alarms[0]["state"].asString(), "raised");
    EXPECT_EQ(alarms[0]["text"].asString(), text);
    // On the terminal side the control bytes are shown, not obeyed.
    const std::string out = read_file(p.out);
    EXPECT_NE(out.find("KA\"VE\\X\\x01\\x1B[2J"), std::string::npos);
    // No raw escape byte may be left anywhere in the output, not only in the line about the model.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);

    // The next start finds the supported model: the alarm kept in the store is cleared.
    Sim good(s, "sim2", {});
    // Uses the same store with a unit of the default model; that is how the alarm of the first run
    // is found and cleared.
    Powermon again(s, "pm2", {"--port", good.Port(), "--rounds", "1", "--db", s / "h.db", "--events", s / "e2.jsonl"});
    ASSERT_EQ(again.Wait().code, 0) << read_file(again.err);
    const auto later = only(events_of(s / "e2.jsonl"), "alarm");
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0]["key"].asString(), "device_model");
    EXPECT_EQ(later[0]["state"].asString(), "cleared");
}

// --- The embedded default -----------------------------------------------------------------------

TEST(PowermonBuiltIn, SimulatePollsTheBuiltInUnitAndEventsOwnStdout)
{
    // With --events - the events take standard output, so everything meant for a person has to
    // move to standard error.
    Scratch s;
    Powermon p(s, "pm", {"--simulate", "--rounds", "2", "--db", s / "h.db", "--events", "-"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    // Standard output carries the events alone; the view and the plug-in's lines go to stderr.
    const auto ev = events_of(p.out);
    // Were any other line printed to standard output, events_of would already have reported it as
    // not being JSON.
    EXPECT_EQ(ev.front()["event"].asString(), "start");
    EXPECT_TRUE(ev.front()["simulated"].asBool());
    // Every row it stored says it came from the simulated unit.
    EXPECT_GT(count_rows(s / "h.db", "SELECT COUNT(*) FROM history"), 0);
    // Checked together with the count above: without rows, finding none that lack the mark would
    // prove nothing.
    EXPECT_EQ(count_rows(s / "h.db", "SELECT COUNT(*) FROM history WHERE simulated = 0"), 0);
    // Two rounds with one event each for the AC and the DC panel.
    EXPECT_EQ(only(ev, "values").size(), 4U);
    EXPECT_NE(read_file(p.err).find("waiting for the unit"), std::string::npos);
}

TEST(PowermonBuiltIn, AFastClockRunsTenMinutesOfRoundsInSeconds)
{
    // At 100 times real speed, ten minutes of polling in six seconds: the rounds keep their gap
    // of the clock's seconds, and the events and the stored rows read the same clock. (Slow
    // enough that a loaded machine keeps up: a round may take 30 ms of real time.)
    Scratch s;
    // steady_clock runs in real time and is not sped up, so it measures how long the run really
    // took.
    const auto before = std::chrono::steady_clock::now();
    Powermon p(
        s, "pm",
        {"--simulate", "--clock-speed", "100", "--seconds", "600", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    // Six seconds are expected; the limit is generous for a slow machine but far below the 600 s
    // of an unhurried run.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    const auto ev = events_of(s / "e.jsonl");
    const auto rounds = std::count_if(ev.begin(), ev.end(), [](const Json::Value& e) {
        return e["event"].asString() == "sequence_end" && e["round"].asBool();
    });
    // A round every two to three seconds of the clock.
    EXPECT_GE(rounds, 150);
    EXPECT_LE(rounds, 301);
    // "t" counts seconds of the fast clock. In real seconds it would end near 6.
    EXPECT_GE(ev.back()["t"].asDouble(), 590.0);
    EXPECT_LT(ev.back()["t"].asDouble(), 700.0);
    // The time between the first and the last stored row, in seconds; it shows that the store is
    // stamped from the fast clock too.
    const long long span = count_rows(s / "h.db", "SELECT CAST(MAX(t) - MIN(t) AS INTEGER) FROM history");
    EXPECT_GE(span, 550);
    EXPECT_LE(span, 700);
}

// A real unit keeps real time, so a speed is refused with a port, as are speeds below 1 and words.
TEST(PowermonBuiltIn, TheFastClockIsForTheBuiltInUnitOnly)
{
    struct Refused {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Refused> cases = {
        {"slower than real", {"--simulate", "--clock-speed", "0.5"}, "--clock-speed must be a number from 1"},
        {"not a number", {"--simulate", "--clock-speed", "fast"}, "--clock-speed must be a number from 1"},
        {"against a port", {"--port", "/dev/null", "--clock-speed", "10"}, "--clock-speed needs --simulate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        std::vector<std::string> args = c.args;
        // One round is enough to end the run if a case were wrongly accepted, so the test would
        // fail instead of hanging.
        args.insert(args.end(), {"--rounds", "1", "--db", s / "h.db"});
        Powermon p(s, "pm", args);
        EXPECT_EQ(p.Wait().code, 2);
        EXPECT_NE(read_file(p.err).find(c.message), std::string::npos) << read_file(p.err);
        // As with the other bad input, the refusal comes before the store is created.
        EXPECT_FALSE(std::filesystem::exists(s / "h.db"));
    }
}

}  // namespace
