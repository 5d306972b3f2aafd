// The newest view of the site, handed from the thread that builds it to the readers (the page's
// server threads): a reader takes a shared pointer to a finished snapshot and never waits for
// polling, and polling never waits for a reader. Beside it, what the line says between
// snapshots (its counters from the start, also while waiting for the first round) and what is
// fixed at start (the site's name, powermon's version).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/site/site_view.h"

namespace powermon {

// Refreshed by polling a few times a second.
struct LineFacts {
    LinkHealth link;
    unsigned long rounds = 0;
    double last_round = -1;  // wall-clock time the last round completed; -1 before the first
    bool line_up = true;  // the serial port is open (false while it is lost and reopened)
    bool site_mismatch = false;  // the unit's panel counts disagree with the site file
    std::string model;  // the model the unit answered, blanks trimmed; empty until then
};

// Fixed before the page is served.
struct SiteFacts {
    std::string site;  // the site's name (the broker's site level; "site-" + the master's id)
    std::string version;  // powermon's
    bool simulated = false;  // polling the built-in simulated unit
    bool legacy_metrics = false;  // also serve the old powermon_value family
};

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

    void PublishLine(LineFacts f)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        line_ = std::move(f);
    }
    LineFacts Line() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return line_;
    }

    void SetSite(SiteFacts f)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        site_ = std::move(f);
    }
    SiteFacts Site() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return site_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_;
    LineFacts line_;
    SiteFacts site_;
};

}  // namespace powermon
