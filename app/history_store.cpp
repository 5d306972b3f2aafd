#include "app/history_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "app/errors.h"

namespace powermon {

namespace {

// At open, a store whose write lock another process holds is refused after this long.
constexpr int kOpenBusyTimeoutMs = 1000;

// Every table and index of the store, created in this order when the store is new and checked
// (IF NOT EXISTS) at every open, so a table added here reaches the stores made before it.
const SchemaStatement kSchema[] = {
    {"history", R"sql(
CREATE TABLE IF NOT EXISTS history (
    id      INTEGER PRIMARY KEY,
    t       REAL    NOT NULL,
    data_id INTEGER NOT NULL,
    type    TEXT    NOT NULL,
    image   BLOB    NOT NULL,
    simulated INTEGER NOT NULL DEFAULT 0
))sql"},
    {"history", "CREATE INDEX IF NOT EXISTS history_device ON history (data_id, type, id)"},
    {"alarm_log", R"sql(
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
    state   TEXT    NOT NULL CHECK (state IN ('raised', 'cleared')),
    simulated INTEGER NOT NULL DEFAULT 0
))sql"},
    {"alarm_log", "CREATE INDEX IF NOT EXISTS alarm_log_rule ON alarm_log (data_id, rule, seq, id)"},
};

// SQLite's words for the last failure, with the system's when there is one ("disk I/O error"
// says little; "File too large" or "No space left on device" says what to do).
std::string db_error(sqlite3* db)
{
    std::string why = sqlite3_errmsg(db);
    const int sys = sqlite3_system_errno(db);
    if (sys != 0) why += std::string(" (") + std::strerror(sys) + ")";
    return why;
}

bool is_our_table(const std::string& name)
{
    for (const auto& s : kSchema) {
        if (name == s.table) return true;
    }
    return false;
}

// A prepared statement that is finalized however the scope is left.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(db_error(db));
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
        throw std::runtime_error(db_error(db_));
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
        if (rc != SQLITE_OK) throw std::runtime_error(db_error(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

HistoryStore::HistoryStore(const std::string& path, int busy_timeout_ms) : path_(path)
{
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    // A FIFO or a device would block or swallow the writes; only a plain file is a store.
    if (existed && !S_ISREG(st.st_mode)) throw ConfigError("cannot open history store " + path + ": not a regular file");
    try {
        Open(busy_timeout_ms);
    } catch (const std::exception& e) {
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
        // A store that could not be made (a full disk) leaves no empty file behind.
        if (!existed) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        }
        throw ConfigError("cannot open history store " + path + ": " + e.what());
    }
}

void HistoryStore::Open(int busy_timeout_ms)
{
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) Fail(std::string(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    // SQLite opens a write-protected file read-only without a word; every save would fail later.
    if (sqlite3_db_readonly(db_, "main") == 1) Fail("it is read-only");
    sqlite3_busy_timeout(db_, kOpenBusyTimeoutMs);
    CheckOwnership();
    {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        if (!wal.Step() || wal.Text(0) != "wal") Fail("cannot switch to the WAL journal");
    }
    Exec("PRAGMA synchronous=NORMAL");
    // One write transaction proves the store writable now, before anything is said or sent.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(db_) == SQLITE_BUSY) Fail("another process holds it for writing");
        Fail("cannot be written: " + db_error(db_));
    }
    try {
        for (const auto& s : kSchema) Exec(s.sql);
        AddSimulatedColumn("history");
        AddSimulatedColumn("alarm_log");
        Exec(("PRAGMA application_id=" + std::to_string(kStoreApplicationId)).c_str());
        Exec(("PRAGMA user_version=" + std::to_string(kStoreSchemaVersion)).c_str());
        Exec("COMMIT");
    } catch (const std::exception& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(std::string("cannot be written: ") + e.what());
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

void HistoryStore::CheckOwnership()
{
    // The first read also tells a file that is not SQLite at all ("file is not a database").
    const std::int64_t app_id = Pragma("PRAGMA application_id");
    const std::int64_t version = Pragma("PRAGMA user_version");
    if (app_id == kStoreApplicationId) {
        if (version > kStoreSchemaVersion) {
            Fail("it was made by a newer powermon (layout version " + std::to_string(version) + ", this one knows " +
                 std::to_string(kStoreSchemaVersion) + ")");
        }
        return;
    }
    if (app_id != 0) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08llX", static_cast<unsigned long long>(static_cast<std::uint32_t>(app_id)));
        Fail(std::string("it is not a powermon history store (application id ") + id + ")");
    }
    // No application id: a new file, or a store of a powermon that wrote none, which holds
    // nothing but powermon's tables. Anything else is another program's and stays untouched.
    if (version != 0) Fail("it is not a powermon history store (layout version " + std::to_string(version) + ")");
    Statement tables(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (tables.Step()) {
        const std::string name = tables.Text(0);
        if (!is_our_table(name)) {
            Fail("it is not a powermon history store (it holds a table \"" + name + "\")");
        }
    }
}

std::int64_t HistoryStore::Pragma(const char* sql)
{
    Statement s(db_, sql);
    if (!s.Step()) Fail(std::string("no answer to ") + sql);
    return s.Int(0);
}

HistoryStore::~HistoryStore()
{
    if (db_ != nullptr) sqlite3_close(db_);
}

void HistoryStore::Fail(const std::string& what) const { throw std::runtime_error(what); }

void HistoryStore::Exec(const char* sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db_error(db_));
}

void HistoryStore::AddSimulatedColumn(const char* table)
{
    // A store written before runs were told apart holds only what real units sent.
    const std::string info = std::string("PRAGMA table_info(") + table + ")";
    {
        Statement s(db_, info.c_str());
        while (s.Step()) {
            if (s.Text(1) == "simulated") return;
        }
    }
    const std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0";
    Exec(alter.c_str());
}

void HistoryStore::SaveImage(unsigned int data_id, const std::string& type, const unsigned char* data,
                             std::size_t len, double time)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "INSERT INTO history (t, data_id, type, image, simulated) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.Bind(1, time).Bind(2, static_cast<std::int64_t>(data_id)).Bind(3, type).BindBlob(4, data, len);
    s.Bind(5, static_cast<std::int64_t>(simulated_));
    s.Step();
}

std::optional<std::vector<unsigned char>> HistoryStore::NewestImage(unsigned int data_id, const std::string& type)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_,
                "SELECT image FROM history WHERE data_id = ?1 AND type = ?2 AND simulated = ?3 ORDER BY id DESC LIMIT 1");
    s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, type).Bind(3, static_cast<std::int64_t>(simulated_));
    if (!s.Step()) return std::nullopt;
    return s.Blob(0);
}

