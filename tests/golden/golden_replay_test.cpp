// The golden replay: powermon polls a simulated unit for a fixed number of rounds, and what it
// says on every output (the event stream, the MQTT messages a real mosquitto delivers, the status
// page's /api/* documents, the view and the rows of the history store as sqlite3 reads them) is compared byte for byte with the fixtures recorded in
// tests/golden/fixtures/, with the time stamps and other run-dependent values masked.
//
// The unit runs in this process on a pseudo-terminal with a virtual clock (a quarter of a second
// per command received) and the seed 1, so its values and the scenario's alarms depend only on
// the commands, not on how fast the machine is. Each output is written in the order its own
// thread makes it: the events of the serial loop and those of the check-task worker are listed
// apart, as are the MQTT topics.
//
// A change that alters an output on purpose re-records the fixtures, and the diff of
// tests/golden/fixtures/ shows what changed:
//
//   POWERMON_GOLDEN_RECORD=1 ctest --test-dir build -R GoldenReplay
//
// On a mismatch the outputs of the run are left in build/tests/golden/actual/ for a diff.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/broker.h"
#include "sim/line.h"
#include "sim/scenario.h"
#include "sim/site.h"
#include "sim/unit.h"

namespace {

using apptest::read_file;
using apptest::Scratch;
using apptest::write_file;
using mqtttest::Broker;
using mqtttest::Subscriber;
using mqtttest::wait_for;

constexpr int kRounds = 4;
// The /api/* documents are read in the gap after this round, before the next one starts.
constexpr int kApiAfterRound = 3;
constexpr std::int64_t kVirtualMsPerCommand = 250;
const std::string kBase = "golden/s1";

// The unit on a pseudo-terminal, served on a thread of its own from Serve() to the end of the test.
class VirtualClockUnit {
public:
    VirtualClockUnit()
        : line_(sim::open_pty(9600)),
          site_(sim::default_site()),
          unit_(site_, sim::load_scenario_file(std::string(POWERMON_GOLDEN_DIR) + "/scenario.json", site_),
                sim::UnitOptions{}, [this] { return (ticks_++) * kVirtualMsPerCommand; }),
          server_(unit_, line_.io.get(), false, 9600)
    {
    }
    ~VirtualClockUnit()
    {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Starts answering; what powermon wrote before waits on the terminal.
    void Serve()
    {
        thread_ = std::thread([this] {
            try {
                server_.run();
            } catch (const std::exception&) {
                // The line failed: powermon sees a unit that went away, and the comparison says so.
            }
        });
    }
    VirtualClockUnit(const VirtualClockUnit&) = delete;
    VirtualClockUnit& operator=(const VirtualClockUnit&) = delete;
    const std::string& Port() const { return line_.path; }

private:
    sim::Line line_;
    sim::SiteConfig site_;
    std::int64_t ticks_ = 0;  // the server's thread only
    sim::Unit unit_;
    sim::Server server_;
    std::thread thread_;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The values that differ from run to run, replaced by "*": times, the terminal's and the scratch
// directory's names, ports, and the link's counters taken at a moment the rounds do not fix.
std::string mask(std::string text, const Scratch& s, const std::string& tty)
{
    struct Rule {
        std::regex pattern;
        const char* with;
    };
    static const std::vector<Rule> rules = {
        {std::regex(
             R"re("(t|ts|time|taken|since|from|to|last_round|seconds_since_reply|last_reply_age|silent_seconds)":(-?[0-9.eE+-]+|"[^"]*"|null))re"),
         "\"$1\":\"*\""},
        {std::regex(R"re([0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(\+00:00|Z)?)re"), "*"},
        {std::regex(R"re(\[[0-9]{10}(\.[0-9]+)?,)re"), "[*,"},  // a history point's time
        {std::regex(R"re(127\.0\.0\.1:[0-9]+)re"), "127.0.0.1:*"},
        {std::regex(R"re(/dev/pts/[0-9]+)re"), "/dev/pts/*"},
    };
    auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
    };
    replace_all(tty, "/dev/pts/*");
    replace_all(s / "", "SCRATCH/");
    replace_all(std::string(POWERMON_BIN).substr(0, std::string(POWERMON_BIN).rfind('/')), "BIN");
    for (const auto& r : rules) text = std::regex_replace(text, r.pattern, r.with);
    // An AC image carries the time of its reading: the year (two bytes, low first), month, day,
    // hour, minute and second, written in hex in the record events.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int year = utc.tm_year + 1900;
    char year_hex[5];
    std::snprintf(year_hex, sizeof year_hex, "%02X%02X", year & 0xFF, (year >> 8) & 0xFF);
    return std::regex_replace(text, std::regex(std::string(year_hex) + "[0-9A-F]{10}"), "YEARMMDDHHMMSS");
}

bool is_worker_event(const std::string& line)
{
    for (const char* kind : {"\"event\":\"alarm\"", "\"event\":\"history\"", "\"event\":\"values\"",
                             "\"event\":\"store\"", "\"event\":\"restore\""}) {
        if (line.find(kind) != std::string::npos) return true;
    }
    return false;
}

// The event stream, the serial loop's events first and then the worker's, each in its order.
std::string events_text(const std::string& masked)
{
    std::string line_thread, worker;
    for (const auto& l : lines_of(masked)) (is_worker_event(l) ? worker : line_thread) += l + "\n";
    return "# serial loop\n" + line_thread + "# check-task worker\n" + worker;
}

// Every topic's messages in the order they came, the topics by name (the broker's order across
// topics is its own).
// The link's health is published by the clock, so only the first message's keys are kept.
std::string mqtt_text(const std::vector<mqtttest::Message>& messages, const Scratch& s, const std::string& tty)
{
    std::map<std::string, std::string> by_topic;
    for (const auto& m : messages) {
        std::string& out = by_topic[m.topic];
        if (m.topic == kBase + "/link") {
            if (out.empty()) {
                out = std::regex_replace(mask(m.payload, s, tty), std::regex(R"re(":(-?[0-9.]+|true|false|null))re"),
                                         "\":\"*\"") +
                    "\n";
            }
            continue;
        }
        out += (m.retained ? "retained " : "") + mask(m.payload, s, tty) + "\n";
    }
    std::string text;
    for (const auto& [topic, lines] : by_topic) text += "## " + topic + "\n" + lines;
    return text;
}

// True once the worker has written the values of round `round` (they come last in a round).
bool values_of_round(const std::string& events_path, int round)
{
    return read_file(events_path).find("\"rounds\":" + std::to_string(round) + ",\"after\":\"round\"") !=
        std::string::npos;
}

int page_port(const std::string& events_path)
{
    const std::string text = read_file(events_path);
    const std::string key = "\"url\":\"http://127.0.0.1:";
    const auto at = text.find(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
}

std::string api_text(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    std::string text;
    for (const char* path :
         {"/api/status", "/api/values", "/api/alarms", "/api/alarm-log", "/api/history?device=1002&name=v"}) {
        const auto r = c.Get(path);
        text += std::string("## GET ") + path + "\n";
        text += r ? std::to_string(r->status) + " " + r->get_header_value("Content-Type") + "\n" + r->body + "\n"
                  : std::string("no answer\n");
    }
    return text;
}

// The store's rows as the sqlite3 shell reads them: each table in its order, times replaced by the
// round they belong to (1 for the earliest time in the table), images in hex.
std::string store_text(const std::string& db, const Scratch& s, const std::string& tty)
{
    static const char* const kQueries[] = {
        "PRAGMA application_id",
        "PRAGMA user_version",
        "SELECT id, dense_rank() OVER (ORDER BY t), data_id, type, hex(image), simulated FROM history ORDER BY id",
        "SELECT id, dense_rank() OVER (ORDER BY t), data_id, rule, seq, level, signal, name, text, state, simulated "
        "FROM alarm_log ORDER BY id",
        "SELECT alarm_id FROM mqtt_outbox ORDER BY alarm_id",
        "SELECT id, data_id, type, name, unit, simulated FROM sample_series ORDER BY id",
        "SELECT dense_rank() OVER (ORDER BY t), series, milli FROM samples ORDER BY t, series",
    };
    std::string text;
    for (const char* q : kQueries) {
        text += std::string("## ") + q + "\n";
        const std::string cmd = "sqlite3 -readonly '" + db + "' \"" + q + "\" 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(cmd.c_str(), "r"), ::pclose);
        if (!out) return text + "cannot run sqlite3\n";
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, out.get())) > 0) text.append(buf, n);
    }
    return mask(text, s, tty);
}

