// The worker thread that runs the devices' check tasks in the order they were handed over.
// Stop() lets every task already queued run before it returns. When the queue ran deep (the
// store slow for a while) and has been worked off, the memory the waiting tasks held is given
// back to the system, so a burst leaves no lasting rise in resident memory.
//
// The worker sleeps on a semaphore rather than a condition variable: a round's handoff is then
// one wake by the poster and one wait by the worker, with the queue's lock never contended (a
// condition variable's wait takes the lock back in a way that makes its next unlock a system call).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <semaphore.h>

namespace powermon {

class Worker {
public:
    using Task = std::function<void()>;
    using ErrorSink = std::function<void(const char* what)>;

    // `on_start` runs first on the worker's thread; `on_idle` there each time its queue runs
    // empty, before it waits (and before Drain returns).
    explicit Worker(ErrorSink on_error, std::function<void()> on_start = {}, std::function<void()> on_idle = {});
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues a task; after Stop() it runs at once on the caller's thread, so nothing is lost.
    // It wakes the worker, unless the calling thread holds its wakes.
    void Post(Task task);
    // From here on the calling thread's tasks wait in the queue until it calls WakeHeld() (or
    // Drain() or Stop()): a thread that posts a few tasks in one piece of work wakes the worker
    // once for them all, when it is done, rather than have it run the first while it posts the
    // next. One thread holds at a time; ReleaseWakes() ends it and wakes for what waits.
    void HoldWakes();
    void WakeHeld();
    void ReleaseWakes();
    // Runs what is queued, then ends the thread.
    void Stop();
    // Waits until every task queued so far has run.
    void Drain();

private:
    void Run();
    // With the queue just run empty and the lock held: the idle hook, and the heap trimmed
    // after a deep queue. The lock is let go meanwhile.
    void RunEmpty(std::unique_lock<std::mutex>& lock);
    // With the lock held: true when the worker sleeps, and it is counted as woken; the caller
    // then posts the semaphore once it has let go of the lock.
    bool TakeSleeper();
    void Wake();

    ErrorSink on_error_;
    std::function<void()> on_start_;
    std::function<void()> on_idle_;
    std::mutex mutex_;
    sem_t wake_{};  // posted once for each time the worker went to sleep
    bool sleeping_ = false;  // the worker waits on wake_ (or is about to)
    std::condition_variable idle_;
    std::deque<Task> queue_;
    std::size_t deepest_ = 0;  // the queue's length at most since it was last empty
    bool stopping_ = false;
    bool busy_ = false;
    std::thread::id holder_;  // whose tasks wait for WakeHeld()
    bool held_ = false;  // some of them are queued
    std::thread thread_;
};

}  // namespace powermon
