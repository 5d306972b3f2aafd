#include "app/store/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/common/errors.h"
#include "app/site/child_values.h"
#include "app/store/wal_writes.h"

namespace powermon {

namespace {

// At open, a store whose write lock another process holds is refused after this long.
constexpr int kOpenBusyTimeoutMs = 1000;
// A holder that stops removes its lock file; taking one that was just removed is tried again.
constexpr int kLockAttempts = 3;
// Samples are kept in thousandths of their unit; a value too large for that (no reading of a
// power system comes near it) is not kept.
constexpr double kSampleScale = 1000.0;
constexpr double kMaxSampleMilli = 9e15;

// INSERT OR REPLACE INTO samples_recent of `rows` rows: ?1 the time, then the series and the
// value of each row.
std::string insert_sample_rows_sql(std::size_t rows)
{
    std::string sql = "INSERT OR REPLACE INTO samples_recent (t, series, milli) VALUES ";
    for (std::size_t k = 0; k < rows; ++k) {
        sql += (k == 0 ? "(?1, ?" : ", (?1, ?") + std::to_string(2 + 2 * k) + ", ?" + std::to_string(3 + 2 * k) + ")";
    }
    return sql;
}

// The page cache holds what a round writes (a leaf of each series that gets a row, of each
// device's images and of their indexes) and the tree above it, so a round neither reads its
// pages again nor spills them into the log before its commit; beyond that it holds this many.
constexpr std::size_t kCacheFloorPages = 64;
// At most SQLite's own default (2000 KiB of 4 KiB pages): a site of many modules reads some of
// its pages again each round rather than holding more memory than powermon ever did.
constexpr std::size_t kCacheMostPages = 500;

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
    // Pruning finds the old rows by time, not by reading the whole table.
    {"history", "CREATE INDEX IF NOT EXISTS history_time ON history (t)"},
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
    // The transitions the broker has not acknowledged yet; a new table, so older stores get it
    // at their next open and the layout version stays.
    {"mqtt_outbox", R"sql(
CREATE TABLE IF NOT EXISTS mqtt_outbox (
    alarm_id INTEGER PRIMARY KEY REFERENCES alarm_log (id)
))sql"},
    {"sample_series", R"sql(
CREATE TABLE IF NOT EXISTS sample_series (
    id      INTEGER PRIMARY KEY,
    data_id INTEGER NOT NULL,
    type    TEXT    NOT NULL,
    name    TEXT    NOT NULL,
    unit    TEXT    NOT NULL,
    simulated INTEGER NOT NULL DEFAULT 0,
    UNIQUE (data_id, name, simulated)
))sql"},
    // The samples of all but the recent rounds, in the order a trend reads them.
    {"samples_by_series", R"sql(
CREATE TABLE IF NOT EXISTS samples_by_series (
    series  INTEGER NOT NULL,
    t       INTEGER NOT NULL,
    milli   INTEGER NOT NULL,
    PRIMARY KEY (series, t)
) WITHOUT ROWID)sql"},
    // The recent rounds' samples, in the order they are written: a round appends to the last
    // page. Every row is in one of the two tables, never both.
    {"samples_recent", R"sql(
CREATE TABLE IF NOT EXISTS samples_recent (
    t       INTEGER NOT NULL,
    series  INTEGER NOT NULL,
    milli   INTEGER NOT NULL,
    PRIMARY KEY (t, series)
) WITHOUT ROWID)sql"},
    // Every sample, as one table: SQLite takes a query's conditions on series and time into
    // both tables, each searched by its key.
    {"samples", R"sql(
CREATE VIEW IF NOT EXISTS samples AS
    SELECT series, t, milli FROM samples_by_series
    UNION ALL
    SELECT series, t, milli FROM samples_recent)sql"},
    {"samples", R"sql(
CREATE VIEW IF NOT EXISTS sample_values AS
    SELECT s.t AS t, n.data_id AS data_id, n.type AS type, n.name AS name, n.unit AS unit, s.milli / 1000.0 AS value,
           n.simulated AS simulated
    FROM samples s JOIN sample_series n ON n.id = s.series)sql"},
};

// Whether one of the store's files (the database, its write-ahead log or its journal) has grown
// to within a page of the process's file-size limit (ulimit -f).
bool at_file_size_limit(sqlite3* db, rlim_t& limit)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
    const char* main = sqlite3_db_filename(db, "main");
    if (main == nullptr || *main == '\0') return false;
    constexpr rlim_t kLargestPage = 65536;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        struct stat st{};
        if (::stat((std::string(main) + suffix).c_str(), &st) == 0 &&
            static_cast<rlim_t>(st.st_size) + kLargestPage > lim.rlim_cur) {
            limit = lim.rlim_cur;
            return true;
        }
    }
    return false;
}

