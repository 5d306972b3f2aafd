// powermon against a real broker (mosquitto, started here on a loopback port), read back by an
// independent subscriber: availability and the will, retained values, every alarm transition
// exactly as in the alarm log, nothing lost while the broker is away or powermon is killed,
// TLS, passwords, and control requests from the command topic.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"

namespace {

using apptest::read_file;
using apptest::Scratch;
using apptest::Sim;
using apptest::write_file;
using mqtttest::Broker;
using mqtttest::Message;
using mqtttest::Subscriber;
using mqtttest::wait_for;

using Powermon = apptest::PowermonRun<60>;

// This is the "topic_prefix" and "site" that site_file() writes, joined by a slash. Change one
// without the other and On() finds no message under any of the topics built from it.
const std::string kBase = "fleet/s1";

// The site of the example with "mqtt" added; `mqtt_extra` are more keys of that object.
std::string site_file(const Scratch& s, int port, const std::string& mqtt_extra = "", const char* name = "site.json")
{
    // Two powermon runs that need different settings in one scratch directory must pass different
    // names, or the second file replaces the first.
    const std::string path = s / name;
    // `mqtt_extra` is pasted straight after the last number of the "mqtt" object, so it has to
    // begin with a comma and hold complete keys, as `, "commands": true` does. The one-second
    // health and reconnect settings keep the waits in the tests short.
    write_file(path, R"({"data_id": 1000,
        "acSetting": [{"data_id": 1001}], "dcSetting": [{"data_id": 1002}], "rcSetting": {"data_id": 1000},
        "mqtt": {"host": "127.0.0.1", "port": )" +
                         std::to_string(port) + R"(, "topic_prefix": "fleet", "site": "s1", "health_seconds": 1,
                 "reconnect_max_seconds": 1)" +
                         mqtt_extra + "}}");
    return path;
}

// One shape for both sides of the comparison: alarm_log() fills it from the database and
// received_alarms() from the messages, so expect_same_as_log() can compare them field by field.
struct LoggedAlarm {
    // The row id in alarm_log, which the message carries as "event_id".
    long long id;
    double t;
    std::string line;  // data_id key seq state text
};

// Reads the database while powermon may still be writing it. Any failure gives an empty or shorter
// list instead of an error, so wait_for() can poll this from before the file exists until enough
// rows are there.
std::vector<LoggedAlarm> alarm_log(const std::string& db)
{
    std::vector<LoggedAlarm> out;
    sqlite3* h = nullptr;
    // Read-only without the create flag: a file that is not there yet makes the open fail, and the
    // test does not leave an empty database in powermon's way.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT id, t, data_id, rule, seq, state, text FROM alarm_log ORDER BY id", -1, &s,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::ostringstream line;
                // The fields and the single spaces between them must match the line built in
                // received_alarms(), where the "rule" column is called "key". A change on one side
                // alone makes each comparison fail.
                line << sqlite3_column_int64(s, 2) << " " << sqlite3_column_text(s, 3) << " "
                     << sqlite3_column_int64(s, 4) << " " << sqlite3_column_text(s, 5) << " "
                     << sqlite3_column_text(s, 6);
                out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_double(s, 1), line.str()});
            }
        }
        // If the prepare failed, `s` is still null, which sqlite3_finalize() accepts. The
        // statement has to go before the handle is closed.
        sqlite3_finalize(s);
    }
    // sqlite3_open_v2() usually hands back a handle even when it fails, so the close stands
    // outside the success branch.
    sqlite3_close(h);
    return out;
}

// Gives -1 when the database or the table cannot be read, so a wait for 0 means an outbox that was
// read and found empty, not one that is missing.
long long outbox_rows(const std::string& db)
{
    sqlite3* h = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM mqtt_outbox", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            n = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return n;
}

// The alarm messages received, once each (QoS 1 may deliver one twice after a reconnect), in
// the order they first came; `order_ok` says whether their event ids only grew.
std::vector<LoggedAlarm> received_alarms(Subscriber& sub, bool* order_ok = nullptr)
{
    std::vector<LoggedAlarm> out;
    std::map<long long, bool> seen;
    bool ok = true;
    for (const auto& m : sub.On(kBase + "/alarm")) {
        const Json::Value a = mqtttest::parse_json(m.payload);
        const long long id = a["event_id"].asInt64();
        // operator[] adds an unseen id as false, so the first copy passes and later ones are
        // skipped. The skip comes before the order check: ids 1, 2, 1, 3 still count as in order,
        // while 1, 3, 2 do not.
        if (seen[id]) continue;
        seen[id] = true;
        if (!out.empty() && id < out.back().id) ok = false;
        std::ostringstream line;
        line << a["data_id"].asUInt() << " " << a["key"].asString() << " " << a["seq"].asUInt() << " "
             << a["state"].asString() << " " << a["text"].asString();
        out.push_back({id, a["ts"].asDouble(), line.str()});
    }
    if (order_ok != nullptr) *order_ok = ok;
    return out;
}

