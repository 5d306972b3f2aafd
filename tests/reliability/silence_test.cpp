// Ninety seconds of silence from the unit: powermon keeps polling and reports the stalls, the
// values time out 61 seconds after the last round and answer again within two round times
// once the unit is back; the communication alarm is raised 60 seconds after the last reply and
// cleared by the first round after the silence. Labelled "slow": it runs for about 110 seconds.
#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "reliability_support.h"

namespace {

using namespace reltest;

constexpr unsigned kAc = 1001;
constexpr unsigned kDc = 1002;

// The states an alarm went through in the store's alarm log, in order.
std::string alarm_log_states(const std::string& db, const std::string& rule)
{
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT state FROM alarm_log WHERE rule = ?1 ORDER BY id", -1, &st, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(st, 1, rule.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!out.empty()) out += ',';
                out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

TEST(Silence, NinetySecondsValuesTimeOutThenAnswerAgain)
{
    constexpr double kFrom = 6;
    constexpr double kTo = kFrom + 90;
    constexpr double kDataTimeout = 61;
    Scratch s;
    write_file(s / "site.json", quick_site());
    Sim sim(s, "sim", {"--fault", "silence@" + std::to_string(kFrom) + "-" + std::to_string(kTo)});
    Powermon p(s, "pm", {"--config", s / "site.json", "--port", sim.Port(), "--seconds", std::to_string(kTo + 12),
                         "--db", s / "h.db", "--events", s / "e.jsonl"});
    ASSERT_TRUE(apptest::ExitsWith(p, 0, kTo + 60));
    const Events ev = read_events(s / "e.jsonl");
    EXPECT_TRUE(ev.bad_lines.empty());

    // The silence as powermon saw it: the longest stretch between two replies. The unit's own
    // clock started earlier than powermon's by a start-up time that a loaded machine stretches.
    double from = 0;
    double to = 0;
    double previous = -1;
    for (const auto& rx : ev.only("rx")) {
        const double t = rx["t"].asDouble();
        if (previous >= 0 && t - previous > to - from) {
            from = previous;
            to = t;
        }
        previous = t;
    }
    ASSERT_GT(to - from, kTo - kFrom - kDataTimeout / 10) << "no silence seen in the replies";
    const std::vector<double> rounds = ev.round_times();
    // The last round before the silence completes on its last reply, the one at `from`, so a
    // round is before the silence when it completes within a second of that reply.
    const double before_silence = from + 1;
    double last_before = -1;
    for (double r : rounds) {
        if (r < before_silence) last_before = r;
        // A round takes well under a second, so none can complete inside the silence.
        EXPECT_FALSE(r >= before_silence && r < to) << "a round completed during the silence at " << r;
    }
    ASSERT_GT(last_before, 0) << "no round before the silence";

    // Polling went on: stalls all through the silence, not only at its start.
    double last_stall = -1;
    for (const auto& st : ev.only("stall")) last_stall = std::max(last_stall, st["t"].asDouble());
    EXPECT_GT(last_stall, to - 10);

    // Values: fresh until 61 s after the last round, timed out from then on, until a round again.
    bool saw_timed_out = false;
    for (const auto& v : ev.only("values")) {
        const double t = v["t"].asDouble();
        if (t <= last_before || t >= to) continue;
        const Json::Value& dc = v["values"]["v"];
        if (t >= last_before + kDataTimeout + 1) {
            // A refused value is absent from the numbers; its text stands under "refused".
            const char* name = v["data_id"].asUInt() == kDc ? "v" : "ia";
            if (v["data_id"].asUInt() == kDc || v["data_id"].asUInt() == kAc) {
                EXPECT_FALSE(v["values"].isMember(name)) << "at " << t;
                EXPECT_EQ(v["refused"][name].asString(), "数据已超时") << "at " << t;
            }
            saw_timed_out = true;
        } else if (t <= last_before + kDataTimeout - 1) {
            if (v["data_id"].asUInt() == kDc) {
                EXPECT_TRUE(dc.isNumeric()) << "at " << t;
            }
        }
    }
    EXPECT_TRUE(saw_timed_out) << "no values reported while the data was stale";

    const double resumed = first_round_after(ev, to);
    ASSERT_GT(resumed, 0) << "polling did not resume";
    // The round period from the rounds on both sides of the silence: a loaded machine can start
    // powermon so late that only one round completes before the unit falls silent.
    const auto after = std::find_if(rounds.begin(), rounds.end(), [&](double r) { return r >= resumed; });
    std::vector<double> before(
        rounds.begin(), std::find_if(rounds.begin(), rounds.end(), [&](double r) { return r >= before_silence; }));
    std::vector<double> back(after, rounds.end());
    const double period = std::max(round_period(before), round_period(back));
    ASSERT_GT(period, 0) << "fewer than two rounds on either side of the silence";
    // The last command of the silence must time out, then the round gap, then a round.
    EXPECT_LE(resumed - to, 2 * period + kTimeoutMs / 1000.0);
    bool answered = false;
    for (const auto& v : ev.only("values")) {
        if (v["t"].asDouble() >= resumed && v["data_id"].asUInt() == kDc) answered = v["values"]["v"].isNumeric();
    }
    EXPECT_TRUE(answered) << "values did not answer after the silence";

    // The communication alarm: raised once, 60 s after the last reply, cleared by the first
    // round after the silence, and kept in the alarm log.
    // Measured from the events alone: the silence's bounds above are estimates of the unit's clock.
    const double middle = (from + to) / 2;
    double last_reply = -1;
    for (const auto& rx : ev.only("rx")) {
        if (rx["t"].asDouble() < middle) last_reply = std::max(last_reply, rx["t"].asDouble());
    }
    const double first_round_back = first_round_after(ev, middle);
    std::vector<Json::Value> comm;
    for (const auto& a : ev.only("alarm")) {
        if (a["key"].asString() == "comm_lost") comm.push_back(a);
    }
    ASSERT_EQ(comm.size(), 2U);
    EXPECT_EQ(comm[0]["state"].asString(), "raised");
    EXPECT_EQ(comm[0]["data_id"].asUInt(), 1000U);
    EXPECT_EQ(comm[0]["level"].asInt(), 1);
    EXPECT_EQ(comm[0]["name"].asString(), "监控单元通信中断告警");
    // On time however long the line is quiet then (a reply awaited, the gap between rounds): the
    // loop wakes for the alarm's moment, not only for the next command.
    EXPECT_NEAR(comm[0]["t"].asDouble(), last_reply + 60, 0.5);
    EXPECT_EQ(comm[1]["state"].asString(), "cleared");
    EXPECT_GE(comm[1]["t"].asDouble(), first_round_back);
    EXPECT_LE(comm[1]["t"].asDouble(), first_round_back + 1);
    EXPECT_EQ(alarm_log_states(s / "h.db", "comm_lost"), "raised,cleared");
}

}  // namespace
