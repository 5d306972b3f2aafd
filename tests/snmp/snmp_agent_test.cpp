// powermon's SNMP agent against a real snmpd (the AgentX master) and snmptrapd, polling its
// built-in simulated unit: what snmpwalk and snmpget read is what the status page shows, the
// alarms are notified once each, a restarted snmpd is found again, and walks do not slow polling.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "snmp_site.h"

namespace {

using apptest::read_file;
using apptest::Scratch;
using snmptest::Master;
using snmptest::Varbind;
using snmptest::wait_for;

using Powermon = apptest::PowermonRun<120>;

// The leading dot matters: OIDs are compared as text, and the SNMP tools print numeric ones with
// it. This constant must stay above kAlarmEntry, which is built from it when the program starts.
const std::string kRoot = std::string(".") + POWERMON_SNMP_ROOT;
// The entry of the standard table of physical entities; kEntSensor is that of the sensor table. A
// sensor has the same index in both, which lets the test find a row by its description in one and
// read its value in the other.
const std::string kEntPhysical = ".1.3.6.1.2.1.47.1.1.1.1";
const std::string kEntSensor = ".1.3.6.1.2.1.99.1.1.1";
const std::string kAlarmEntry = kRoot + ".1.3.6.1";
const std::string kTrapOid = ".1.3.6.1.6.3.1.1.4.1.0";

Json::Value parse_json(const std::string& text)
{
    // Bad JSON is recorded as a failure but does not end the test; the caller gets whatever was
    // parsed.
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &err)) << text << ": " << err;
    return v;
}

// The page's port, from the "http" event.
int page_port(const std::string& events)
{
    int port = -1;
    wait_for(
        [&] {
            const std::string text = read_file(events);
            const auto at = text.find("\"url\":\"http://127.0.0.1:");
            // 24 is the length of the search text, so the number starts right behind its last
            // colon, and stoi stops at the first character that is no digit. If the event does not
            // come in time the port stays -1.
            if (at != std::string::npos) port = std::stoi(text.substr(at + 24));
            return port > 0;
        },
        20);
    return port;
}

Json::Value api(int port, const char* path)
{
    httplib::Client c("127.0.0.1", port);
    const auto r = c.Get(path);
    // No connection and any status but 200 both give a null value, which Steady tests for.
    if (!r || r->status != 200) return Json::Value();
    return parse_json(r->body);
}

// oid -> varbind, and the index after a column's oid.
std::map<std::string, Varbind> by_oid(const std::vector<Varbind>& list)
{
    // The map is ordered as text, not as OIDs, so column 10 would come before column 2. That is
    // enough for lookups and for going through a column by its prefix.
    std::map<std::string, Varbind> out;
    for (const auto& v : list) out[v.oid] = v;
    return out;
}

std::string at(const std::string& entry, int column, const std::string& index)
{
    // For example, column 4 and index "12" of an entry give entry.4.12.
    return entry + "." + std::to_string(column) + "." + index;
}

std::string write_scenario(const Scratch& s, const std::string& text)
{
    apptest::write_file(s / "scenario.json", text);
    return s / "scenario.json";
}

// A low mains voltage and a fault of rectifier module 1 (the second) from 2 s to 9 s.
const char* const kAlarmScenario = R"({"events": [
  {"at": 2, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"},
  {"at": 2, "set": "rc_fault", "module": 1},
  {"at": 9, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a"},
  {"at": 9, "clear": "rc_fault", "module": 1}]})";

class SnmpAgent : public ::testing::Test {
protected:
    // powermon stops cleanly with the agent running (a sanitizer's report would end it otherwise).
    void TearDown() override
    {
        // Tests that never call StartPowermon leave pm empty. For the others, exit code 0 within
        // 30 s after SIGTERM is part of the test.
        if (!pm) return;
        pm->child->Signal(SIGTERM);
        const apptest::Exit e = pm->Wait(30);
        EXPECT_TRUE(e.finished);
        EXPECT_EQ(e.code, 0) << read_file(pm->err);
    }

