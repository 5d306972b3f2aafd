// What a person sees: "waiting for the unit" until the first round, then after each completed
// round the values of every child and the alarms that are active. On a terminal the view is
// redrawn in place; piped, each view is printed as plain lines. Texts from the wire are escaped.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/child_values.h"
#include "app/history_store.h"

namespace powermon {

struct Snapshot {
    std::string port;
    unsigned long rounds = 0;
    std::string after;           // "round", "restore" or "silence"
    double silent_seconds = -1;  // seconds since the last reply while the unit is silent, else -1
    std::string site_problem;    // where the site file disagrees with the unit, in plain words
    std::vector<ChildValues> children;
    std::vector<AlarmTransition> alarms;
    std::vector<std::string> recent_log;  // shown in the live view, where log lines would be wiped
};

class Display {
public:
    // `live`: redraw in place (a terminal); otherwise plain lines.
    Display(std::FILE* out, bool live);

    void Waiting(const std::string& port);
    void Show(const Snapshot& s);
    // Where the site file disagrees with the unit (empty: it agrees again). It takes the place of
    // "waiting for the unit" and stands under the head of every view until it is mended.
    void SiteProblem(const std::string& text);
    void Line(const std::string& text);
    bool Live() const { return live_; }

    // The view as text, without terminal control sequences.
    static std::string Render(const Snapshot& s);

private:
    void Put(const std::string& text);  // with the mutex held

    std::FILE* out_;
    bool live_;
    std::mutex mutex_;
    std::string port_;
    std::string problem_;
    std::unique_ptr<Snapshot> last_;  // the view shown last, redrawn when the problem changes
};

}  // namespace powermon