void expect_same_as_log(const std::vector<LoggedAlarm>& got, const std::vector<LoggedAlarm>& log)
{
    // The loop indexes `got` by the length of `log`, so unequal sizes must end the function here.
    // The assertion returns from this helper only; the calling test goes on with its next check.
    ASSERT_EQ(got.size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(got[i].id, log[i].id);
        EXPECT_EQ(got[i].line, log[i].line);
        // The transition's own time, not when it was sent.
        EXPECT_NEAR(got[i].t, log[i].t, 0.001) << log[i].line;
    }
}

long long count_of(const std::string& text, const std::string& what)
{
    long long n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// --- A scripted scenario with the broker up ------------------------------------------------------

TEST(MqttBroker, AvailabilityValuesHealthAndEveryTransitionAsInTheLog)
{
    Scratch s;
    Broker broker(s);
    Subscriber sub(broker.Port(), "fleet/#");
    // Five events give five transitions: AC voltage raised, fuse 3 raised, rectifier fault raised,
    // AC voltage cleared, fault cleared. Fuse 3 is not cleared, so at the end DC_3 is the one
    // active alarm and the AC panel's active list is empty; the late subscriber below checks both.
    write_file(s / "scenario.json", R"({"events": [
        {"at": 1, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"},
        {"at": 1, "set": "fuse", "panel": 0, "fuse": 3},
        {"at": 3, "set": "rc_fault", "module": 1},
        {"at": 7, "clear": "ac_voltage", "panel": 0, "input": 0, "phase": "a"},
        {"at": 11, "clear": "rc_fault", "module": 1}]})");
    // Each state holds longer than two rounds, so no round can miss it.
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    Powermon p(s, "pm", {"--config", site_file(s, broker.Port()), "--port", sim.Port(), "--db", s / "h.db",
                         "--events", s / "e.jsonl"});
    // Until the five transitions are logged and a few health reports are out; then a clean stop.
    const bool all_logged = wait_for([&] { return alarm_log(s / "h.db").size() >= 5; }, 40);
    wait_for([&] { return sub.On(kBase + "/link").size() >= 3; }, 10);
    // A SIGTERM lets powermon publish its own "offline" with the reason "stopped". After a SIGKILL
    // the broker would publish the will instead, with another reason.
    p.child->Signal(SIGTERM);
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    // On a timeout the failure text carries the alarm, finished round, log and stall events, each
    // cut to 200 characters and 6000 in all, followed by the start of powermon's error output.
    if (!all_logged) {
        std::istringstream lines(read_file(s / "e.jsonl"));
        std::string line, seen;
        while (std::getline(lines, line)) {
            if (line.find("\"alarm\"") != std::string::npos || line.find("\"round\":true") != std::string::npos ||
                line.find("\"log\"") != std::string::npos || line.find("\"stall\"") != std::string::npos) {
                seen += line.substr(0, 200) + "\n";
            }
        }
        FAIL() << seen.substr(0, 6000) << read_file(p.err).substr(0, 3000);
    }

    // Online first, offline (stopped) last. The broker acknowledged "offline" before powermon
    // ended; the subscriber may get it a moment later.
    wait_for([&] { return sub.On(kBase + "/status").size() >= 2; }, 5);
    const auto status = sub.On(kBase + "/status");
    ASSERT_GE(status.size(), 2U);
    EXPECT_EQ(mqtttest::parse_json(status.front().payload)["state"].asString(), "online");
    const Json::Value last = mqtttest::parse_json(status.back().payload);
    EXPECT_EQ(last["state"].asString(), "offline");
    EXPECT_EQ(last["reason"].asString(), "stopped");

    // Every transition, in order, exactly as in the alarm log, and none left in the outbox.
    const auto log = alarm_log(s / "h.db");
    ASSERT_GE(log.size(), 5U);
    EXPECT_EQ(log[0].line, "1001 AC_0 1 raised 交流屏1输入线/相电压AB/A");
    bool in_order = false;
    expect_same_as_log(received_alarms(sub, &in_order), log);
    EXPECT_TRUE(in_order);
    // received_alarms() drops repeats, so the raw message count is compared as well. It can be
    // exact here because the broker stays up and no reconnect gives QoS 1 a reason to send again.
    EXPECT_EQ(sub.On(kBase + "/alarm").size(), log.size()) << "no transition sent twice";
    EXPECT_EQ(outbox_rows(s / "h.db"), 0);

    // Values of every child after each round, numbers as numbers, with the wall-clock time.
    for (const char* id : {"1001", "1002", "1000"}) {
        const auto values = sub.On(kBase + "/values/" + id);
        ASSERT_FALSE(values.empty()) << id;
        const Json::Value v = mqtttest::parse_json(values.back().payload);
        // Seconds since the Unix epoch are above this bound; a clock that counts from the start of
        // the process or of the machine would be far below it.
        EXPECT_GT(v["ts"].asDouble(), 1.7e9);
        EXPECT_EQ(v["after"].asString(), "round");
        for (const auto& n : v["values"].getMemberNames()) EXPECT_TRUE(v["values"][n].isNumeric()) << id << " " << n;
    }
    const Json::Value rc = mqtttest::parse_json(sub.On(kBase + "/values/1000").back().payload);
    EXPECT_EQ(rc["type"].asString(), "kavex-rc");
    EXPECT_NEAR(rc["values"]["voltage"].asDouble(), 53.5, 3);
    EXPECT_TRUE(rc["values"].isMember("rect_2_current"));
    EXPECT_TRUE(rc["values"].isMember("solar_1_fault"));
    EXPECT_NEAR(mqtttest::parse_json(sub.On(kBase + "/values/1002").back().payload)["values"]["v"].asDouble(), 53.5, 3);

    // The link's health, once a second here.
    const auto link = sub.On(kBase + "/link");
    ASSERT_GE(link.size(), 3U);
    const Json::Value h = mqtttest::parse_json(link.back().payload);
    EXPECT_GT(h["replies"].asInt(), 10);
    EXPECT_TRUE(h["unit_answers"].asBool());
    // A missing key reads as null, and asBool() turns null into false, so the next check alone
    // would also pass with no "comm_alarm" in the report.
    EXPECT_TRUE(h.isMember("comm_alarm"));
    EXPECT_FALSE(h["comm_alarm"].asBool());

    // A consumer that connects late finds the newest values, the active alarms and the state.
    Subscriber late(broker.Port(), "fleet/#", "late", false);
    // The broker keeps one retained message per topic and powermon has already ended, so a late
    // subscriber gets exactly one, the last that was published.
    ASSERT_TRUE(wait_for([&] { return late.On(kBase + "/values/1001").size() == 1; }, 5));
    EXPECT_TRUE(late.On(kBase + "/values/1001")[0].retained);
    const auto active = late.On(kBase + "/active/1002");
    ASSERT_EQ(active.size(), 1U);
    const Json::Value dc_active = mqtttest::parse_json(active[0].payload)["active"];
    ASSERT_EQ(dc_active.size(), 1U);
    EXPECT_EQ(dc_active[0]["key"].asString(), "DC_3");
    // A device with no active alarm still has its retained message, holding an empty list. A
    // consumer can so tell "no alarms" from "nothing known".
    ASSERT_EQ(late.On(kBase + "/active/1001").size(), 1U);
    EXPECT_EQ(mqtttest::parse_json(late.On(kBase + "/active/1001")[0].payload)["active"].size(), 0U);
    EXPECT_EQ(mqtttest::parse_json(late.On(kBase + "/status")[0].payload)["state"].asString(), "offline");
    EXPECT_TRUE(late.On(kBase + "/alarm").empty()) << "transitions are not retained";
}

