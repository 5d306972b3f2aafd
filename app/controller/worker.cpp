#include "app/controller/worker.h"

#include <exception>

namespace powermon {

Worker::Worker(ErrorSink on_error, std::function<void()> on_start, std::function<void()> on_idle)
    : on_error_(std::move(on_error)),
      on_start_(std::move(on_start)),
      on_idle_(std::move(on_idle)),
      thread_([this] { Run(); })
{
}

Worker::~Worker() { Stop(); }

void Worker::Post(Task task)
{
    if (!task) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(task));
            if (holder_ == std::this_thread::get_id()) {
                held_ = true;
            } else {
                wake_.notify_one();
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) return;
        held_ = false;
    }
    // Woken after the lock is given back, the worker finds it free.
    wake_.notify_one();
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void Worker::Drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        held_ = false;
        wake_.notify_one();
    }
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Worker::Run()
{
    if (on_start_) on_start_();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_) break;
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
        if (queue_.empty() && on_idle_) {
            lock.unlock();
            on_idle_();
            lock.lock();
        }
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

}  // namespace powermon
