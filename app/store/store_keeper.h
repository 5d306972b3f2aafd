// What the controller needs beside the history store to lose nothing when the store fails: the
// alarm transitions it could not take, kept in memory under the rows they were given and written,
// oldest first, as soon as it takes writes again; and a watch on the store's file, so that a
// store deleted or replaced under a running powermon is said within a few seconds, and what was
// stored into it since is said at the stop. Called from the worker thread and at the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "app/store/history_store.h"

namespace powermon {

class StoreKeeper {
public:
    explicit StoreKeeper(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

    // Logs `t` (with `outbox`: for the broker) after the transitions still waiting, and returns
    // the row it keeps whether or not the store took it. When the store failed, `error` says why
    // and the transition waits, not for the outbox: the caller hands it to the broker itself.
    std::int64_t Log(HistoryStore& store, const AlarmTransition& t, bool outbox, std::string& error);
    // Writes the transitions waiting; false with `error` while the store still fails.
    bool Retry(HistoryStore& store, std::string& error);
    // After each stored round: what the store has is counted, and a file deleted or replaced
    // under it is said once. The file is looked at after the first round and then after a round
    // at most every kLookEvery, not every round (each look is a system call).
    void AfterRound(const HistoryStore& store);
    // At the stop, before the store closes: one more try, then what did not reach the store.
    void AtStop(HistoryStore& store);

    std::size_t Waiting();

    // Transitions kept waiting at most; beyond it the oldest are let go (and counted).
    static constexpr std::size_t kMaxWaiting = 10000;
    static constexpr std::chrono::seconds kLookEvery{5};

private:
    struct Pending {
        std::int64_t id = 0;
        AlarmTransition transition;
        bool outbox = false;
    };
    bool WriteWaiting(HistoryStore& store, std::string& error);  // with mutex_ held

    std::shared_ptr<spdlog::logger> log_;
    std::mutex mutex_;
    std::deque<Pending> waiting_;
    unsigned long let_go_ = 0;
    // The store's file, once it was found deleted or replaced, and what was stored since.
    std::string file_problem_;
    unsigned long rounds_since_ = 0;
    unsigned long alarms_since_ = 0;
    // Stored since the last look that found the file in place: a look that finds it gone
    // counts them as stored since, as they may have gone into the lost file.
    unsigned long rounds_unlooked_ = 0;
    unsigned long alarms_unlooked_ = 0;
    std::optional<std::chrono::steady_clock::time_point> next_look_;
};

}  // namespace powermon