std::size_t HistoryStore::ImageCount(unsigned int data_id, const std::string& type)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT COUNT(*) FROM history WHERE data_id = ?1 AND type = ?2 AND simulated = ?3");
    s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, type).Bind(3, static_cast<std::int64_t>(simulated_));
    return s.Step() ? static_cast<std::size_t>(s.Int(0)) : 0;
}

void HistoryStore::LogAlarm(const AlarmTransition& t)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_,
                "INSERT INTO alarm_log (t, data_id, rule, seq, level, signal, name, text, state, simulated) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    s.Bind(1, t.time)
        .Bind(2, static_cast<std::int64_t>(t.data_id))
        .Bind(3, t.key)
        .Bind(4, static_cast<std::int64_t>(t.seq))
        .Bind(5, static_cast<std::int64_t>(t.level))
        .Bind(6, t.signal)
        .Bind(7, t.name)
        .Bind(8, t.text)
        .Bind(9, std::string(t.raised ? "raised" : "cleared"))
        .Bind(10, static_cast<std::int64_t>(simulated_));
    s.Step();
}

std::vector<AlarmTransition> HistoryStore::LastTransitions()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_,
                "SELECT t, data_id, rule, seq, level, signal, name, text, state FROM alarm_log "
                "WHERE id IN (SELECT MAX(id) FROM alarm_log WHERE simulated = ?1 GROUP BY data_id, rule, seq) ORDER BY id");
    s.Bind(1, static_cast<std::int64_t>(simulated_));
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
                    "(SELECT MAX(id) FROM history GROUP BY data_id, type, simulated)");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    {
        Statement s(db_,
                    "DELETE FROM alarm_log WHERE t < ?1 AND id NOT IN "
                    "(SELECT MAX(id) FROM alarm_log GROUP BY data_id, rule, seq, simulated)");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    return deleted;
}

}  // namespace powermon