// --- The broker away mid-scenario ------------------------------------------------------------

TEST(MqttBroker, BrokerKilledAndRestartedLosesNoTransition)
{
    Scratch s;
    Broker broker(s);
    // Only the alarm topic is subscribed. The session is a persistent one, so the broker started
    // again still knows the subscription and what it had not yet handed over.
    auto sub = std::make_unique<Subscriber>(broker.Port(), kBase + "/alarm");
    // Ten fuses blow and come back while the broker is away: twenty transitions queue up. The
    // events are further apart than two rounds, so each shows in a round of its own.
    std::string events = R"({"at": 1, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"})";
    // Each of the ten fuses adds a set at 5 and a clear at 10. That makes 20 transitions, and with
    // the AC voltage alarm at 1 the log comes to 21.
    for (int f = 0; f < 10; ++f) {
        events += R"(, {"at": 5, "set": "fuse", "panel": 0, "fuse": )" + std::to_string(f) + "}";
        events += R"(, {"at": 10, "clear": "fuse", "panel": 0, "fuse": )" + std::to_string(f) + "}";
    }
    write_file(s / "scenario.json", R"({"events": [)" + events + "]}");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    Powermon p(s, "pm", {"--config", site_file(s, broker.Port()), "--port", sim.Port(), "--seconds", "17", "--db",
                         s / "h.db"});
    // The first alarm must have arrived before the broker is killed. It proves that the connection
    // was up, which the count of one "lost" line further down depends on.
    ASSERT_TRUE(wait_for([&] { return !sub->On(kBase + "/alarm").empty(); }, 10)) << read_file(p.err);
    broker.Kill();
    // The transitions happen and wait in the outbox.
    ASSERT_TRUE(wait_for([&] { return outbox_rows(s / "h.db") >= 20; }, 14)) << outbox_rows(s / "h.db");
    broker.Start();
    // powermon's run of 17 seconds goes on past the last event at 10, which leaves it time to
    // reconnect and empty the outbox before it exits.
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);

    bool in_order = false;
    const auto got = received_alarms(*sub, &in_order);
    expect_same_as_log(got, alarm_log(s / "h.db"));
    EXPECT_TRUE(in_order);
    EXPECT_GE(got.size(), 21U);
    EXPECT_EQ(outbox_rows(s / "h.db"), 0);
    // One line per change of the connection's state, not one per attempt.
    const std::string err = read_file(p.err);
    // One outage should show as one "lost" line, one "unreachable" line however many attempts
    // fail, and two "connected to" lines: the first connection and the one after the restart.
    EXPECT_EQ(count_of(err, "mqtt: connection to 127.0.0.1:" + std::to_string(broker.Port()) + " lost"), 1) << err;
    EXPECT_EQ(count_of(err, "unreachable"), 1) << err;
    EXPECT_EQ(count_of(err, "mqtt: connected to"), 2) << err;
}

