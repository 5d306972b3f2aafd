// The history store: every image a device hands over with SaveDeviceHistory, and the log of
// alarm transitions, in one SQLite file (WAL journal). Old rows are pruned by the retention
// setting, but the newest image of each device and the last transition of each alarm are always
// kept, so a restart after a long stop still restores the devices and knows which alarms are up.
// The file carries powermon's application id and a schema version, so a SQLite file made by
// another program is refused, never altered. Rows written while polling the built-in simulated
// unit are marked (`simulated` = 1) and kept apart: a run against a real unit never restores a
// simulated image or takes over a simulated alarm, and the other way round. All statements bind
// their values. Safe to call from several threads.
// Beside the images it keeps the named values of every child (samples, in thousandths of their
// unit), one row per value when it changed since its last row or when that row is a minute old,
// so a trend is one query:
//   SELECT t, value FROM sample_values WHERE data_id = 1002 AND name = 'v' AND t >= ...
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/site/alarm_transition.h"

struct sqlite3;
struct sqlite3_stmt;

namespace powermon {

struct ChildValues;

// "PMON": written as PRAGMA application_id into every store powermon makes.
constexpr std::int32_t kStoreApplicationId = 0x504D4F4E;
// PRAGMA user_version of the store's layout; a store of a higher version is refused. 2: the
// samples (sample_series, samples, the view sample_values). 3: the samples in two tables, the
// recent rounds' by time and the rest by series, read together through the view samples.
constexpr std::int32_t kStoreSchemaVersion = 3;
// A writer that finds the file locked (another writer of the store) waits this long.
constexpr int kStoreBusyTimeoutMs = 5000;

// One statement of the store's layout; `table` is the table it makes or indexes.
struct SchemaStatement {
    const char* table;
    const char* sql;
};

// A transition waiting in the outbox for the broker's acknowledgement; `id` is its row in the
// alarm log, which only grows, so it orders the transitions and names each one.
// An image a device handed over, waiting to be stored with the rest of its round.
struct HistoryImage {
    unsigned int data_id = 0;
    std::string type;
    std::vector<unsigned char> image;
    double time = 0;  // seconds since 1970 (UTC), when it was handed over
};

struct QueuedAlarm {
    std::int64_t id = 0;
    AlarmTransition transition;
};

class HistoryStore {
public:
    // Opens or creates the store and proves it writable (one write transaction that creates
    // what is missing of the layout). Throws ConfigError naming the file when it is not a
    // regular file, not a SQLite file, another program's SQLite file, read-only, held by another
    // writer, or cannot be written (a full disk); a file it created then is removed again.
    explicit HistoryStore(const std::string& path, int busy_timeout_ms = kStoreBusyTimeoutMs);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // What follows is written for, and read back from, runs against the simulated unit.
    void MarkSimulated(bool simulated) { simulated_ = simulated ? 1 : 0; }

    void SaveImage(unsigned int data_id, const std::string& type, const unsigned char* data, std::size_t len,
                   double time);
    // The newest image of the device, if any.
    std::optional<std::vector<unsigned char>> NewestImage(unsigned int data_id, const std::string& type);
    std::size_t ImageCount(unsigned int data_id, const std::string& type);

    // Logs a transition; with `outbox` it also waits in the outbox until the broker has it.
    // Returns its row in the alarm log.
    std::int64_t LogAlarm(const AlarmTransition& t, bool outbox = false);
    // The row the next transition takes: one above the highest in the alarm log at the open,
    // counting on in memory, so a transition keeps its number even when the store cannot take it
    // and is written under it later. Numbers only grow.
    std::int64_t NextAlarmId();
    // Logs a transition under the row NextAlarmId gave it.
    void LogAlarm(std::int64_t id, const AlarmTransition& t, bool outbox);
    // Outbox rows after `after`, oldest first, at most `limit`.
    std::vector<QueuedAlarm> OutboxAfter(std::int64_t after, std::size_t limit);
    void OutboxRemove(std::int64_t alarm_id);
    std::size_t OutboxCount();
    // The newest transition of every alarm: what was active when the program last stopped.
    std::vector<AlarmTransition> LastTransitions();