    // powermon polling the built-in unit, serving the page and SNMP through the master.
    void StartPowermon(const std::string& scenario, const char* seconds, std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick a free one, which is why the port is read back from the
        // events file. The run time given here is a limit, so it has to outlast the waits of the
        // test.
        std::vector<std::string> args{"--simulate", "--db",      s / "p.db", "--snmp-agentx", master.Socket(),
                                      "--http",     "0",         "--events", s / "e.jsonl",   "--log",
                                      s / "pm.log", "--seconds", seconds};
        if (!scenario.empty()) args.insert(args.end(), {"--sim-scenario", scenario});
        args.insert(args.end(), extra.begin(), extra.end());
        pm = std::make_unique<Powermon>(s, "pm", args);
        port = page_port(s / "e.jsonl");
        ASSERT_GT(port, 0) << read_file(pm->err);
        // The page can be up before the agent has registered with the master, so the tests may
        // only start once a value under the root can be read.
        ASSERT_TRUE(wait_for([&] { return !master.Get(kRoot + ".1.2.2.0").empty(); }, 20))
            << "the agent never answered\n"
            << read_file(s / "pm.log");
    }

    // Reads /api/status, calls `read`, and reads the page again; tries until no round came in
    // between, so the page and what `read` saw come from the same snapshot.
    Json::Value Steady(const std::function<void()>& read)
    {
        // `read` may run up to 20 times, so it has to replace what it gathered before, not add to
        // it. The null check is needed because two failed requests would have equal "taken" values
        // and pass for a quiet moment.
        for (int k = 0; k < 20; ++k) {
            const Json::Value before = api(port, "/api/status");
            read();
            const Json::Value after = api(port, "/api/status");
            if (!before.isNull() && before["taken"] == after["taken"]) return after;
        }
        ADD_FAILURE() << "no quiet moment between two snapshots";
        return Json::Value();
    }

    // The order of these members matters: master is built from the scratch directory, and members
    // are destroyed in reverse, so powermon's process object goes before the master and the
    // directory.
    Scratch s;
    Master master{s};
    std::unique_ptr<Powermon> pm;
    int port = -1;
};

// The type, precision and status a value of the page should have as a sensor.
struct Expected {
    int type;
    int precision;
};
Expected expected(const std::string& kind, const std::string& name, const std::string& unit)
{
    // The unit decides first, then the name. Volts are type 3 for AC and 4 for DC, amperes 5,
    // hertz 7; a name ending in "_fault" is a truth value, 12, without decimals. The rest is type
    // 1, with two decimals if the name contains "_value_". So rect_1_fault without a unit gives 12
    // and 0.
    if (unit == "V") return {kind == "ac" ? 3 : 4, 2};
    if (unit == "A") return {5, 2};
    if (unit == "Hz") return {7, 2};
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_fault") == 0) return {12, 0};
    return {1, name.find("_value_") != std::string::npos ? 2 : 0};
}