// Something that takes the connection and closes it before the broker's answer: the log line
// gives that as its reason rather than an empty one.
TEST(MqttBroker, ALineThatClosesAtOnceIsSaidWithItsReason)
{
    Scratch s;
    // Close-on-exec keeps the powermon process started below from inheriting the listening socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed struct, so the kernel picks a free one at bind() and
    // getsockname() then reads it back into `a` for the site file.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // accept() is called only once poll() reports a connection. The 100 ms timeout lets
            // the loop look at `stop` again; a plain blocking accept() could keep join() waiting
            // forever after powermon has gone.
            if (::poll(&p, 1, 100) > 0) ::close(::accept(fd, nullptr, nullptr));
        }
    });
    Powermon p(s, "pm",
               {"--config", site_file(s, ntohs(a.sin_port)), "--simulate", "--seconds", "3", "--db", s / "h.db"});
    // The exit code is stored and checked after the join. A fatal assertion here would return with
    // the thread still joinable, and destroying such a std::thread ends the whole test program.
    const int code = p.Wait().code;
    stop = true;
    closer.join();
    ::close(fd);
    EXPECT_EQ(code, 0);
    const std::string err = read_file(p.err);
    EXPECT_NE(err.find("unreachable: the connection was closed before the broker answered; trying again"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("unreachable: ;"), std::string::npos) << err;
}

// --- powermon killed with transitions queued -----------------------------------------------------

TEST(MqttBroker, PowermonKilledWithQueuedTransitionsDeliversThemAfterRestartAndItsWillSaysOffline)
{
    Scratch s;
    // The port is chosen before any broker exists because the site file must name it. The broker
    // started later is given this same number.
    const int port = mqtttest::free_port();
    write_file(s / "scenario.json", R"({"events": [
        {"at": 1, "set": "ac_voltage", "panel": 0, "input": 0, "phase": "a", "state": "low"},
        {"at": 1, "set": "fuse", "panel": 0, "fuse": 3},
        {"at": 3, "set": "dc_voltage", "panel": 0, "state": "low"},
        {"at": 3, "clear": "fuse", "panel": 0, "fuse": 3}]})");
    const std::string site = site_file(s, port);
    {
        // No broker yet: the transitions wait in the outbox when powermon is killed.
        Sim sim(s, "sim1", {"--scenario", s / "scenario.json"});
        Powermon p(s, "pm1", {"--config", site, "--port", sim.Port(), "--db", s / "h.db"});
        // Four rows are the AC voltage raised, fuse 3 raised, the DC voltage raised and fuse 3
        // cleared. Two alarms, AC and DC voltage, are thus still active when powermon is killed.
        ASSERT_TRUE(wait_for([&] { return outbox_rows(s / "h.db") >= 4; }, 15)) << read_file(p.err);
        p.child->Signal(SIGKILL);
        p.Wait(10);
    }
    const auto before = alarm_log(s / "h.db");
    // With no broker there was nothing to deliver to, so each logged transition must still have
    // its row in the outbox.
    ASSERT_EQ(outbox_rows(s / "h.db"), static_cast<long long>(before.size()));

    Broker broker(s, "", port);
    Subscriber sub(port, "fleet/#");
    // This unit runs without a scenario, so it does not report the two voltage alarms that were
    // active at the kill.
    Sim sim(s, "sim2", {});
    // It opens the same h.db as the first run, since the queued transitions and the event ids live
    // there. A new database would leave nothing to deliver.
    Powermon p(s, "pm2", {"--config", site, "--port", sim.Port(), "--db", s / "h.db"});
    // The queued ones first, then the clearing of what the new unit no longer reports.
    ASSERT_TRUE(wait_for([&] { return received_alarms(sub).size() >= before.size() + 2; }, 15)) << read_file(p.err);
    // The outbox has to be empty before the second SIGKILL, or the messages received could fall
    // short of the log they are compared with below.
    ASSERT_TRUE(wait_for([&] { return outbox_rows(s / "h.db") == 0; }, 5));
    p.child->Signal(SIGKILL);
    p.Wait(10);
    // The broker says offline for it: its will.
    ASSERT_TRUE(wait_for([&] { return mqtttest::parse_json(sub.On(kBase + "/status").back().payload)["state"] == "offline"; }, 10));
    // A killed process sends no MQTT disconnect, so the broker publishes the will. Its reason
    // differs from the "stopped" of a clean end, which shows who sent the message.
    EXPECT_EQ(mqtttest::parse_json(sub.On(kBase + "/status").back().payload)["reason"].asString(), "connection lost");

    bool in_order = false;
    const auto got = received_alarms(sub, &in_order);
    expect_same_as_log(got, alarm_log(s / "h.db"));
    EXPECT_TRUE(in_order);
    // The queued transitions keep the times they had in the first run, though they were sent by
    // the second.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(got[i].t, before[i].t, 0.001);
    EXPECT_NE(read_file(p.err).find("alarm transitions wait in the outbox"), std::string::npos);
}

