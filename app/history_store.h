// The history store: every image a device hands over with SaveDeviceHistory, and the log of
// alarm transitions, in one SQLite file (WAL journal). Old rows are pruned by the retention
// setting, but the newest image of each device and the last transition of each alarm are always
// kept, so a restart after a long stop still restores the devices and knows which alarms are up.
// The file carries powermon's application id and a schema version, so a SQLite file made by
// another program is refused, never altered. Rows written while polling the built-in simulated
// unit are marked (`simulated` = 1) and kept apart: a run against a real unit never restores a
// simulated image or takes over a simulated alarm, and the other way round. All statements bind
// their values. Safe to call from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace powermon {

struct AlarmTransition {
    double time = 0;  // seconds since 1970 (UTC)
    unsigned int data_id = 0;
    std::string key;
    std::uint32_t seq = 0;
    std::uint32_t level = 0;
    std::string signal;
    std::string name;
    std::string text;
    bool raised = false;
};

// "PMON": written as PRAGMA application_id into every store powermon makes.
constexpr std::int32_t kStoreApplicationId = 0x504D4F4E;
// PRAGMA user_version of the store's layout; a store of a higher version is refused.
constexpr std::int32_t kStoreSchemaVersion = 1;
// A writer that finds the file locked (another writer of the store) waits this long.
constexpr int kStoreBusyTimeoutMs = 5000;

// One statement of the store's layout; `table` is the table it makes or indexes.
struct SchemaStatement {
    const char* table;
    const char* sql;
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

    void LogAlarm(const AlarmTransition& t);
    // The newest transition of every alarm: what was active when the program last stopped.
    std::vector<AlarmTransition> LastTransitions();

    // Deletes rows older than `cutoff` (seconds since 1970), keeping the newest image of each
    // device and the newest transition of each alarm. Returns the rows deleted.
    long Prune(double cutoff);

    const std::string& Path() const { return path_; }

private:
    void Open(int busy_timeout_ms);
    void CheckOwnership();
    std::int64_t Pragma(const char* sql);
    void Exec(const char* sql);
    void AddSimulatedColumn(const char* table);
    [[noreturn]] void Fail(const std::string& what) const;

    std::string path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    int simulated_ = 0;
};

}  // namespace powermon
