// The samples' two tables read as one: rows kept across the move from samples_recent into
// samples_by_series, a move that fails, a store of the layout before the two tables, the trend
// query's plan, and the sqlite3 shell reading a live store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/site/child_values.h"
#include "app/store/history_store.h"
#include "temp_db.h"

namespace {

using powermon::HistoryStore;

// One child of `n` values; value k of round r is k + r / 2 (so each changes every other round).
std::vector<powermon::ChildValues> round_values(int n, int r)
{
    std::vector<powermon::ChildValues> c(1);
    c[0].data_id = 1002;
    c[0].type = "kavex-dc";
    for (int k = 0; k < n; ++k) {
        c[0].values.push_back({"x" + std::to_string(k), true, static_cast<float>(k + (r / 2)), "", "V"});
    }
    return c;
}

// The rows of a query, columns joined by '|', rows by '\n', on a connection of its own.
std::string query(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        out = std::string("error: ") + sqlite3_errmsg(db);
    }
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const auto* v = sqlite3_column_text(st, c);
            out += (c == 0 ? "" : "|") + std::string(v != nullptr ? reinterpret_cast<const char*>(v) : "NULL");
        }
        out += "\n";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

void exec(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// What the sqlite3 shell prints for `sql` on the store.
std::string shell(const std::string& path, const std::string& sql)
{
    const std::string cmd = "sqlite3 -readonly '" + path + "' \"" + sql + "\" 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(cmd.c_str(), "r"), ::pclose);
    if (!out) return "cannot run sqlite3";
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, out.get())) > 0) text.append(buf, n);
    return text;
}

constexpr const char* kAllRows = "SELECT series, t, milli, typeof(t), typeof(milli) FROM samples ORDER BY series, t";
constexpr const char* kAllValues =
    "SELECT t, data_id, type, name, unit, value, simulated FROM sample_values ORDER BY name, t";

// Every row written reads back the same through `samples`, before and after the recent rounds
// are moved (the move empties samples_recent; one round more is stored after it); a round stamped
// before what was moved (the clock set back) lands beside its elders, once; a prune deletes old
// rows from both tables; the sqlite3 shell reads both views of the store while it is open.
TEST_F(TempDb, SamplesReadTheSameAcrossAMove)
{
    constexpr int kValues = 5;
    HistoryStore store(path_, 50);
    std::string expected_rows[kValues];
    for (int r = 0; r <= HistoryStore::kSampleMoveRounds; ++r) {
        const auto values = round_values(kValues, r);
        const int t = 1000 + 3 * r;
        store.SaveRound(nullptr, 0, t, &values);
        for (int k = 0; k < kValues && r % 2 == 0; ++k) {
            expected_rows[k] += std::to_string(k + 1) + "|" + std::to_string(t) + "|" +
                std::to_string((k + r / 2) * 1000) + "|integer|integer\n";
        }
        if (r == HistoryStore::kSampleMoveRounds - 2) {
            EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples_by_series"), "0\n") << "moved too early";
        }
    }
    std::string expected;
    for (const auto& e : expected_rows) expected += e;
    EXPECT_EQ(query(path_, kAllRows), expected);
    EXPECT_EQ(query(path_, "SELECT COUNT(DISTINCT t), MIN(t) FROM samples_recent"),
              "1|" + std::to_string(1000 + 3 * HistoryStore::kSampleMoveRounds) + "\n");
    EXPECT_TRUE(store.TakeMoveProblem().empty());
    // The page's trend reads both tables: every row of x1 in the window, oldest first, and the
    // one before the window.
    std::vector<powermon::Sample> trend;
    for (int r = 8; r <= HistoryStore::kSampleMoveRounds; r += 2) {
        trend.push_back({1000.0 + 3 * r, 1.0 + r / 2});
    }
    const auto read = powermon::HistoryReader(path_).Trend(1002, "x1", 1030, 1192, 0);
    ASSERT_EQ(read.size(), trend.size());
    for (std::size_t k = 0; k < trend.size(); ++k) {
        EXPECT_EQ(read[k].time, trend[k].time) << k;
        EXPECT_EQ(read[k].value, trend[k].value) << k;
    }

    // The clock set back onto a second already moved: the row replaces its elder, as before.
    auto back = round_values(kValues, 0);
    back[0].values[0].value = 42;
    store.SaveRound(nullptr, 0, 1000, &back);
    EXPECT_EQ(query(path_, "SELECT t, milli FROM samples WHERE series = 1 AND t = 1000"), "1000|42000\n");

    EXPECT_EQ(shell(path_, "SELECT COUNT(*), MIN(t), MAX(t) FROM samples"),
              query(path_, "SELECT COUNT(*), MIN(t), MAX(t) FROM samples"));
    EXPECT_EQ(shell(path_, "SELECT name, value FROM sample_values WHERE t = 1192 ORDER BY name"),
              "x0|32.0\nx1|33.0\nx2|34.0\nx3|35.0\nx4|36.0\n");

    // Old rows go from both tables.
    EXPECT_EQ(store.Prune(1100), 5 * 17);
    EXPECT_EQ(store.Prune(1193), 5 * 15 + 5);
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples_by_series"), "0\n");
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples_recent"), "0\n");
}