TEST_F(SnmpAgent, SensorsAlarmsAndNotificationsMatchThePage)
{
    StartPowermon(write_scenario(s, kAlarmScenario), "40");
    // Both alarms raised (the low voltage, the module's fault).
    ASSERT_TRUE(wait_for([&] { return api(port, "/api/alarms")["alarms"].size() >= 2; }, 30))
        << read_file(s / "pm.log");

    std::map<std::string, Varbind> walked;
    const Json::Value page = Steady([&] {
        // This assignment empties the map on every try of Steady; the two loops after it only add.
        // The three subtrees do not overlap, so no row is overwritten. Plain and bulk walks are
        // both used, so both kinds of request are exercised.
        walked = by_oid(master.Walk(".1.3.6.1.2.1.47.1.1.1"));
        for (auto& [k, v] : by_oid(master.BulkWalk(".1.3.6.1.2.1.99.1.1"))) walked[k] = v;
        for (auto& [k, v] : by_oid(master.BulkWalk(kRoot))) walked[k] = v;
    });
    ASSERT_FALSE(page.isNull());

    // Every value of the page is a sensor whose description names it.
    std::map<std::string, std::string> index_of;  // "data_id name" -> entity index
    for (const auto& [oid, v] : walked) {
        if (oid.rfind(kEntPhysical + ".2.", 0) != 0) continue;
        // A sensor's description ends in "(name of device id)", and rfind takes the last match, so
        // brackets earlier in the text do no harm. For "Fault (rect_1_fault of device 7)" open is
        // 5 and of is 19: the name is the 12 characters from 7, and the device is what follows at
        // 30 without the closing bracket. Rows without this ending are skipped.
        const auto open = v.value.rfind(" (");
        const auto of = v.value.rfind(" of device ");
        if (open == std::string::npos || of == std::string::npos) continue;
        const std::string name = v.value.substr(open + 2, of - open - 2);
        const std::string device = v.value.substr(of + 11, v.value.size() - of - 12);
        index_of[device + " " + name] = oid.substr(kEntPhysical.size() + 3);
    }
    std::size_t values = 0;
    for (const auto& d : page["devices"]) {
        const std::string kind = d["kind"].asString();
        for (const auto& v : d["values"]) {
            const std::string name = v["name"].asString();
            SCOPED_TRACE(d["data_id"].asString() + " " + name);
            ++values;
            const auto it = index_of.find(d["data_id"].asString() + " " + name);
            // Must be an ASSERT, as the iterator is dereferenced on the next line.
            ASSERT_NE(it, index_of.end());
            const std::string& i = it->second;
            EXPECT_EQ(walked[at(kEntPhysical, 5, i)].value, "8");  // sensor
            const Expected e = expected(kind, name, v["unit"].asString());
            EXPECT_EQ(walked[at(kEntSensor, 1, i)].Number(), e.type);
            EXPECT_EQ(walked[at(kEntSensor, 2, i)].Number(), 9);  // units
            EXPECT_EQ(walked[at(kEntSensor, 3, i)].Number(), e.precision);
            EXPECT_EQ(walked[at(kEntSensor, 6, i)].value, v["unit"].asString());
            ASSERT_FALSE(v["value"].isNull());
            const double x = v["value"].asDouble();
            // A sensor's value is an integer scaled by its precision: 53.47 V with precision 2 is
            // 5347. Truth values are 1 for true and 2 for false, so a fault of 0 on the page is
            // expected as 2. The tolerance of 1 is one step of the last digit, for differences in
            // rounding.
            const long long want = e.type == 12 ? (x == 1 ? 1 : 2) : std::llround(x * std::pow(10, e.precision));
            EXPECT_NEAR(static_cast<double>(walked[at(kEntSensor, 4, i)].Number()), static_cast<double>(want), 1);
            // Rectifier 2 (module 1) has its fault byte set: all its sensors are nonoperational.
            const bool faulty = name.rfind("rect_1_", 0) == 0;
            EXPECT_EQ(walked[at(kEntSensor, 5, i)].Number(), faulty ? 3 : 1);
        }
    }
    // Without this an empty page would pass, since the loops above would check nothing.
    EXPECT_GT(values, 60U);

    // The alarm table is /api/alarms, row for row.
    std::set<std::string> table;
    // Finds the rows by column 2 and joins columns 2 to 8 in the same order as the page's fields
    // below. A column added to or moved in one of the two strings has to be changed in the other.
    // As sets, the two need not list their rows in the same order.
    for (const auto& [oid, v] : walked) {
        if (oid.rfind(kAlarmEntry + ".2.", 0) != 0) continue;
        const std::string i = oid.substr(kAlarmEntry.size() + 3);
        table.insert(v.value + " " + walked[at(kAlarmEntry, 3, i)].value + " " + walked[at(kAlarmEntry, 4, i)].value +
                     " " + walked[at(kAlarmEntry, 5, i)].value + " " + walked[at(kAlarmEntry, 6, i)].value + " " +
                     walked[at(kAlarmEntry, 7, i)].value + " " + walked[at(kAlarmEntry, 8, i)].value);
    }
    std::set<std::string> shown;
    for (const auto& a : page["alarms"]) {
        shown.insert(a["data_id"].asString() + " " + a["key"].asString() + " " + a["seq"].asString() + " " +
                     a["level"].asString() + " " + a["signal"].asString() + " " + a["name"].asString() + " " +
                     a["text"].asString());
    }
    EXPECT_EQ(table, shown);
    EXPECT_EQ(walked[kRoot + ".1.3.1.0"].Number(), static_cast<long long>(shown.size()));

    // Each raise and each clear of the scenario arrives once, with the alarm's fields.
    ASSERT_TRUE(wait_for([&] { return api(port, "/api/alarms")["alarms"].size() == 0; }, 30));
    const Json::Value log = api(port, "/api/alarm-log");
    // A multiset keeps repeats, so a notification sent twice makes the comparison fail, which a
    // set would hide.
    std::multiset<std::string> sent;
    ASSERT_TRUE(wait_for(
        [&] {
            // Every poll goes through all traps received so far, so the result of the previous
            // poll must go first.
            sent.clear();
            for (const auto& trap : master.Traps()) {
                const auto v = by_oid(trap);
                const auto oid = v.find(kTrapOid);
                // Other notifications, such as those snmpd sends for itself, are passed over; only
                // those under powermon's own root count.
                if (oid == v.end() || oid->second.value.rfind(kRoot + ".0.", 0) != 0) continue;
                const std::string state = oid->second.value == kRoot + ".0.1" ? "raised" : "cleared";
                std::string device, key, seq, level, signal, name, text;
                for (const auto& [o, b] : v) {
                    // The varbinds carry the row's index behind the column number, and the index
                    // differs from alarm to alarm, so each column is recognised by its prefix.
                    if (o.rfind(kAlarmEntry + ".2.", 0) == 0) device = b.value;
                    if (o.rfind(kAlarmEntry + ".3.", 0) == 0) key = b.value;
                    if (o.rfind(kAlarmEntry + ".4.", 0) == 0) seq = b.value;
                    if (o.rfind(kAlarmEntry + ".5.", 0) == 0) level = b.value;
                    if (o.rfind(kAlarmEntry + ".6.", 0) == 0) signal = b.value;
                    if (o.rfind(kAlarmEntry + ".7.", 0) == 0) name = b.value;
                    if (o.rfind(kAlarmEntry + ".8.", 0) == 0) text = b.value;
                }
                sent.insert(state + " " + device + " " + key + " " + seq + " " + level + " " + signal + " " + name +
                            " " + text);
            }
            // The wait ends as soon as there are enough notifications, and the comparison below
            // then checks that they are the right ones.
            return sent.size() >= log["entries"].size();
        },
        10));
    std::multiset<std::string> logged;
    for (const auto& t : log["entries"]) {
        logged.insert(t["state"].asString() + " " + t["data_id"].asString() + " " + t["key"].asString() + " " +
                      t["seq"].asString() + " " + t["level"].asString() + " " + t["signal"].asString() + " " +
                      t["name"].asString() + " " + t["text"].asString());
    }
    EXPECT_EQ(sent, logged);
    EXPECT_GE(logged.size(), 4U);  // the low voltage and the module fault, raised and cleared
}