std::string site_file(const Scratch& s, const std::string& port, int broker_port)
{
    std::string site = read_file(POWERMON_EXAMPLE_SITE);
    const auto close = site.rfind('}');
    site = site.substr(0, close);
    while (!site.empty() && (site.back() == '\n' || site.back() == ' ')) site.pop_back();
    site += ",\n  \"port\": \"" + port +
        "\",\n  \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(broker_port) +
        ", \"topic_prefix\": \"golden\", \"site\": \"s1\"}\n}\n";
    const std::string path = s / "site.json";
    write_file(path, site);
    return path;
}

void compare_or_record(const std::string& name, const std::string& actual)
{
    const std::string fixture = std::string(POWERMON_GOLDEN_DIR) + "/fixtures/" + name;
    const char* record = std::getenv("POWERMON_GOLDEN_RECORD");
    if (record != nullptr && std::string(record) == "1") {
        write_file(fixture, actual);
        std::cout << "recorded " << fixture << "\n";
        return;
    }
    const std::string expected = read_file(fixture);
    if (expected == actual) return;
    std::filesystem::create_directories("actual");
    write_file("actual/" + name, actual);
    const auto want = lines_of(expected);
    const auto got = lines_of(actual);
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    ADD_FAILURE() << name << " differs from its fixture at line " << i + 1
                  << ":\n  fixture: " << (i < want.size() ? want[i] : "(end)")
                  << "\n  this run: " << (i < got.size() ? got[i] : "(end)")
                  << "\nthis run's output: " << std::filesystem::absolute("actual/" + name).string()
                  << "; to take it as the new fixture: POWERMON_GOLDEN_RECORD=1 ctest -R GoldenReplay";
}

