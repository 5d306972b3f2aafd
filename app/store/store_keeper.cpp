/*
 * Holds alarm transitions that the history store could not take and writes them later, oldest
 * first, under the row numbers they were given at the start. Log queues each new transition and
 * tries at once to empty the queue; Retry and AtStop try again. AfterRound counts rounds and looks
 * from time to time whether the store's file is still the one opened, so that AtStop can say how
 * much went into a lost file. One mutex guards the queue and the counters.
 */
#include "app/store/store_keeper.h"

#include <exception>

#include "app/common/text_escape.h"

namespace powermon {

namespace {

std::string counted(unsigned long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::int64_t StoreKeeper::Log(HistoryStore& store, const AlarmTransition& t, bool outbox, std::string& error)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t id = store.NextAlarmId();
    // A full queue gives up its oldest entry, whose number is already taken and stays unused in
    // the alarm log; let_go_ keeps the loss for the report at the stop.
    if (waiting_.size() >= kMaxWaiting) {
        waiting_.pop_front();
        ++let_go_;
    }
    waiting_.push_back({id, t, outbox});
    if (WriteWaiting(store, error)) return id;
    // The caller sends it to the broker at once; written later it is not sent again.
    waiting_.back().outbox = false;
    return id;
}

bool StoreKeeper::Retry(HistoryStore& store, std::string& error)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return WriteWaiting(store, error);
}

// Call with mutex_ held, since it does not lock. An entry leaves the queue only after LogAlarm
// returns, so a throw keeps it in front and nothing newer overtakes it.
bool StoreKeeper::WriteWaiting(HistoryStore& store, std::string& error)
{
    while (!waiting_.empty()) {
        const Pending& w = waiting_.front();
        try {
            store.LogAlarm(w.id, w.transition, w.outbox);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        ++(file_problem_.empty() ? alarms_unlooked_ : alarms_since_);
        waiting_.pop_front();
    }
    return true;
}

std::size_t StoreKeeper::Waiting()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

void StoreKeeper::AfterRound(const HistoryStore& store)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!file_problem_.empty()) {
        ++rounds_since_;
        return;
    }
    ++rounds_unlooked_;
    const auto now = std::chrono::steady_clock::now();
    // next_look_ is empty at first, so the first round always looks.
    if (next_look_ && now < *next_look_) return;
    next_look_ = now + kLookEvery;
    file_problem_ = store.FileProblem();
    if (file_problem_.empty()) {
        rounds_unlooked_ = 0;
        alarms_unlooked_ = 0;
        return;
    }
    // What was stored since the last look that found the file may have gone into the lost one.
    rounds_since_ = rounds_unlooked_;
    alarms_since_ = alarms_unlooked_;
    log_->error("history store {} {} while powermon runs: what is stored from now on goes into a file no one will "
                "find; restart powermon to make a new store",
                terminal_text(store.Path()), file_problem_);
}

void StoreKeeper::AtStop(HistoryStore& store)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    if (!WriteWaiting(store, error) || let_go_ > 0) {
        // With 2 still waiting and 1 let go, the message counts 3, but its event ids span only the
        // 2 waiting.
        const unsigned long lost = waiting_.size() + let_go_;
        log_->error("history store {}: {} never reached it before the stop{} ({}); they are in the log and the "
                    "events only",
                    terminal_text(store.Path()), counted(lost, "alarm transition", "alarm transitions"),
                    waiting_.empty() ? std::string()
                                     : ", event ids " + std::to_string(waiting_.front().id) + " to " +
                            std::to_string(waiting_.back().id),
                    terminal_text(error.empty() ? std::string("too many waited") : error));
    }
    // The file may have vanished since the last look, so the stop looks once more.
    if (file_problem_.empty()) {
        file_problem_ = store.FileProblem();
        rounds_since_ = rounds_unlooked_;
        alarms_since_ = alarms_unlooked_;
    }
    if (!file_problem_.empty()) {
        log_->error("history store {} {} while powermon ran: {} and {} stored since are lost with it",
                    terminal_text(store.Path()), file_problem_, counted(rounds_since_, "round", "rounds"),
                    counted(alarms_since_, "alarm transition", "alarm transitions"));
    }
}

}  // namespace powermon