// SQLite's words for the last failure, with the system's when there is one ("disk I/O error"
// says little; "File too large" or "No space left on device" says what to do). SQLite reads
// the system's error code only after other calls have replaced it, so a write refused by the
// file-size limit comes back as a bare I/O error: that case is recognised by the files' sizes.
std::string db_error(sqlite3* db)
{
    std::string why = sqlite3_errmsg(db);
    const int sys = sqlite3_system_errno(db);
    rlim_t limit = 0;
    if (sys != 0) {
        why += std::string(" (") + std::strerror(sys) + ")";
    } else if (const int code = sqlite3_errcode(db); (code == SQLITE_IOERR || code == SQLITE_FULL) &&
                                                     at_file_size_limit(db, limit)) {
        why += std::string(" (") + std::strerror(EFBIG) + ": the file-size limit is " + std::to_string(limit) +
               " bytes)";
    }
    return why;
}

bool is_our_table(const std::string& name)
{
    for (const auto& s : kSchema) {
        if (name == s.table) return true;
    }
    return false;
}

// A prepared statement that is finalized however the scope is left; or one use of a statement
// the store keeps, which is reset and has its values unbound however the scope is left, so a
// failed step leaves it ready for the next use.
// A write transaction, begun before it is made: rolled back when it goes out of scope without
// Commit() (a failed write, an exception, a commit that failed), so no way out leaves it open.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction()
    {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Runs `commit` (the COMMIT statement); the transaction is over once it has gone through.
    template <typename Run>
    void Commit(Run&& commit)
    {
        commit();
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(db_error(db));
        }
    }
    Statement(sqlite3* db, sqlite3_stmt* kept) : db_(db), stmt_(kept), kept_(true) {}
    ~Statement()
    {
        if (!kept_) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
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
    // For the next row of a statement run again; the bound values are replaced by the next Bind.
    void Reset() { sqlite3_reset(stmt_); }
    // True while there is a row.
    bool Step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(db_error(db_));
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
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
    bool kept_ = false;
};

// The columns t, data_id, rule, seq, level, signal, name, text, state of alarm_log, from `col` on.
AlarmTransition ReadTransition(const Statement& s, int col)
{
    AlarmTransition t;
    t.time = s.Real(col);
    t.data_id = static_cast<unsigned int>(s.Int(col + 1));
    t.key = s.Text(col + 2);
    t.seq = static_cast<std::uint32_t>(s.Int(col + 3));
    t.level = static_cast<std::uint32_t>(s.Int(col + 4));
    t.signal = s.Text(col + 5);
    t.name = s.Text(col + 6);
    t.text = s.Text(col + 7);
    t.raised = s.Text(col + 8) == "raised";
    return t;
}

// "pid 4242", from a lock file that holds the pid of its holder.
std::string lock_holder(int fd)
{
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    return pid > 0 ? "pid " + std::to_string(pid) : std::string("another process");
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path, int busy_timeout_ms) : path_(path)
{
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    // A FIFO or a device would block or swallow the writes; only a plain file is a store.
    if (existed && !S_ISREG(st.st_mode)) throw ConfigError("cannot open history store " + path + ": not a regular file");
    Lock();
    try {
        Open(busy_timeout_ms);
        struct stat opened {};
        if (::stat(path.c_str(), &opened) != 0)
            throw std::runtime_error(std::string("it vanished: ") + std::strerror(errno));
        file_dev_ = opened.st_dev;
        file_ino_ = opened.st_ino;
        Statement top(db_, "SELECT COALESCE(MAX(id), 0) FROM alarm_log");
        if (top.Step()) next_alarm_id_ = top.Int(0) + 1;
    } catch (const std::exception& e) {
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
        Unlock();
        // A store that could not be made (a full disk) leaves no empty file behind.
        if (!existed) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        }
        throw ConfigError("cannot open history store " + path + ": " + e.what());
    }
}

