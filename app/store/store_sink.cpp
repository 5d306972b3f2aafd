#include "app/store/store_sink.h"

#include <exception>
#include <stdexcept>

#include "app/common/errors.h"
#include "app/common/text_escape.h"

namespace powermon {

namespace {

constexpr double kSecondsPerDay = 86400.0;
// A failing store is said when it begins, when it ends, and at most this often in between.
constexpr double kFailureRepeatSeconds = 60.0;

}  // namespace

StoreSink::StoreSink(std::unique_ptr<HistoryStore> store, double retention_days, std::shared_ptr<spdlog::logger> log,
                     Clock now)
    : store_(std::move(store)),
      retention_seconds_(retention_days * kSecondsPerDay),
      log_(std::move(log)),
      now_(std::move(now)),
      keeper_(log_),
      notice_(kFailureRepeatSeconds)
{
}

std::vector<AlarmTransition> StoreSink::Open()
{
    try {
        if (!store_->Migration().empty())
            log_->info("history store {}: {}", terminal_text(store_->Path()), store_->Migration());
        const long pruned = store_->Prune(wall_clock() - retention_seconds_);
        if (pruned > 0) log_->info("history store {}: pruned {} old rows", terminal_text(store_->Path()), pruned);
        return store_->LastTransitions();
    } catch (const std::exception& e) {
        throw ConfigError("history store " + store_->Path() + ": " + e.what());
    }
}

bool StoreSink::Log(AlarmTransition& t)
{
    std::string error;
    t.event_id = keeper_.Log(*store_, t, outbox_, error);
    if (error.empty()) {
        Worked();
        return true;
    }
    // The store's own alarm waits with the others; its failed write is the fault it reports,
    // not one more.
    if (t.key != kStoreFailingKey) Failed("logging an alarm", std::runtime_error(error));
    return false;
}

void StoreSink::Image(unsigned int data_id, const std::string& type, const unsigned char* data, std::size_t len,
                      bool with_round, const std::vector<SiteSink*>& then)
{
    if (with_round) {
        if (images_waiting_ == waiting_images_.size()) waiting_images_.emplace_back();
        HistoryImage& i = waiting_images_[images_waiting_++];
        i.data_id = data_id;
        i.type = type;
        i.image.assign(data, data + len);
        i.time = wall_clock();
        return;
    }
    try {
        store_->SaveImage(data_id, type, data, len, wall_clock());
    } catch (const std::exception& e) {
        // The image is not stored, so no history event claims it was.
        Failed("storing a history image", e);
        return;
    }
    Worked();
    for (SiteSink* s : then) s->Stored(data_id, type, len);
    if (++saves_since_prune_ >= kSavesPerPrune) Prune();
}

void StoreSink::Round(const Snapshot* round, const std::vector<SiteSink*>& then)
{
    if (round == nullptr && images_waiting_ == 0) return;
    const std::size_t n = images_waiting_;
    images_waiting_ = 0;
    try {
        // The first n entries are this round's; those after them are buffers kept for reuse.
        store_->SaveRound(waiting_images_.data(), n, round != nullptr ? round->time : 0,
                          round != nullptr ? &round->children : nullptr);
    } catch (const std::exception& e) {
        // Nothing of the round is stored, so no history event claims an image was.
        Failed(n > 0 ? "storing a history image" : "storing the values", e);
        return;
    }
    Worked();
    if (const std::string moved = store_->TakeMoveProblem(); !moved.empty()) {
        log_->warn("history store {}: {}", terminal_text(store_->Path()), terminal_text(moved));
    }
    // The store takes writes: the transitions it missed go in now, and its file is looked at.
    std::string error;
    if (!keeper_.Retry(*store_, error)) Failed("logging an alarm", std::runtime_error(error));
    keeper_.AfterRound(*store_);
    for (std::size_t k = 0; k < n; ++k) {
        const HistoryImage& i = waiting_images_[k];
        for (SiteSink* s : then) s->Stored(i.data_id, i.type, i.image.size());
    }
    saves_since_prune_ += n;
    if (saves_since_prune_ >= kSavesPerPrune) Prune();
}

std::optional<std::vector<unsigned char>> StoreSink::NewestImage(unsigned int data_id, const std::string& type)
{
    try {
        return store_->NewestImage(data_id, type);
    } catch (const std::exception& e) {
        Failed("reading a history image", e);
        return std::nullopt;
    }
}

void StoreSink::AtStop(const std::vector<SiteSink*>& then)
{
    // A round cut short by the stop: the images its check tasks handed over are stored.
    Round(nullptr, then);
    keeper_.AtStop(*store_);
    const std::lock_guard<std::mutex> lock(notice_mutex_);
    const auto r = notice_.Recovered(now_());
    if (r.say == FaultNotice::Say::Ended) {
        log_->error("history store {} still failing at the stop: {} failed in {:.0f} s", terminal_text(store_->Path()),
                    counted(r.total, "write", "writes"), r.seconds);
    }
}

void StoreSink::Prune()
{
    saves_since_prune_ = 0;
    try {
        store_->Prune(wall_clock() - retention_seconds_);
    } catch (const std::exception& e) {
        Failed("pruning old rows", e);
    }
}

void StoreSink::Failed(const char* what, const std::exception& e)
{
    bool began = false;
    const std::string path = terminal_text(store_->Path());
    {
        const std::lock_guard<std::mutex> lock(notice_mutex_);
        const auto r = notice_.Failed(now_());
        began = r.say == FaultNotice::Say::Began;
        if (began) {
            log_->error("history store {}: {} failed: {}; polling goes on", path, what, terminal_text(e.what()));
        } else if (r.say == FaultNotice::Say::Continues) {
            log_->error("history store {} still fails: {} failed since the last report, {} in {:.0f} s ({}: {})", path,
                        counted(r.since_said, "write", "writes"), r.total, r.seconds, what, terminal_text(e.what()));
        }
    }
    // Without the lock: after the stop the alarm is applied here and now, and stores.
    if (began) Raise(true, path + ": " + e.what());
}

void StoreSink::Worked()
{
    {
        const std::lock_guard<std::mutex> lock(notice_mutex_);
        const auto r = notice_.Recovered(now_());
        if (r.say == FaultNotice::Say::Ended) {
            log_->info("history store {} works again: {} failed in {:.0f} s", terminal_text(store_->Path()),
                       counted(r.total, "write", "writes"), r.seconds);
        }
    }
    // Also one left up by an earlier run: the store has just taken a write. Without the lock, as
    // the clearance is stored (at once, after the stop).
    Raise(false, {});
}

void StoreSink::Raise(bool active, const std::string& text)
{
    if (alarm_hook_) alarm_hook_(active, text);
}

}  // namespace powermon
