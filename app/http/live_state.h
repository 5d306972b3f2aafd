// The newest view of the site, handed from the thread that builds it to the readers (the page's
// server threads): a reader takes a shared pointer to a finished snapshot and never waits for
// polling, and polling never waits for a reader.
#pragma once

#include <memory>
#include <mutex>

#include "app/outputs/display.h"

namespace powermon {

class LiveState {
public:
    void Publish(Snapshot s)
    {
        auto next = std::make_shared<const Snapshot>(std::move(s));
        const std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(next);
    }
    // Null until the first snapshot.
    std::shared_ptr<const Snapshot> Current() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_;
};

}  // namespace powermon
