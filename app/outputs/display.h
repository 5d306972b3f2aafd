// What a person sees: "waiting for the unit" until the first round, then after each completed
// round the values of every child and the alarms that are active. On a terminal the view is
// redrawn in place; piped, each view is printed as plain lines. Texts from the wire are escaped.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/site/site_sink.h"
#include "app/site/site_view.h"

namespace powermon {

// True when `out` writes to the null device: what is written there is lost.
bool null_device(std::FILE* out);

class Display : public SiteSink {
public:
    // `live`: redraw in place (a terminal); otherwise plain lines. On the null device (the service
    // unit sends standard output there) nothing is drawn at all.
    Display(std::FILE* out, bool live);

    void Waiting(const std::string& port);
    // Keeps `s` to redraw it (pass it moved when it is not needed after).
    void Show(Snapshot s);
    // As a sink of the site: the view after every round, restore or silence.
    void Values(const SiteValues& values) override
    {
        if (!discard_) Show(values.snapshot);
    }
    // Where the site file disagrees with the unit (empty: it agrees again). It takes the place of
    // "waiting for the unit" and stands under the head of every view until it is mended.
    void SiteProblem(const std::string& text) override;
    void Line(const std::string& text);
    bool Live() const { return live_; }

    // The view as text, without terminal control sequences.
    static std::string Render(const Snapshot& s);

private:
    void Put(const std::string& text);  // with the mutex held

    std::FILE* out_;
    bool live_;
    bool discard_;  // out_ is the null device
    std::mutex mutex_;
    std::string port_;
    std::string problem_;
    std::unique_ptr<Snapshot> last_;  // the view shown last, redrawn when the problem changes
};

}  // namespace powermon