// A move that fails (here a trigger refuses the rows) leaves every row in samples_recent, says
// why once, and the rounds go on being stored; the next move takes them all.
TEST_F(TempDb, AFailedMoveLeavesTheRowsWhereTheyWere)
{
    HistoryStore store(path_, 50);
    exec(path_, "CREATE TRIGGER refuse BEFORE INSERT ON samples_by_series BEGIN SELECT RAISE(ABORT, 'refused'); END");
    int r = 0;
    for (; r <= HistoryStore::kSampleMoveRounds; ++r) {
        const auto values = round_values(3, r);
        store.SaveRound(nullptr, 0, 1000 + r, &values);
    }
    const std::string problem = store.TakeMoveProblem();
    EXPECT_NE(problem.find("refused"), std::string::npos) << problem;
    EXPECT_TRUE(store.TakeMoveProblem().empty()) << "said once";
    const std::string rows = query(path_, kAllRows);
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples_by_series"), "0\n");
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples_recent"), "99\n");

    exec(path_, "DROP TRIGGER refuse");
    for (int more = 0; more <= HistoryStore::kSampleMoveRounds; ++more, ++r) {
        const auto values = round_values(3, 64);  // unchanged: no new rows
        store.SaveRound(nullptr, 0, 1000 + 66 + more * 0.01, &values);
    }
    EXPECT_TRUE(store.TakeMoveProblem().empty());
    EXPECT_EQ(query(path_, kAllRows), rows);
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples_recent"), "0\n");
}

// A store of the layout before the two tables (made here with that layout's statements) is
// updated at its open without a copy: every row reads the same through sample_values, the
// version goes up, what was done is said once, and new rounds go on from the old rows.
TEST_F(TempDb, AStoreOfTheOneTableLayoutKeepsItsRows)
{
    exec(path_, R"sql(
CREATE TABLE history (id INTEGER PRIMARY KEY, t REAL NOT NULL, data_id INTEGER NOT NULL, type TEXT NOT NULL,
    image BLOB NOT NULL, simulated INTEGER NOT NULL DEFAULT 0);
CREATE INDEX history_device ON history (data_id, type, id);
CREATE INDEX history_time ON history (t);
CREATE TABLE alarm_log (id INTEGER PRIMARY KEY, t REAL NOT NULL, data_id INTEGER NOT NULL, rule TEXT NOT NULL,
    seq INTEGER NOT NULL, level INTEGER NOT NULL, signal TEXT NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('raised', 'cleared')), simulated INTEGER NOT NULL DEFAULT 0);
CREATE INDEX alarm_log_rule ON alarm_log (data_id, rule, seq, id);
CREATE TABLE mqtt_outbox (alarm_id INTEGER PRIMARY KEY REFERENCES alarm_log (id));
CREATE TABLE sample_series (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, type TEXT NOT NULL,
    name TEXT NOT NULL, unit TEXT NOT NULL, simulated INTEGER NOT NULL DEFAULT 0, UNIQUE (data_id, name, simulated));
CREATE TABLE samples (series INTEGER NOT NULL, t INTEGER NOT NULL, milli INTEGER NOT NULL,
    PRIMARY KEY (series, t)) WITHOUT ROWID;
CREATE VIEW sample_values AS
    SELECT s.t AS t, n.data_id AS data_id, n.type AS type, n.name AS name, n.unit AS unit, s.milli / 1000.0 AS value,
           n.simulated AS simulated
    FROM samples s JOIN sample_series n ON n.id = s.series;
INSERT INTO sample_series VALUES (1, 1002, 'kavex-dc', 'x0', 'V', 0), (2, 1002, 'kavex-dc', 'x1', 'V', 0);
INSERT INTO samples VALUES (1, 900, 500), (1, 960, 0), (2, 900, 1000), (2, 930, -2500);
PRAGMA application_id = 1347243854;
PRAGMA user_version = 2;
)sql");
    const std::string before = query(path_, kAllValues);
    ASSERT_EQ(before.substr(0, 30), "900|1002|kavex-dc|x0|V|0.5|0\n9");
    {
        HistoryStore store(path_, 50);
        EXPECT_NE(store.Migration().find("layout 2 updated to 3"), std::string::npos) << store.Migration();
        EXPECT_EQ(query(path_, kAllValues), before);
        EXPECT_EQ(query(path_, "PRAGMA user_version"), "3\n");
        // x0 holds 0 since 960 and x1 was -2.5 at 930: the old rows are the series' last values.
        const auto values = round_values(2, 0);
        store.SaveRound(nullptr, 0, 980, &values);
    }
    EXPECT_EQ(query(path_, "SELECT series, t, milli FROM samples WHERE t = 980"), "2|980|1000\n");
    // Reopened, each series carries on from its last row, in either table: nothing changed.
    HistoryStore again(path_, 50);
    EXPECT_TRUE(again.Migration().empty());
    const auto same = round_values(2, 0);
    again.SaveRound(nullptr, 0, 990, &same);
    EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM samples WHERE t = 990"), "0\n");
}

// The trend query searches both tables by their keys: samples_by_series by series and time,
// samples_recent by time; neither is read whole.
TEST_F(TempDb, TheTrendQuerySearchesBothTablesByTheirKeys)
{
    {
        HistoryStore store(path_, 50);
    }
    const std::string plan = query(path_,
                                   "EXPLAIN QUERY PLAN SELECT t, value FROM sample_values WHERE data_id = 1002 AND "
                                   "name = 'v' AND simulated = 0 AND t >= 100 AND t <= 200 ORDER BY t");
    EXPECT_NE(plan.find("SEARCH samples_by_series USING PRIMARY KEY (series=? AND t>? AND t<?)"), std::string::npos)
        << plan;
    EXPECT_NE(plan.find("SEARCH samples_recent USING PRIMARY KEY (t>? AND t<?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

}  // namespace