void HistoryStore::Lock()
{
    // Every name of one file shares one lock.
    char real[PATH_MAX];
    const std::string base = ::realpath(path_.c_str(), real) != nullptr ? std::string(real) : path_;
    const std::string file = base + ".lock";
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // Where no lock file can be made the store cannot be written either: the open says why.
        if (fd < 0 && (errno == EACCES || errno == EROFS)) return;
        if (fd < 0) {
            throw ConfigError("cannot open history store " + path_ + ": cannot create its lock file " + file + ": " +
                              std::strerror(errno));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            const std::string holder = lock_holder(fd);
            ::close(fd);
            if (err == EWOULDBLOCK) {
                throw ConfigError("history store " + path_ + " is in use by " + holder + " (lock file " + file + ")");
            }
            throw ConfigError("cannot open history store " + path_ + ": cannot lock " + file + ": " +
                              std::strerror(err));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0 || ::stat(file.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);  // the holder removed it between our open and our lock: take the new one
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(file.c_str());
            throw ConfigError("cannot open history store " + path_ + ": cannot write its lock file " + file + ": " +
                              why);
        }
        lock_fd_ = fd;
        lock_file_ = file;
        return;
    }
    throw ConfigError("cannot open history store " + path_ + ": its lock file " + file + " keeps changing");
}