TEST_F(SnmpAgent, ABadSocketIsAUsageError)
{
    // The first is a socket path that is not absolute, the second a TCP address outside the local
    // machine. Each message must reach standard error, with exit code 2.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--snmp-agentx", "relative/agentx"}, "--snmp-agentx relative/agentx: must be the absolute path"},
        {{"--snmp-agentx", "tcp:192.0.2.1:705"}, "loopback"},
    };
    for (const auto& [args, message] : cases) {
        // One round is the limit, so that a powermon that took the bad socket would end by itself
        // with another exit code, not hang until the wait runs out. The process is not kept in pm,
        // so TearDown has nothing to stop.
        std::vector<std::string> all{"--simulate", "--db", s / "bad.db", "--rounds", "1"};
        all.insert(all.end(), args.begin(), args.end());
        Powermon bad(s, "bad", all);
        const apptest::Exit e = bad.Wait(30);
        EXPECT_EQ(e.code, 2) << message;
        EXPECT_NE(read_file(bad.err).find(message), std::string::npos) << read_file(bad.err);
    }
}

TEST_F(SnmpAgent, RestartedSnmpdIsFoundAgain)
{
    StartPowermon("", "60");
    master.Kill();
    const auto killed = std::chrono::steady_clock::now();
    master.Start();
    // The old snmpd is gone, so an answer here can only come through the new one, after powermon
    // has registered with it again.
    ASSERT_TRUE(wait_for([&] { return !master.Get(kRoot + ".1.1.1.0").empty(); }, 20))
        << "the walk did not answer again within 20 s\n"
        << read_file(s / "pm.log");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_LT(took, 20.0);
    EXPECT_FALSE(master.BulkWalk(kEntSensor).empty());
    const std::string log = read_file(s / "pm.log");
    EXPECT_NE(log.find("SNMP agent lost the AgentX master at " + master.Socket()), std::string::npos) << log;
    const auto connected = [&] {
        std::size_t n = 0;
        for (auto at = log.find("SNMP agent connected"); at != std::string::npos;
             at = log.find("SNMP agent connected", at + 1))
            ++n;
        return n;
    };
    // Once at the start and once after the restart. More would mean that the agent connects
    // repeatedly, fewer that the reconnection was not logged.
    EXPECT_EQ(connected(), 2U);
}

