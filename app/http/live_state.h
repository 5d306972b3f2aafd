// The newest view of the site, handed from the thread that builds it to the readers (the page's
// server threads): a reader takes a shared pointer to a finished snapshot and never waits for
// polling, and polling never waits for a reader.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/outputs/display.h"

namespace powermon {

class LiveState {
public:
    using Listener = std::function<void(const std::shared_ptr<const Snapshot>&)>;

    void Publish(Snapshot s)
    {
        auto next = std::make_shared<const Snapshot>(std::move(s));
        if (listener_) listener_(next);
        const std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(next);
    }
    // Told of every snapshot as it is published, on the publishing thread (the SNMP agent's
    // queue); set before polling starts.
    void SetListener(Listener l) { listener_ = std::move(l); }
    // Null until the first snapshot.
    std::shared_ptr<const Snapshot> Current() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_;
    Listener listener_;
};

}  // namespace powermon
