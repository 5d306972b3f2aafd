// The history store: every image a device hands over with SaveDeviceHistory, and the log of
// alarm transitions, in one SQLite file (WAL journal). Old rows are pruned by the retention
// setting, but the newest image of each device and the last transition of each alarm are always
// kept, so a restart after a long stop still restores the devices and knows which alarms are up.
// All statements bind their values. Safe to call from several threads.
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

class HistoryStore {
public:
    // Opens or creates the store; throws ConfigError naming the file when it cannot.
    explicit HistoryStore(const std::string& path);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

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
    void Exec(const char* sql);
    [[noreturn]] void Fail(const std::string& what) const;

    std::string path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace powermon