void HistoryStore::Unlock()
{
    if (lock_fd_ < 0) return;
    // Removed while still locked, so nobody takes a file that is about to go.
    ::unlink(lock_file_.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
}

std::string HistoryStore::FileProblem() const
{
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        return errno == ENOENT ? "was deleted" : std::string("cannot be seen: ") + std::strerror(errno);
    if (st.st_dev != file_dev_ || st.st_ino != file_ino_) return "was replaced by another file";
    return {};
}

void HistoryStore::Open(int busy_timeout_ms)
{
    // Every use of the connection holds mutex_, so SQLite's own locks of it would only cost. A
    // commit's writes of the log go out as one (wal_writes.h).
    const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, store_vfs_name());
    if (rc != SQLITE_OK) Fail(std::string(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    // SQLite opens a write-protected file read-only without a word; every save would fail later.
    if (sqlite3_db_readonly(db_, "main") == 1) Fail("it is read-only");
    sqlite3_busy_timeout(db_, kOpenBusyTimeoutMs);
    CheckOwnership();
    try {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        if (!wal.Step() || wal.Text(0) != "wal") Fail("cannot switch to the WAL journal");
    } catch (const std::runtime_error&) {
        // Switching the journal needs the file to itself.
        if (sqlite3_errcode(db_) == SQLITE_BUSY) Fail("another process holds it for writing");
        throw;
    }
    Exec("PRAGMA synchronous=NORMAL");
    FitCache(0);
    // One write transaction proves the store writable now, before anything is said or sent.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(db_) == SQLITE_BUSY) Fail("another process holds it for writing");
        Fail("cannot be written: " + db_error(db_));
    }
    try {
        Transaction tx(db_);
        MigrateSamples();
        for (const auto& s : kSchema) Exec(s.sql);
        AddSimulatedColumn("history");
        AddSimulatedColumn("alarm_log");
        Exec(("PRAGMA application_id=" + std::to_string(kStoreApplicationId)).c_str());
        Exec(("PRAGMA user_version=" + std::to_string(kStoreSchemaVersion)).c_str());
        tx.Commit([this] { Exec("COMMIT"); });
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot be written: ") + e.what());
    }
    ReadSampleBounds();
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

void HistoryStore::MigrateSamples()
{
    Statement old(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'samples'");
    if (!old.Step()) return;
    // A rename rewrites the schema, not the rows: a month of samples stays where it is. The
    // view that named the table is made again over the view that takes its name.
    Exec("DROP VIEW IF EXISTS sample_values");
    Exec("ALTER TABLE samples RENAME TO samples_by_series");
    migration_ = "layout " + std::to_string(Pragma("PRAGMA user_version")) + " updated to " +
        std::to_string(kStoreSchemaVersion) +
        ": the samples table is now samples_by_series, every row kept; new rows go to samples_recent "
        "first; samples and sample_values read both";
}

void HistoryStore::ReadSampleBounds()
{
    {
        // The newest row of each series through its key, not a pass over the table.
        Statement s(db_,
                    "SELECT MAX((SELECT t FROM samples_by_series WHERE series = n.id ORDER BY t DESC LIMIT 1)) "
                    "FROM sample_series n");
        if (s.Step() && !s.Null(0)) moved_below_ = s.Int(0) + 1;
    }
    Statement s(db_, "SELECT COUNT(DISTINCT t), MAX(t) FROM samples_recent");
    if (s.Step()) {
        recent_rounds_ = static_cast<int>(s.Int(0));
        if (!s.Null(1)) recent_newest_ = s.Int(1);
    }
}

void HistoryStore::MoveSamples()
{
    try {
        Statement(db_, Kept(kept_.begin, "BEGIN")).Step();
        Transaction tx(db_);
        // By series, so each series' last page of samples_by_series is written once; then the
        // whole of samples_recent goes at once (SQLite empties a table without reading its rows).
        Statement(db_,
                  Kept(kept_.move_samples,
                       "INSERT OR REPLACE INTO samples_by_series (series, t, milli) "
                       "SELECT series, t, milli FROM samples_recent ORDER BY series, t"))
            .Step();
        Statement(db_, Kept(kept_.drop_moved_samples, "DELETE FROM samples_recent")).Step();
        tx.Commit([this] { Statement(db_, Kept(kept_.commit, "COMMIT")).Step(); });
    } catch (const std::exception& e) {
        // Rolled back: the rows stay in samples_recent, read as before, and go at a later move.
        move_problem_ = std::string("moving the recent samples failed (they stay where they are): ") + e.what();
        recent_rounds_ = 0;
        return;
    }
    if (recent_newest_ != INT64_MIN) moved_below_ = std::max(moved_below_, recent_newest_ + 1);
    recent_rounds_ = 0;
}

std::string HistoryStore::TakeMoveProblem()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string p;
    p.swap(move_problem_);
    return p;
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
    // A connection with statements left open would not close.
    FinalizeKept();
    if (db_ != nullptr) sqlite3_close(db_);
    Unlock();
}

sqlite3_stmt* HistoryStore::Kept(sqlite3_stmt*& slot, const char* sql)
{
    if (slot == nullptr && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
        slot = nullptr;
        Fail(db_error(db_));
    }
    return slot;
}

void HistoryStore::FinalizeKept()
{
    for (sqlite3_stmt** s :
         {&kept_.begin, &kept_.commit, &kept_.insert_image, &kept_.upsert_series, &kept_.series_id, &kept_.series_last,
          &kept_.insert_sample_by_series, &kept_.move_samples, &kept_.drop_moved_samples}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    for (sqlite3_stmt*& s : kept_.insert_samples) {
        sqlite3_finalize(s);
        s = nullptr;
    }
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
    InsertImage(data_id, type, data, len, time);
}

void HistoryStore::InsertImage(unsigned int data_id, const std::string& type, const unsigned char* data,
                               std::size_t len, double time)
{
    Statement s(db_,
                Kept(kept_.insert_image,
                     "INSERT INTO history (t, data_id, type, image, simulated) VALUES (?1, ?2, ?3, ?4, ?5)"));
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

std::int64_t HistoryStore::LogAlarm(const AlarmTransition& t, bool outbox)
{
    const std::int64_t id = NextAlarmId();
    LogAlarm(id, t, outbox);
    return id;
}

std::int64_t HistoryStore::NextAlarmId()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return next_alarm_id_++;
}

void HistoryStore::LogAlarm(std::int64_t id, const AlarmTransition& t, bool outbox)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The transition and its place in the outbox are one write: a stop at any moment leaves
    // both or neither.
    Exec("BEGIN IMMEDIATE");
    Transaction tx(db_);
    InsertAlarm(id, t);
    if (outbox) {
        Statement q(db_, "INSERT INTO mqtt_outbox (alarm_id) VALUES (?1)");
        q.Bind(1, id);
        q.Step();
    }
    tx.Commit([this] { Exec("COMMIT"); });
}

std::vector<QueuedAlarm> HistoryStore::OutboxAfter(std::int64_t after, std::size_t limit)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_,
                "SELECT a.id, a.t, a.data_id, a.rule, a.seq, a.level, a.signal, a.name, a.text, a.state "
                "FROM mqtt_outbox o JOIN alarm_log a ON a.id = o.alarm_id WHERE o.alarm_id > ?1 "
                "ORDER BY o.alarm_id LIMIT ?2");
    s.Bind(1, after).Bind(2, static_cast<std::int64_t>(limit));
    std::vector<QueuedAlarm> out;
    while (s.Step()) {
        QueuedAlarm q;
        q.id = s.Int(0);
        q.transition = ReadTransition(s, 1);
        out.push_back(std::move(q));
    }
    return out;
}