// --- TLS and passwords -------------------------------------------------------------------------

// A CA, and a certificate it signed for 127.0.0.1 and localhost, made with openssl here.
void make_certificates(const Scratch& s)
{
    const std::string d = s / "";
    write_file(s / "san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // -nodes leaves the keys without a passphrase; otherwise openssl would ask for one when making
    // them and mosquitto when loading its own.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps depend on each other in this order: the CA, then the server's key and signing
    // request, then the certificate the CA signs from it. other.crt is a second CA that signed
    // nothing here, for the run that must fail verification.
    const std::string cmd =
        "cd " + d + " && openssl req -x509" + key + " -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt" +
        " && openssl req" + key + " -subj /CN=127.0.0.1 -keyout server.key -out server.csr" +
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf" +
        " -out server.crt && openssl req -x509" + key + " -days 2 -subj /CN=other-ca -keyout other.key -out other.crt";
    // The parentheses send the output of the whole chain to one log, and && makes the exit status
    // that of the first step that fails.
    ASSERT_EQ(std::system(("(" + cmd + ") >" + d + "openssl.log 2>&1").c_str()), 0) << read_file(s / "openssl.log");
}

TEST(MqttBroker, TlsWithTheTestCaAndPasswordsFromAFile)
{
    Scratch s;
    make_certificates(s);
    // A fatal assertion inside make_certificates() returns from that function only, so the test
    // has to stop itself here.
    if (HasFatalFailure()) return;
    // mosquitto_passwd without -c updates an existing file, so an empty one is made first.
    write_file(s / "pw.txt", "");
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + s / "pw.txt" + " site1 'right horse'").c_str()), 0);
    // Start() adds "allow_anonymous true" unless it finds that word in these lines, so naming it
    // here is what makes the password compulsory. The last line break is needed because Start()
    // appends its own lines directly after.
    Broker broker(s, "cafile " + s / "ca.crt" + "\ncertfile " + s / "server.crt" + "\nkeyfile " + s / "server.key" +
                         "\npassword_file " + s / "pw.txt" + "\nallow_anonymous false\n");
    // The file ends in a line break that is not part of the password given to mosquitto_passwd, so
    // the good run also shows that powermon leaves it out.
    write_file(s / "good.pw", "right horse\n");
    write_file(s / "bad.pw", "wrong horse\n");
    // Runs powermon for three seconds against the one broker and returns its error output. Each
    // name gets its own site file, database and simulator, so no run inherits another's outbox. An
    // exit code of 0 is expected even when the broker turns powermon away: a failed MQTT
    // connection does not fail the run.
    const auto run = [&](const std::string& name, const std::string& ca, const std::string& pw) {
        const std::string site =
            site_file(s, broker.Port(),
                      R"(, "tls": {"ca_file": ")" + ca + R"("}, "username": "site1", "password_file": ")" + pw + "\"",
                      (name + ".json").c_str());
        Sim sim(s, "sim-" + name, {});
        Powermon p(s, name, {"--config", site, "--port", sim.Port(), "--seconds", "3", "--db", s / (name + ".db")});
        EXPECT_EQ(p.Wait().code, 0) << read_file(p.err);
        return read_file(p.err);
    };
    const std::string good = run("good", s / "ca.crt", s / "good.pw");
    EXPECT_NE(good.find("mqtt: connected to"), std::string::npos) << good;
    EXPECT_EQ(good.find("right horse"), std::string::npos) << "the password is never logged";

    const std::string bad = run("bad", s / "ca.crt", s / "bad.pw");
    EXPECT_EQ(bad.find("mqtt: connected to"), std::string::npos) << bad;
    EXPECT_EQ(count_of(bad, "refused the connection"), 1) << bad;
    EXPECT_NE(bad.find("not authorised"), std::string::npos) << bad;
    EXPECT_EQ(bad.find("wrong horse"), std::string::npos);

    // The password is right this time, but other.crt did not sign the server's certificate, so the
    // TLS handshake fails before any password is sent.
    const std::string foreign = run("foreign", s / "other.crt", s / "good.pw");
    EXPECT_EQ(foreign.find("mqtt: connected to"), std::string::npos) << foreign;
    EXPECT_NE(foreign.find("certificate verify failed"), std::string::npos) << foreign;
}

