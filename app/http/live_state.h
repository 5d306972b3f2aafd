// The newest view of the site, handed from the thread that builds it to the readers (the page's
// server threads): a reader takes a shared pointer to a finished snapshot and never waits for
// polling, and polling never waits for a reader. Beside it, what the line says between
// snapshots (its counters from the start, also while waiting for the first round) and what is
// fixed at start (the site's name, powermon's version).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/site/site_sink.h"
#include "app/site/site_view.h"

namespace powermon {

// Fixed before the page is served.
struct SiteFacts {
    std::string site;  // the site's name (the broker's site level; "site-" + the master's id)
    std::string version;  // powermon's
    bool simulated = false;  // polling the built-in simulated unit
    bool legacy_metrics = false;  // also serve the old powermon_value family
};

class LiveState : public SiteSink {
public:
    // As a sink of the site: every new view of it, and the line's state a few times a second.
    void Values(const SiteValues& values) override { Publish(values.snapshot); }
    // Before the first values: the head, so the page tells the site and its alarms from the start.
    void Waiting(const Snapshot& head) override
    {
        const auto now = Current();
        if (!now || now->after.empty()) Publish(head);
    }
    // An alarm raised or cleared shows before the next round (a site file that disagrees with the
    // unit lets no round complete at all).
    void ActiveChanged(const std::vector<unsigned int>& /*devices*/,
                       const std::vector<AlarmTransition>& active) override
    {
        const auto now = Current();
        if (!now) return;
        Snapshot next = *now;
        next.alarms = active;
        Publish(std::move(next));
    }
    void Line(const LineFacts& facts) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        line_ = facts;
    }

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
    LineFacts CurrentLine() const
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
