// The history store as the site's first output: it records the site's facts before any sink is
// handed them, and what it decides goes with each fact to the sinks. A transition is numbered
// and logged here (with its place in the broker's outbox when a sink sends from it), and the
// sinks hear of it with that number and whether it is logged; a round's images and values are
// one transaction, and the sinks hear that an image is stored only once it is committed.
// A failing store (a full disk, a file size limit) is said when it begins, at most once a minute
// while it lasts, when it ends and at the stop, and raises the site's alarm "the history store
// fails" through the hook the controller gives; polling goes on.
//
// Threads: Log, Image, Round and Prune come from the check-task worker, NewestImage from the
// thread that starts powermon, AtStop from the one that stops it once the worker has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "app/common/fault_notice.h"
#include "app/site/alarm_transition.h"
#include "app/site/site_sink.h"
#include "app/site/site_view.h"
#include "app/store/history_store.h"
#include "app/store/store_keeper.h"

namespace powermon {

// The site's own alarm of a failing store, on the master's data id.
constexpr const char* kStoreFailingKey = "site.store_failing";

class StoreSink {
public:
    using Clock = std::function<double()>;
    // Raises (true, with its text) or clears (false) the site's alarm of a failing store.
    using AlarmHook = std::function<void(bool active, const std::string& text)>;

    // `now`: the time failures are counted in (the event clock).
    StoreSink(std::unique_ptr<HistoryStore> store, double retention_days, std::shared_ptr<spdlog::logger> log,
              Clock now);
    StoreSink(const StoreSink&) = delete;
    StoreSink& operator=(const StoreSink&) = delete;

    // Prunes the store and reads the newest transition of every alarm: what was up at the last
    // stop. Throws ConfigError naming the store when it cannot be read or pruned.
    std::vector<AlarmTransition> Open();
    void SetAlarmHook(AlarmHook hook) { alarm_hook_ = std::move(hook); }
    // Every transition also waits in the outbox until the broker has it (a sink takes it).
    void SetOutbox(bool outbox) { outbox_ = outbox; }

    // Numbers `t` (its event id) and logs it; true when it is in the alarm log now. One the
    // store cannot take keeps its number and is written under it once the store takes writes.
    bool Log(AlarmTransition& t);
    // An image a child handed over. With `with_round` (inside a round's check task) it waits
    // for the round's values; else it is stored now and `then` hear that it is.
    void Image(unsigned int data_id, const std::string& type, const unsigned char* data, std::size_t len,
               bool with_round, const std::vector<SiteSink*>& then);
    // The images waiting and, with `round`, the round's values, in one transaction; then `then`
    // hear of each image stored. Nothing is said of a round the store did not take.
    void Round(const Snapshot* round, const std::vector<SiteSink*>& then);
    // The device's newest stored image, for its restore; nothing when there is none or the
    // store cannot be read (said as a failing store).
    std::optional<std::vector<unsigned char>> NewestImage(unsigned int data_id, const std::string& type);
    // At the stop, with the worker stopped: the images of a round cut short, one more try for
    // the transitions waiting, and what is lost or still failing said. The store stays open for
    // the sinks' Stopping (the broker empties the outbox).
    void AtStop(const std::vector<SiteSink*>& then);

    // After the sinks' Stopping: closes the store (and removes its lock file). Nothing else is
    // called after it.
    void Close() { store_.reset(); }

    HistoryStore& Store() { return *store_; }

    // Pruning runs at the open and then after this many stored images.
    static constexpr unsigned long kSavesPerPrune = 500;

private:
    void Prune();
    void Failed(const char* what, const std::exception& e);
    void Worked();
    void Raise(bool active, const std::string& text);

    std::unique_ptr<HistoryStore> store_;
    double retention_seconds_;
    std::shared_ptr<spdlog::logger> log_;
    Clock now_;
    AlarmHook alarm_hook_;
    bool outbox_ = false;
    StoreKeeper keeper_;
    // Failures come from the worker and from the start (a restore).
    std::mutex notice_mutex_;
    FaultNotice notice_;
    unsigned long saves_since_prune_ = 0;  // worker only
    // Worker only: the images of the round whose check tasks run, waiting for its values; the
    // buffers beyond images_waiting_ are kept for the next round.
    std::vector<HistoryImage> waiting_images_;
    std::size_t images_waiting_ = 0;
};

}  // namespace powermon