    // The values of one round, stamped with `time`: a row for each value that changed since its
    // last row or whose last row is kSampleHeartbeatSeconds old. Refused values get no row.
    void SaveSamples(double time, const std::vector<ChildValues>& children);
    static constexpr double kSampleHeartbeatSeconds = 60;
    // The recent rounds' samples are kept by time, so a round writes the last page or two of
    // samples_recent; when it holds this many rounds, they are moved in one statement, by
    // series, into samples_by_series, which then takes a few pages per series per move rather
    // than one per series per round.
    static constexpr int kSampleMoveRounds = 64;
    // A round in one transaction: its `count` images, and with `children` its values stamped
    // with `time`, as SaveImage and SaveSamples would store them. Either all of it is stored
    // or, when this throws, nothing.
    void SaveRound(const HistoryImage* images, std::size_t count, double time,
                   const std::vector<ChildValues>* children);

    // Deletes rows older than `cutoff` (seconds since 1970), keeping the newest image of each
    // device, the newest transition of each alarm and every transition still in the outbox.
    // Returns the rows deleted.
    long Prune(double cutoff);

    const std::string& Path() const { return path_; }
    // What the open changed of an older store's layout, for the log; empty when nothing.
    const std::string& Migration() const { return migration_; }
    // Why the last move of recent samples failed, once (the rows stay where they were and are
    // moved at a later round); empty when there is nothing new to say.
    std::string TakeMoveProblem();
    // Empty while the file at Path() is the one opened; else what became of it ("was deleted",
    // "was replaced by another file"): what is written from then on goes into a file no one
    // will find.
    std::string FileProblem() const;
    // The lock file that keeps the store to this process.
    const std::string& LockFile() const { return lock_file_; }

private:
    // Takes the store's lock (FILE.lock, holding the pid, flock'ed for the whole run); throws
    // ConfigError naming the holder when another process has it.
    void Lock();
    void Unlock();
    void Open(int busy_timeout_ms);
    void CheckOwnership();
    // Within the open's transaction, before the layout is created: a store of layout 2 keeps
    // its samples table, renamed, as the one by series.
    void MigrateSamples();
    // Reads where the samples stand: the rounds in samples_recent and the time below which
    // rows belong in samples_by_series.
    void ReadSampleBounds();
    // After a round's commit: moves the rows of samples_recent into samples_by_series, in a
    // transaction of its own.
    void MoveSamples();
    void ReadRecentLast();  // into recent_last_
    std::int64_t Pragma(const char* sql);
    struct Series {
        std::int64_t id = 0;
        double last_time = -1;
        std::int64_t last_milli = 0;
    };
    using SeriesMap = std::map<std::tuple<unsigned int, std::string, int>, Series>;
    // The statements every round runs, prepared at their first use and kept until the store
    // closes: preparing them anew each round cost more than running them.
    struct KeptStatements {
        sqlite3_stmt* begin = nullptr;
        sqlite3_stmt* commit = nullptr;
        sqlite3_stmt* insert_image = nullptr;
        // A series' row and its last sample, for each value the first time it is stored.
        sqlite3_stmt* upsert_series = nullptr;
        sqlite3_stmt* series_id = nullptr;
        sqlite3_stmt* series_last = nullptr;
        // Sample rows: [k] writes 2^k rows at once.
        static constexpr std::size_t kSampleBatches = 8;
        std::array<sqlite3_stmt*, kSampleBatches> insert_samples{};
        // A row older than what was moved (the clock was set back), straight to its place.
        sqlite3_stmt* insert_sample_by_series = nullptr;
        sqlite3_stmt* move_samples = nullptr;
        sqlite3_stmt* drop_moved_samples = nullptr;
    };
    struct SampleRow {
        std::int64_t series = 0;
        std::int64_t milli = 0;
    };
    sqlite3_stmt* Kept(sqlite3_stmt*& slot, const char* sql);
    void FinalizeKept();
    void Exec(const char* sql);
    void AddSimulatedColumn(const char* table);
    void InsertAlarm(std::int64_t id, const AlarmTransition& t);
    // Within a transaction, with mutex_ held.
    void InsertImage(unsigned int data_id, const std::string& type, const unsigned char* data, std::size_t len,
                     double time);
    void InsertSamples(double time, const std::vector<ChildValues>& children);
    void WriteSampleRows(std::int64_t t);  // round_rows_, all stamped t
    void InsertMovedSample(std::int64_t series, std::int64_t t, std::int64_t milli);
    // Grows the page cache to what a round of `images` images and the known series writes.
    void FitCache(std::size_t images);
    [[noreturn]] void Fail(const std::string& what) const;
    SeriesMap::value_type& SeriesOf(unsigned int data_id, const std::string& type, const std::string& name,
                                    const char* unit);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    int simulated_ = 0;
    int lock_fd_ = -1;
    std::string lock_file_;
    // The file opened, to tell when the name stands for another file or none.
    unsigned long long file_dev_ = 0;
    unsigned long long file_ino_ = 0;
    std::int64_t next_alarm_id_ = 1;
    SeriesMap series_;
    // The series of each value of the last round, in the order of its values: the next round
    // lists the same values in the same order, so each finds its series without a search.
    std::vector<SeriesMap::value_type*> round_series_;
    KeptStatements kept_;
    std::vector<SampleRow> round_rows_;  // the rows of the round being stored
    std::size_t cache_pages_ = 0;  // the page cache's size as last set
    std::string migration_;
    // Rows of samples_by_series are all older than this, those of samples_recent none: a row
    // lives in one of them, never both.
    std::int64_t moved_below_ = INT64_MIN;
    int recent_rounds_ = 0;  // the rounds stored since the last move
    std::int64_t recent_newest_ = INT64_MIN;  // the newest time written to samples_recent
    std::string move_problem_;
    // The newest row in samples_recent of each series that has one there (time, value), read
    // once for the series first met after the open or a failed round.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> recent_last_;
    bool recent_last_read_ = false;
};

struct Sample {
    double time = 0;
    double value = 0;
};

struct AlarmLogQuery {
    std::optional<unsigned int> data_id;
    std::optional<std::uint32_t> level;
    std::size_t limit = 100;
};

// The store as the page reads it: its own read-only connection, so a reader never holds the
// writer's lock (WAL: readers and the writer do not block each other). Safe from several threads.
class HistoryReader {
public:
    // Reads the rows of runs against the simulated unit, or those of real units. Throws
    // std::runtime_error when the store cannot be opened.
    explicit HistoryReader(const std::string& path, bool simulated = false);
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // Alarm transitions, newest first.
    std::vector<AlarmTransition> AlarmLog(const AlarmLogQuery& q);
    // The samples of one value between two times (seconds since 1970), oldest first, and the last
    // one before `from` (the value at the start of the window) if there is one. At most
    // `max_points`: a longer series is averaged over equal slices of the window.
    std::vector<Sample> Trend(unsigned int data_id, const std::string& name, double from, double to,
                              std::size_t max_points);
    // The unit kept with a value's samples; nullopt when the store has none of that value.
    std::optional<std::string> UnitOf(unsigned int data_id, const std::string& name);

private:
    // A statement the trend runs, prepared at its first use and kept until the reader closes.
    sqlite3_stmt* Kept(std::size_t slot, const char* sql);
    std::int64_t simulated_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::array<sqlite3_stmt*, 4> kept_{};
};

}  // namespace powermon
