#include "app/controller/worker.h"

#include <cerrno>
#include <exception>

#include <malloc.h>

namespace powermon {

namespace {

// A round hands over a few tasks; this many waiting means the worker fell well behind.
constexpr std::size_t kDeepQueue = 64;

}  // namespace

Worker::Worker(ErrorSink on_error, std::function<void()> on_start, std::function<void()> on_idle)
    : on_error_(std::move(on_error)),
      on_start_(std::move(on_start)),
      on_idle_(std::move(on_idle))
{
    ::sem_init(&wake_, 0, 0);
    thread_ = std::thread([this] { Run(); });
}

Worker::~Worker()
{
    Stop();
    ::sem_destroy(&wake_);
}

bool Worker::TakeSleeper()
{
    if (!sleeping_) return false;
    sleeping_ = false;
    return true;
}

void Worker::Wake() { ::sem_post(&wake_); }

void Worker::Post(Task task)
{
    if (!task) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(task));
            if (queue_.size() > deepest_) deepest_ = queue_.size();
            if (holder_ == std::this_thread::get_id()) {
                held_ = true;
            } else if (TakeSleeper()) {
                lock.unlock();
                Wake();
            }
            return;
        }
    }
    try {
        task();
    } catch (const std::exception& e) {
        if (on_error_) on_error_(e.what());
    }
}

void Worker::HoldWakes()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    holder_ = std::this_thread::get_id();
}

void Worker::WakeHeld()
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) return;
        held_ = false;
        wake = TakeSleeper();
    }
    // Woken after the lock is given back, the worker finds it free.
    if (wake) Wake();
}

void Worker::ReleaseWakes()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        holder_ = std::thread::id();
    }
    WakeHeld();
}

void Worker::Stop()
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake = TakeSleeper();
    }
    if (wake) Wake();
    if (thread_.joinable()) thread_.join();
}

void Worker::Drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        held_ = false;
        if (TakeSleeper()) Wake();
    }
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Worker::Run()
{
    if (on_start_) on_start_();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            // Asleep until a poster counts it woken and posts: one post a sleep.
            sleeping_ = true;
            lock.unlock();
            int waited = 0;
            do {
                waited = ::sem_wait(&wake_);
            } while (waited != 0 && errno == EINTR);
            lock.lock();
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            if (on_error_) on_error_(e.what());
        } catch (...) {
            if (on_error_) on_error_("unknown exception");
        }
        // The task and what it holds (a device's shared pointer) go before the next one runs.
        task = nullptr;
        lock.lock();
        if (queue_.empty()) RunEmpty(lock);
        busy_ = false;
        if (queue_.empty()) {
            deepest_ = 0;
            idle_.notify_all();
        }
    }
    busy_ = false;
    idle_.notify_all();
}

void Worker::RunEmpty(std::unique_lock<std::mutex>& lock)
{
    const bool was_deep = deepest_ >= kDeepQueue;
    deepest_ = 0;
    if (!on_idle_ && !was_deep) return;
    lock.unlock();
    if (on_idle_) on_idle_();
    // What the waiting tasks held was freed into holes of the heap, which malloc keeps unless
    // asked. Done before the worker counts as idle, so Drain() sees it done.
    if (was_deep) ::malloc_trim(0);
    lock.lock();
}

}  // namespace powermon