void HistoryStore::OutboxRemove(std::int64_t alarm_id)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "DELETE FROM mqtt_outbox WHERE alarm_id = ?1");
    s.Bind(1, alarm_id);
    s.Step();
}

std::size_t HistoryStore::OutboxCount()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT COUNT(*) FROM mqtt_outbox");
    return s.Step() ? static_cast<std::size_t>(s.Int(0)) : 0;
}

void HistoryStore::InsertAlarm(std::int64_t id, const AlarmTransition& t)
{
    Statement s(db_,
                "INSERT INTO alarm_log (t, data_id, rule, seq, level, signal, name, text, state, simulated, id) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    s.Bind(11, id);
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
    while (s.Step()) out.push_back(ReadTransition(s, 0));
    return out;
}

HistoryStore::SeriesMap::value_type& HistoryStore::SeriesOf(unsigned int data_id, const std::string& type,
                                                            const std::string& name, const char* unit)
{
    const auto key = std::make_tuple(data_id, name, simulated_);
    auto it = series_.find(key);
    if (it != series_.end()) return *it;
    Series s;
    {
        Statement ins(
            db_,
            Kept(kept_.upsert_series,
                 "INSERT INTO sample_series (data_id, type, name, unit, simulated) VALUES (?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT (data_id, name, simulated) DO UPDATE SET type = excluded.type, unit = excluded.unit"));
        ins.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, type).Bind(3, name).Bind(4, std::string(unit));
        ins.Bind(5, static_cast<std::int64_t>(simulated_));
        ins.Step();
    }
    Statement id(
        db_, Kept(kept_.series_id, "SELECT id FROM sample_series WHERE data_id = ?1 AND name = ?2 AND simulated = ?3"));
    id.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, name).Bind(3, static_cast<std::int64_t>(simulated_));
    if (!id.Step()) Fail("sample series " + name + " was not stored");
    s.id = id.Int(0);
    // A restart carries on from the series' last row: in samples_recent if it has one there (its
    // rows are newer than any of samples_by_series), else the last of samples_by_series.
    if (!recent_last_read_) ReadRecentLast();
    const auto recent = recent_last_.find(s.id);
    if (recent != recent_last_.end()) {
        s.last_time = static_cast<double>(recent->second.first);
        s.last_milli = recent->second.second;
    } else {
        Statement last(db_,
                       Kept(kept_.series_last,
                            "SELECT t, milli FROM samples_by_series WHERE series = ?1 ORDER BY t DESC LIMIT 1"));
        last.Bind(1, s.id);
        if (last.Step()) {
            s.last_time = last.Real(0);
            s.last_milli = last.Int(1);
        }
    }
    return *series_.emplace(key, s).first;
}