// --- Control requests ------------------------------------------------------------------------

TEST(MqttBroker, ControlRequestsRunBetweenRoundsAndMalformedOnesChangeNothing)
{
    Scratch s;
    Broker broker(s);
    Subscriber sub(broker.Port(), "fleet/#");
    // Control type 0x20 (code 106) is refused by the unit with 128; the others get 0.
    write_file(s / "scenario.json",
               R"({"control_rtn": 0, "events": [{"at": 0, "set": "control_rtn", "value": 128, "control": 32}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    Powermon p(s, "pm", {"--config", site_file(s, broker.Port(), R"(, "commands": true)"), "--port", sim.Port(),
                         "--seconds", "14", "--db", s / "h.db", "--events", s / "e.jsonl"});
    // The first values show that powermon is connected and has finished a round. Requests
    // published before it listens could be lost.
    ASSERT_TRUE(wait_for([&] { return !sub.On(kBase + "/values/1001").empty(); }, 10)) << read_file(p.err);
    const std::string topic = kBase + "/command";
    // Ten requests, ten answers. The first a1, a2 and 7 get results; the second a1, b1 (code as
    // text), b2 (byte above 255) and b3 (unknown key) are refused by id; the broken JSON, the
    // object without an id and the array are refused with no id to name.
    const std::vector<std::string> requests = {
        R"({"id": "a1", "code": 100})",
        R"({"id": "a2", "code": 106, "byte": 5})",
        R"({"id": 7, "code": 101})",
        "not json",
        R"({"code": 100})",
        R"({"id": "b1", "code": "100"})",
        R"({"id": "b2", "code": 106, "byte": 300})",
        R"({"id": "b3", "code": 100, "extra": 1})",
        R"({"id": "a1", "code": 104})",
        R"([1, 2])",
    };
    for (const auto& r : requests) sub.Publish(topic, r);
    ASSERT_TRUE(wait_for([&] { return sub.On(kBase + "/command/result").size() >= requests.size(); }, 15))
        << read_file(p.err);
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);

    // Results and refusals by id; refusals come at once, results after the request has run.
    std::map<std::string, Json::Value> by_id, refused;
    std::vector<std::string> errors_without_id;
    for (const auto& m : sub.On(kBase + "/command/result")) {
        const Json::Value r = mqtttest::parse_json(m.payload);
        EXPECT_GT(r["ts"].asDouble(), 1.7e9);
        // A missing id and an explicit null both read as null here. Such answers cannot be put in
        // the maps, so they are only counted.
        if (r["id"].isNull()) {
            errors_without_id.push_back(r["error"].asString());
            continue;
        }
        // The id comes back in the type it was sent in, so the number 7 is stored under "7".
        // Results and refusals go into separate maps because a1 gets one of each.
        const std::string id = r["id"].isString() ? r["id"].asString() : std::to_string(r["id"].asInt());
        (r.isMember("error") ? refused : by_id)[id] = r;
    }
    EXPECT_EQ(by_id["a1"]["result"].asInt(), 0);
    EXPECT_TRUE(by_id["a1"]["sent"].asBool());
    EXPECT_EQ(by_id["a1"]["code"].asInt(), 100) << "the second a1 (code 104) is refused, not run";
    EXPECT_NE(refused["a1"]["error"].asString().find("taken already"), std::string::npos);
    EXPECT_EQ(by_id["a2"]["result"].asInt(), 128);
    EXPECT_EQ(by_id["a2"]["byte"].asInt(), 5);
    // Request 7 is well formed, so it gets a result rather than an error, but one that says
    // nothing was sent: "sent" false and -1 instead of an answer from the unit.
    EXPECT_FALSE(by_id["7"]["sent"].asBool()) << "101 is not a control code";
    EXPECT_EQ(by_id["7"]["result"].asInt(), -1);
    for (const char* id : {"b1", "b2", "b3"}) {
        // count() is used because operator[] would add the id to the map it looks in.
        EXPECT_TRUE(refused.count(id)) << id;
        EXPECT_FALSE(by_id.count(id)) << id;
    }
    EXPECT_EQ(errors_without_id.size(), 3U);

    // Only the two good requests reached the line.
    const std::string ev = read_file(s / "e.jsonl");
    // These are a1 and a2. The unit's refusal of a2 with 128 is itself an answer from the line, so
    // a2 counts here too.
    EXPECT_EQ(count_of(ev, R"("group":67,"type":69)"), 2) << "control commands on the line";
}

