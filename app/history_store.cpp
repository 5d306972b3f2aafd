#include "app/history_store.h"

#include <sqlite3.h>

#include <stdexcept>

#include "app/errors.h"

namespace powermon {

namespace {

// A writer that finds the file locked (another reader of the store) waits this long.
constexpr int kBusyTimeoutMs = 5000;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS history (
    id      INTEGER PRIMARY KEY,
    t       REAL    NOT NULL,
    data_id INTEGER NOT NULL,
    type    TEXT    NOT NULL,
    image   BLOB    NOT NULL
);
CREATE INDEX IF NOT EXISTS history_device ON history (data_id, type, id);
CREATE TABLE IF NOT EXISTS alarm_log (
    id      INTEGER PRIMARY KEY,
    t       REAL    NOT NULL,
    data_id INTEGER NOT NULL,
    rule    TEXT    NOT NULL,
    seq     INTEGER NOT NULL,
    level   INTEGER NOT NULL,
    signal  TEXT    NOT NULL,
    name    TEXT    NOT NULL,
    text    TEXT    NOT NULL,
    state   TEXT    NOT NULL CHECK (state IN ('raised', 'cleared'))
);
CREATE INDEX IF NOT EXISTS alarm_log_rule ON alarm_log (data_id, rule, seq, id);
)sql";

// A prepared statement that is finalized however the scope is left.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, std::int64_t v)
    {
        Check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Statement& Bind(int i, double v)
    {
        Check(sqlite3_bind_double(stmt_, i, v));
        return *this;
    }
    Statement& Bind(int i, const std::string& v)
    {
        // Texts from the wire may hold any byte; bound as bytes they are stored as they came.
        Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindBlob(int i, const unsigned char* data, std::size_t len)
    {
        // A zero-length blob must still be a blob, not NULL.
        static const unsigned char kEmpty = 0;
        Check(sqlite3_bind_blob(stmt_, i, len == 0 ? &kEmpty : data, static_cast<int>(len), SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool Step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    double Real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string Text(int col) const
    {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
    }
    std::vector<unsigned char> Blob(int col) const
    {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        return p == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(p, p + n);
    }

private:
    void Check(int rc) const
    {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

HistoryStore::HistoryStore(const std::string& path) : path_(path)
{
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw ConfigError("cannot open history store " + path + ": " + why);
    }
    try {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        {
            Statement wal(db_, "PRAGMA journal_mode=WAL");
            if (!wal.Step() || wal.Text(0) != "wal") Fail("cannot switch to the WAL journal");
        }
        Exec("PRAGMA synchronous=NORMAL");
        Exec(kSchema);
    } catch (const std::exception& e) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw ConfigError("history store " + path + ": " + e.what());
    }
}

HistoryStore::~HistoryStore()
{
    if (db_ != nullptr) sqlite3_close(db_);
}

void HistoryStore::Fail(const std::string& what) const { throw std::runtime_error(what); }

void HistoryStore::Exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err != nullptr ? err : "unknown error";
        sqlite3_free(err);
        Fail(why);
    }
}

void HistoryStore::SaveImage(unsigned int data_id, const std::string& type, const unsigned char* data,
                             std::size_t len, double time)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "INSERT INTO history (t, data_id, type, image) VALUES (?1, ?2, ?3, ?4)");
    s.Bind(1, time).Bind(2, static_cast<std::int64_t>(data_id)).Bind(3, type).BindBlob(4, data, len);
    s.Step();
}

std::optional<std::vector<unsigned char>> HistoryStore::NewestImage(unsigned int data_id, const std::string& type)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT image FROM history WHERE data_id = ?1 AND type = ?2 ORDER BY id DESC LIMIT 1");
    s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, type);
    if (!s.Step()) return std::nullopt;
    return s.Blob(0);
}

std::size_t HistoryStore::ImageCount(unsigned int data_id, const std::string& type)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT COUNT(*) FROM history WHERE data_id = ?1 AND type = ?2");
    s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, type);
    return s.Step() ? static_cast<std::size_t>(s.Int(0)) : 0;
}

void HistoryStore::LogAlarm(const AlarmTransition& t)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_,
                "INSERT INTO alarm_log (t, data_id, rule, seq, level, signal, name, text, state) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    s.Bind(1, t.time)
        .Bind(2, static_cast<std::int64_t>(t.data_id))
        .Bind(3, t.key)
        .Bind(4, static_cast<std::int64_t>(t.seq))
        .Bind(5, static_cast<std::int64_t>(t.level))
        .Bind(6, t.signal)
        .Bind(7, t.name)
        .Bind(8, t.text)
        .Bind(9, std::string(t.raised ? "raised" : "cleared"));
    s.Step();
}

std::vector<AlarmTransition> HistoryStore::LastTransitions()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_,
                "SELECT t, data_id, rule, seq, level, signal, name, text, state FROM alarm_log "
                "WHERE id IN (SELECT MAX(id) FROM alarm_log GROUP BY data_id, rule, seq) ORDER BY id");
    std::vector<AlarmTransition> out;
    while (s.Step()) {
        AlarmTransition t;
        t.time = s.Real(0);
        t.data_id = static_cast<unsigned int>(s.Int(1));
        t.key = s.Text(2);
        t.seq = static_cast<std::uint32_t>(s.Int(3));
        t.level = static_cast<std::uint32_t>(s.Int(4));
        t.signal = s.Text(5);
        t.name = s.Text(6);
        t.text = s.Text(7);
        t.raised = s.Text(8) == "raised";
        out.push_back(std::move(t));
    }
    return out;
}

long HistoryStore::Prune(double cutoff)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    long deleted = 0;
    {
        Statement s(db_,
                    "DELETE FROM history WHERE t < ?1 AND id NOT IN "
                    "(SELECT MAX(id) FROM history GROUP BY data_id, type)");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    {
        Statement s(db_,
                    "DELETE FROM alarm_log WHERE t < ?1 AND id NOT IN "
                    "(SELECT MAX(id) FROM alarm_log GROUP BY data_id, rule, seq)");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    return deleted;
}

}  // namespace powermon