void HistoryStore::ReadRecentLast()
{
    // One pass over the recent rounds for every series, rather than one for each series: kept
    // by time, samples_recent has no quick way to a series' last row.
    recent_last_.clear();
    Statement s(db_, "SELECT series, t, milli FROM samples_recent");
    while (s.Step()) {
        const std::pair<std::int64_t, std::int64_t> row{s.Int(1), s.Int(2)};
        const auto [at, added] = recent_last_.try_emplace(s.Int(0), row);
        if (!added && row.first > at->second.first) at->second = row;
    }
    recent_last_read_ = true;
}

void HistoryStore::SaveSamples(double time, const std::vector<ChildValues>& children)
{
    SaveRound(nullptr, 0, time, &children);
}

void HistoryStore::SaveRound(const HistoryImage* images, std::size_t count, double time,
                             const std::vector<ChildValues>* children)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement(db_, Kept(kept_.begin, "BEGIN")).Step();
    try {
        Transaction tx(db_);
        for (std::size_t k = 0; k < count; ++k) {
            const HistoryImage& i = images[k];
            InsertImage(i.data_id, i.type, i.image.data(), i.image.size(), i.time);
        }
        if (children != nullptr) InsertSamples(time, *children);
        tx.Commit([this] { Statement(db_, Kept(kept_.commit, "COMMIT")).Step(); });
    } catch (...) {
        // Rolled back by now. The cached last rows may name rows that were rolled back: read
        // them again next time.
        round_series_.clear();
        series_.clear();
        recent_last_read_ = false;
        throw;
    }
    FitCache(count);
    if (children != nullptr && ++recent_rounds_ >= kSampleMoveRounds) MoveSamples();
}

void HistoryStore::InsertSamples(double time, const std::vector<ChildValues>& children)
{
    // Whole seconds: rounds are seconds apart, and an integer keeps the row small.
    const auto t = static_cast<std::int64_t>(std::floor(time));
    round_rows_.clear();
    std::size_t slot = 0;
    for (const auto& c : children) {
        for (const auto& v : c.values) {
            const std::size_t at = slot++;
            // Thousandths of the unit, as an integer: finer than any reading shows, and half
            // the bytes of a REAL.
            const double scaled = std::round(static_cast<double>(v.value) * kSampleScale);
            if (!v.ok || !std::isfinite(scaled) || std::fabs(scaled) > kMaxSampleMilli) continue;
            if (at >= round_series_.size()) round_series_.resize(at + 1, nullptr);
            SeriesMap::value_type*& known = round_series_[at];
            if (known == nullptr || std::get<0>(known->first) != c.data_id || std::get<1>(known->first) != v.name ||
                std::get<2>(known->first) != simulated_) {
                known = &SeriesOf(c.data_id, c.type, v.name, v.unit);
            }
            Series& s = known->second;
            const auto milli = static_cast<std::int64_t>(scaled);
            if (s.last_time >= 0 && milli == s.last_milli &&
                static_cast<double>(t) - s.last_time < kSampleHeartbeatSeconds)
                continue;
            if (t < moved_below_) {
                InsertMovedSample(s.id, t, milli);
            } else {
                round_rows_.push_back({s.id, milli});
                recent_newest_ = std::max(recent_newest_, t);
            }
            s.last_time = static_cast<double>(t);
            s.last_milli = milli;
        }
    }
    WriteSampleRows(t);
}

void HistoryStore::InsertMovedSample(std::int64_t series, std::int64_t t, std::int64_t milli)
{
    Statement s(db_,
                Kept(kept_.insert_sample_by_series,
                     "INSERT OR REPLACE INTO samples_by_series (series, t, milli) VALUES (?1, ?2, ?3)"));
    s.Bind(1, series).Bind(2, t).Bind(3, milli);
    s.Step();
}

