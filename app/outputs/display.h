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
    // Draws the view of `s`; what it says is kept to redraw it when the site's problem changes.
    void Show(const Snapshot& s);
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

    // Where the clock and the site's problem stand in a view's text, so that it can be drawn
    // again with another problem and the time of the redraw.
    struct Marks {
        std::size_t clock_at = 0;
        std::size_t clock_end = 0;
        std::size_t problem_at = 0;
        std::size_t problem_end = 0;
    };
    // Render into `out` (emptied first), with `problem` in place of the snapshot's.
    static void RenderInto(std::string& out, const Snapshot& s, const std::string& problem, Marks& marks);

private:
    void Put(const std::string& text);  // with the mutex held

    std::FILE* out_;
    bool live_;
    bool discard_;  // out_ is the null device
    std::mutex mutex_;
    std::string port_;
    std::string problem_;
    // The view shown last and its marks, redrawn when the problem changes; `redraw_` is where
    // that redraw is made (both keep their room from view to view).
    bool shown_ = false;
    std::string view_;
    Marks marks_;
    std::string redraw_;
};

}  // namespace powermon