// A request retained at the broker reaches a subscriber that is already there without the
// retain flag: it is refused all the same, and a plain one still runs.
TEST(MqttBroker, ARetainedRequestIsRefusedWhenItComesWhilePowermonListens)
{
    Scratch s;
    Broker broker(s);
    Subscriber sub(broker.Port(), "fleet/#");
    Sim sim(s, "sim", {});
    Powermon p(s, "pm",
               {"--config", site_file(s, broker.Port(), R"(, "commands": true)"), "--port", sim.Port(), "--seconds",
                "8", "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(wait_for([&] { return !sub.On(kBase + "/values/1001").empty(); }, 10)) << read_file(p.err);
    sub.Publish(kBase + "/command", R"({"id": "kept", "code": 100})", true);
    sub.Publish(kBase + "/command", R"({"id": "plain", "code": 100})");
    ASSERT_TRUE(wait_for([&] { return sub.On(kBase + "/command/result").size() >= 2; }, 10)) << read_file(p.err);
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    sub.Publish(kBase + "/command", "", true);  // the broker keeps nothing more
    // A list per id, so that a request answered twice shows up as a size of 2 instead of
    // overwriting the first answer.
    std::map<std::string, std::vector<Json::Value>> by_id;
    for (const auto& m : sub.On(kBase + "/command/result")) {
        const Json::Value r = mqtttest::parse_json(m.payload);
        by_id[r["id"].asString()].push_back(r);
    }
    ASSERT_EQ(by_id["kept"].size(), 1U);
    EXPECT_NE(by_id["kept"][0]["error"].asString().find("retained request is not run"), std::string::npos);
    ASSERT_EQ(by_id["plain"].size(), 1U);
    EXPECT_EQ(by_id["plain"][0]["result"].asInt(), 0) << by_id["plain"][0];
    EXPECT_EQ(count_of(read_file(s / "e.jsonl"), R"("group":67,"type":69)"), 1) << "only the plain one ran";
}

// The site file here has no "commands" key, and a well-formed request must then bring neither an
// answer nor a command on the line.
TEST(MqttBroker, ControlRequestsAreIgnoredUnlessTheSiteEnablesThem)
{
    Scratch s;
    Broker broker(s);
    Subscriber sub(broker.Port(), "fleet/#");
    Sim sim(s, "sim", {});
    Powermon p(s, "pm", {"--config", site_file(s, broker.Port()), "--port", sim.Port(), "--seconds", "5", "--db",
                         s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(wait_for([&] { return !sub.On(kBase + "/values/1001").empty(); }, 10)) << read_file(p.err);
    sub.Publish(kBase + "/command", R"({"id": "x", "code": 100})");
    // The absence of an answer means something only once powermon has ended, so both checks come
    // after its run is over.
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    EXPECT_TRUE(sub.On(kBase + "/command/result").empty());
    EXPECT_EQ(count_of(read_file(s / "e.jsonl"), R"("group":67,"type":69)"), 0);
}

}  // namespace

// --- What the values mean: units and labels, and Home Assistant's discovery ----------------------

TEST(MqttBroker, HomeAssistantDiscoveryOneConfigPerValueAndRemovedWhenAModuleGoesAway)
{
    Scratch s;
    Broker broker(s);
    Subscriber live(broker.Port(), "#", "live", false);
    // The third rectifier goes away after a few rounds.
    write_file(s / "scenario.json", R"({"events": [{"at": 6, "set": "rectifiers", "value": 2}]})");
    Sim sim(s, "sim", {"--scenario", s / "scenario.json"});
    Powermon p(s, "pm",
               {"--config", site_file(s, broker.Port(), R"(, "discovery": "homeassistant")"), "--port", sim.Port(),
                "--db", s / "h.db"});
    const std::string prefix = "homeassistant/sensor/powermon_s1/";
    // Indexes in value names start at 0, so rect_2 is the third rectifier, the one the scenario
    // takes away.
    const std::string gone = prefix + "1000_rect_2_current/config";
    ASSERT_TRUE(wait_for([&] { return !live.On(gone).empty(); }, 20)) << read_file(p.err);
    EXPECT_FALSE(live.On(gone).front().payload.empty());
    // An empty payload is how a retained config is withdrawn. back() is valid because the
    // assertion above saw at least one message and the list only grows. The outcome is asserted
    // after powermon has been stopped.
    const bool removed = wait_for([&] { return live.On(gone).back().payload.empty(); }, 40);

    // The units and labels of each device, retained beside its values.
    ASSERT_FALSE(live.On(kBase + "/meta/1002").empty());
    const Json::Value meta = mqtttest::parse_json(live.On(kBase + "/meta/1002").back().payload);
    EXPECT_EQ(meta["label"].asString(), "DC panel 1002");
    EXPECT_EQ(meta["values"]["v"]["unit"].asString(), "V");
    EXPECT_EQ(meta["values"]["v"]["label"].asString(), "voltage");
    const Json::Value ac = mqtttest::parse_json(live.On(kBase + "/meta/1001").back().payload);
    EXPECT_EQ(ac["values"]["channel_0_f"]["unit"].asString(), "Hz");
    EXPECT_EQ(ac["values"]["channel_0_f"]["label"].asString(), "input 1 frequency");
    p.child->Signal(SIGTERM);
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    ASSERT_TRUE(removed) << "the config of the rectifier that went away was not emptied";
    const Json::Value rc = mqtttest::parse_json(live.On(kBase + "/meta/1000").back().payload);
    EXPECT_FALSE(rc["values"].isMember("rect_2_current"));
    // Labels count from 1 while names count from 0: rect_1 is "rectifier 2", just as channel_0
    // above is "input 1".
    EXPECT_EQ(rc["values"]["rect_1_current"]["label"].asString(), "rectifier 2 current");

    // What a Home Assistant that connects now finds: every config checked as it reads them.
    Subscriber late(broker.Port(), "#", "late", false);
    wait_for([&] { return !late.On(kBase + "/status").empty(); }, 5);
    // Nothing marks the end of the retained messages, so after the status has come a short pause
    // lets the rest arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Json::Value all(Json::arrayValue);
    for (const auto& m : late.Messages()) {
        Json::Value one;
        one["topic"] = m.topic;
        one["payload"] = m.payload;
        all.append(one);
        // An empty retained message makes the broker drop what it held for that topic, so a new
        // subscriber should see no topic of the third rectifier at all.
        EXPECT_EQ(m.topic.find("rect_2_"), std::string::npos) << "a removed value is still retained: " << m.topic;
    }
    // Topics and payloads go to the Python check as one JSON array, each payload still as text, so
    // the script parses it itself as a consumer would.
    write_file(s / "retained.json", Json::writeString(Json::StreamWriterBuilder(), all));
    const std::string check = "python3 " + std::string(POWERMON_TEST_DIR) + "/check_ha_discovery.py " +
        (s / "retained.json") + " " + kBase + " homeassistant >" + (s / "check.out") + " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(s / "check.out");
    const std::string report = read_file(s / "check.out");
    // 1 AC panel of 3 inputs (6 + 12 values), 1 DC panel (2), 2 rectifiers and 2 solar modules
    // (2 + 4 x 12): 70 configs.
    EXPECT_NE(report.find("70 configs checked, 0 faults"), std::string::npos) << report;
}

TEST(MqttBroker, HomeAssistantConfigsAnEarlierRunLeftForValuesGoneSinceAreRemoved)
{
    Scratch s;
    Broker broker(s);
    const std::string site = site_file(s, broker.Port(), R"(, "discovery": "homeassistant")");
    const std::string prefix = "homeassistant/sensor/powermon_s1/";
    const std::string third = prefix + "1000_rect_2_current/config";
    // The second rectifier is present in both runs. Its config is watched to show that the cleanup
    // does not touch values that still exist.
    const std::string second = prefix + "1000_rect_1_current/config";
    {
        // Three rectifiers: their configs are retained at the broker.
        Subscriber first(broker.Port(), "homeassistant/#", "first", false);
        Sim sim(s, "sim1", {});
        Powermon p(s, "pm1", {"--config", site, "--port", sim.Port(), "--db", s / "h.db"});
        // The config must be at the broker before the first run ends; the second run would
        // otherwise have nothing to remove.
        ASSERT_TRUE(wait_for([&] { return !first.On(third).empty(); }, 20)) << read_file(p.err);
        p.child->Signal(SIGTERM);
        ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    }
    // The third one is taken out while powermon is stopped.
    write_file(s / "two.json", R"({"ac_panels": [{"inputs": 3}], "dc_panels": [{"fuses": 10}], "rectifiers": 2,
                                  "solar_modules": 2})");
    Subscriber live(broker.Port(), "homeassistant/#", "live", false);
    // A new subscriber that gets this config proves that it outlived the first run. It also puts
    // one message in the list, which back() below needs.
    ASSERT_TRUE(wait_for([&] { return !live.On(third).empty(); }, 5)) << "the first run's config is not retained";
    Sim sim(s, "sim2", {"--site", s / "two.json"});
    // The database is a new one, h2.db, so what the first run left can be learned only from the
    // retained configs at the broker.
    Powermon p(s, "pm2", {"--config", site, "--port", sim.Port(), "--db", s / "h2.db"});
    // Kept in a variable so that powermon is stopped cleanly and its exit code checked before the
    // result is judged.
    const bool removed = wait_for([&] { return live.On(third).back().payload.empty(); }, 30);
    p.child->Signal(SIGTERM);
    ASSERT_EQ(p.Wait().code, 0) << read_file(p.err);
    EXPECT_TRUE(removed) << "the config of the rectifier taken out is still retained";
    // The values the site still has keep their configs: never emptied.
    for (const auto& m : live.On(second)) EXPECT_FALSE(m.payload.empty());
}