void HistoryStore::WriteSampleRows(std::int64_t t)
{
    // The rows in the order they came, in statements of a power of two rows each (the largest
    // as long as there are as many, then one for each bit of what is left): a round of any size
    // takes a few statements, each prepared once for the store's life. (On a failure the caller
    // rolls back and forgets the last rows.)
    std::size_t next = 0;
    while (next < round_rows_.size()) {
        const std::size_t left = round_rows_.size() - next;
        std::size_t batch = KeptStatements::kSampleBatches - 1;
        while ((std::size_t{1} << batch) > left) --batch;
        const std::size_t rows = std::size_t{1} << batch;
        sqlite3_stmt*& slot = kept_.insert_samples[batch];
        if (slot == nullptr) Kept(slot, insert_sample_rows_sql(rows).c_str());
        Statement many(db_, slot);
        many.Bind(1, t);
        for (std::size_t k = 0; k < rows; ++k, ++next) {
            const int at = 2 + 2 * static_cast<int>(k);
            many.Bind(at, round_rows_[next].series).Bind(at + 1, round_rows_[next].milli);
        }
        many.Step();
    }
}

void HistoryStore::FitCache(std::size_t images)
{
    const std::size_t want = std::min(kCacheFloorPages + series_.size() + 2 * images, kCacheMostPages);
    if (want <= cache_pages_) return;
    // Only a size: a refusal leaves the cache as it was and the round stored.
    const std::string sql = "PRAGMA cache_size=" + std::to_string(want);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) cache_pages_ = want;
}

long HistoryStore::Prune(double cutoff)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // One transaction: one commit for all the tables, and a prune is whole or not at all.
    Exec("BEGIN IMMEDIATE");
    Transaction tx(db_);
    long deleted = 0;
    {
        // A device's newest image stays however old it is. Asked row by row of those past the
        // cutoff, through the indexes, so a prune costs what it deletes, not the whole table
        // (a list of each device's newest made by grouping every row cost 1.5 s at a month's rows).
        Statement s(db_,
                    "DELETE FROM history WHERE t < ?1 AND EXISTS (SELECT 1 FROM history AS newer WHERE "
                    "newer.data_id = history.data_id AND newer.type = history.type AND "
                    "newer.simulated = history.simulated AND newer.id > history.id)");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    {
        Statement s(db_,
                    "DELETE FROM alarm_log WHERE t < ?1 AND id NOT IN "
                    "(SELECT MAX(id) FROM alarm_log GROUP BY data_id, rule, seq, simulated) "
                    "AND id NOT IN (SELECT alarm_id FROM mqtt_outbox)");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    {
        // By series, so the primary key finds the old rows without an index on time.
        Statement s(db_, "DELETE FROM samples_by_series WHERE series IN (SELECT id FROM sample_series) AND t < ?1");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    {
        Statement s(db_, "DELETE FROM samples_recent WHERE t < ?1");
        s.Bind(1, cutoff);
        s.Step();
        deleted += sqlite3_changes(db_);
    }
    tx.Commit([this] { Exec("COMMIT"); });
    return deleted;
}

HistoryReader::HistoryReader(const std::string& path, bool simulated) : simulated_(simulated ? 1 : 0)
{
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot read history store " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, kStoreBusyTimeoutMs);
}

HistoryReader::~HistoryReader()
{
    for (sqlite3_stmt*& s : kept_) sqlite3_finalize(s);
    if (db_ != nullptr) sqlite3_close(db_);
}

sqlite3_stmt* HistoryReader::Kept(std::size_t slot, const char* sql)
{
    sqlite3_stmt*& s = kept_.at(slot);
    if (s == nullptr && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        s = nullptr;
        throw std::runtime_error(db_error(db_));
    }
    return s;
}

std::vector<AlarmTransition> HistoryReader::AlarmLog(const AlarmLogQuery& q)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // An absent filter is bound as NULL and matches every row.
    Statement s(db_,
                "SELECT t, data_id, rule, seq, level, signal, name, text, state FROM alarm_log "
                "WHERE (?1 IS NULL OR data_id = ?1) AND (?2 IS NULL OR level = ?2) AND simulated = ?4 "
                "ORDER BY id DESC LIMIT ?3");
    if (q.data_id) s.Bind(1, static_cast<std::int64_t>(*q.data_id));
    if (q.level) s.Bind(2, static_cast<std::int64_t>(*q.level));
    s.Bind(3, static_cast<std::int64_t>(q.limit)).Bind(4, simulated_);
    std::vector<AlarmTransition> out;
    while (s.Step()) out.push_back(ReadTransition(s, 0));
    return out;
}

std::optional<std::string> HistoryReader::UnitOf(unsigned int data_id, const std::string& name)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT unit FROM sample_series WHERE data_id = ?1 AND name = ?2 AND simulated = ?3");
    s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, name).Bind(3, simulated_);
    if (!s.Step()) return std::nullopt;
    return s.Text(0);
}