// The seconds between completed rounds, from the events.
std::vector<double> round_times(const std::string& events)
{
    // The result holds the time at which each round ended, not the gaps; callers subtract. Lines
    // are picked by their text first, so only matching ones are parsed.
    std::vector<double> out;
    std::istringstream lines(read_file(events));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("\"event\":\"sequence_end\"") == std::string::npos ||
            line.find("\"round\":true") == std::string::npos) {
            continue;
        }
        out.push_back(parse_json(line)["t"].asDouble());
    }
    return out;
}

TEST_F(SnmpAgent, SlowPollingKeepsItsPaceDuringAHundredWalks)
{
    StartPowermon("", "120");
    ASSERT_TRUE(wait_for([&] { return round_times(s / "e.jsonl").size() >= 6; }, 40));
    const auto before = round_times(s / "e.jsonl");
    // The first round is left out, as it includes the start. From index 1 to the last of n rounds
    // there are n - 2 gaps: with 6 rounds, the four from 1 to 5.
    const double quiet = (before.back() - before[1]) / static_cast<double>(before.size() - 2);
    const std::size_t from = before.size();
    std::size_t answers = 0;
    for (int k = 0; k < 100; ++k) {
        const auto w = master.Walk(".1.3.6.1.2.1.47.1.1.1");
        const auto sensors = master.Walk(".1.3.6.1.2.1.99.1.1");
        answers += w.size() + sensors.size() + master.Walk(kRoot).size();
    }
    // On average more than 1000 values in each of the 100 passes, so that the load is known to be
    // real and walks that came back empty cannot pass.
    EXPECT_GT(answers, 100U * 1000U);
    const auto during = round_times(s / "e.jsonl");
    ASSERT_GT(during.size(), from + 2);
    // Counts from the first round that ended after the quiet measurement: with from at 6 and 16
    // rounds in all, indices 6 to 15 give 9 gaps. The ASSERT above makes sure there are at least
    // two, so the divisor cannot be zero.
    const double busy = (during.back() - during[from]) / static_cast<double>(during.size() - from - 1);
    // A fifth slower is allowed, plus 0.1 s so that short rounds do not fail on jitter alone.
    EXPECT_LT(busy, quiet * 1.2 + 0.1) << "rounds every " << quiet << " s before the walks, " << busy << " s during";
}

TEST_F(SnmpAgent, SlowTimedOutValuesReadUnavailable)
{
    // The unit falls silent after its first rounds; 61 s after the last round every value is
    // refused as timed out. The children do not all time out in the same second, so the wait is
    // for the last of them, not the first.
    StartPowermon(write_scenario(s, R"({"faults": [{"fault": "silence", "from": 6, "to": 300}]})"), "120");
    ASSERT_TRUE(wait_for(
        [&] {
            const Json::Value st = api(port, "/api/status");
            // Without devices the loops would find nothing to object to and the wait would end at
            // once.
            if (st["devices"].size() == 0) return false;
            for (const auto& d : st["devices"]) {
                for (const auto& v : d["values"]) {
                    if (!v["value"].isNull()) return false;
                }
            }
            return true;
        },
        90))
        << read_file(s / "pm.log");
    std::vector<Varbind> status;
    const Json::Value page = Steady([&] { status = master.BulkWalk(kEntSensor + ".5"); });
    std::size_t refused = 0;
    for (const auto& d : page["devices"]) {
        for (const auto& v : d["values"]) refused += v["value"].isNull() ? 1 : 0;
    }
    EXPECT_GT(refused, 60U);
    std::size_t unavailable = 0;
    for (const auto& v : status) unavailable += v.Number() == 2 ? 1 : 0;
    EXPECT_EQ(unavailable, refused);
    // Together with the line above: every null on the page is an unavailable sensor (status 2),
    // and there is no sensor row with another status.
    EXPECT_EQ(unavailable, status.size());
    // The line's health is the page's.
    const Json::Value& link = page["link"];
    // The communication alarm wins over the link's state: 3 with the alarm, otherwise 1 if up and
    // 2 if down. After a minute of silence it may not be 1.
    const int state = link["comm_alarm"].asBool() ? 3 : link["up"].asBool() ? 1 : 2;
    EXPECT_NE(state, 1);
    EXPECT_EQ(master.Get(kRoot + ".1.2.1.0").at(0).Number(), state);
}

}  // namespace