TEST(GoldenReplay, EveryOutputOfAFixedRunIsAsRecorded)
{
    Scratch s;
    Broker broker(s);
    Subscriber sub(broker.Port(), "golden/#", "golden-subscriber", false);
    VirtualClockUnit unit;

    const std::string events = s / "events.jsonl";
    apptest::PowermonRun<60> pm(s, "pm",
                                {"--config", site_file(s, unit.Port(), broker.Port()), "--db", s / "h.db", "--events",
                                 events, "--log", s / "pm.log", "--http", "127.0.0.1:0", "--rounds",
                                 std::to_string(kRounds)});

    // The unit answers once powermon is connected to the broker: what is retained before the
    // connection and replaced before it is made would never be sent, and the first round's
    // messages would depend on how fast the broker answered.
    ASSERT_TRUE(wait_for([&] { return !sub.On(kBase + "/status").empty(); }, 20))
        << "powermon never connected to the broker\n"
        << read_file(pm.err) << read_file(s / "pm.log");
    unit.Serve();
    ASSERT_TRUE(wait_for([&] { return values_of_round(events, kApiAfterRound); }, 60))
        << "no values of round " << kApiAfterRound << "\n"
        << read_file(pm.err) << read_file(s / "pm.log");
    const std::string api = api_text(page_port(events));
    ASSERT_TRUE(apptest::ExitsWith(pm, 0)) << read_file(s / "pm.log");
    // The retained "offline" of the stop is the last message.
    wait_for([&] { return sub.On(kBase + "/status").size() >= 2; }, 10);

    compare_or_record("events.txt", events_text(mask(read_file(events), s, unit.Port())));
    compare_or_record("mqtt.txt", mqtt_text(sub.Messages(), s, unit.Port()));
    compare_or_record("api.txt", mask(api, s, unit.Port()));
    compare_or_record("view.txt", mask(read_file(pm.out), s, unit.Port()));
    compare_or_record("store.txt", store_text(s / "h.db", s, unit.Port()));
}

}  // namespace