std::vector<Sample> HistoryReader::Trend(unsigned int data_id, const std::string& name, double from, double to,
                                         std::size_t max_points)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sample> rows;
    {
        // The value at the start of the window: rows are written only on change.
        Statement s(db_,
                    Kept(0,
                         "SELECT t, value FROM sample_values WHERE data_id = ?1 AND name = ?2 AND "
                         "simulated = ?4 AND t < ?3 ORDER BY t DESC LIMIT 1"));
        s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, name).Bind(3, from).Bind(4, simulated_);
        if (s.Step()) rows.push_back({s.Real(0), s.Real(1)});
    }
    std::int64_t series = 0;
    {
        Statement s(db_, Kept(1, "SELECT id FROM sample_series WHERE data_id = ?1 AND name = ?2 AND simulated = ?3"));
        s.Bind(1, static_cast<std::int64_t>(data_id)).Bind(2, name).Bind(3, simulated_);
        if (!s.Step()) return rows;
        series = s.Int(0);
    }
    // The window's rows from each of the two sample tables in turn, as sample_values holds
    // them; samples_by_series holds only rows older than those of samples_recent. A round's
    // rows in samples_recent are found by a search for each round's time (at most one move's
    // worth of rounds), not by reading every row of the recent rounds.
    const std::size_t first = rows.size();
    std::size_t slot = 2;
    for (const char* sql :
         {"SELECT t, milli / 1000.0 FROM samples_by_series WHERE series = ?1 AND t >= ?2 AND t <= ?3 ORDER BY t",
          "WITH RECURSIVE rounds(t) AS ("
          "SELECT (SELECT MIN(t) FROM samples_recent WHERE t >= ?2) "
          "UNION ALL SELECT (SELECT MIN(t) FROM samples_recent WHERE t > rounds.t) FROM rounds WHERE rounds.t <= ?3) "
          "SELECT r.t, r.milli / 1000.0 FROM rounds JOIN samples_recent r ON r.t = rounds.t AND r.series = ?1 "
          "WHERE rounds.t <= ?3 ORDER BY r.t"}) {
        Statement s(db_, Kept(slot++, sql));
        s.Bind(1, series).Bind(2, from).Bind(3, to);
        while (s.Step()) rows.push_back({s.Real(0), s.Real(1)});
    }
    // In time order already unless the clock was set back across a move.
    const auto earlier = [](const Sample& a, const Sample& b) { return a.time < b.time; };
    const auto window = rows.begin() + static_cast<std::ptrdiff_t>(first);
    if (!std::is_sorted(window, rows.end(), earlier)) std::sort(window, rows.end(), earlier);
    if (max_points == 0 || rows.size() <= max_points || to <= from) return rows;
    // Averages over equal slices of the window, each at its mean time.
    std::vector<Sample> out;
    const double slice = (to - from) / static_cast<double>(max_points);
    std::size_t i = 0;
    while (i < rows.size()) {
        const double start = rows[i].time;
        const auto index = std::floor((start - from) / slice);
        double sum_t = 0, sum_v = 0;
        std::size_t n = 0;
        for (; i < rows.size() && std::floor((rows[i].time - from) / slice) == index; ++i, ++n) {
            sum_t += rows[i].time;
            sum_v += rows[i].value;
        }
        out.push_back({sum_t / static_cast<double>(n), sum_v / static_cast<double>(n)});
    }
    return out;
}

}  // namespace powermon
