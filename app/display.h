// What a person sees: "waiting for the unit" until the first round, then after each completed
// round the values of every child and the alarms that are active. On a terminal the view is
// redrawn in place; piped, each view is printed as plain lines. Texts from the wire are escaped.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/child_values.h"
#include "app/history_store.h"
#include "app/site/alarm_names.h"

namespace powermon {

// How the line fares: counts since start, and whether the unit answers.
struct LinkHealth {
    unsigned long commands = 0;
    unsigned long replies = 0;
    unsigned long frame_errors = 0;
    unsigned long stalls = 0;
    bool up = true;               // false from a reply timeout until the next valid reply
    bool comm_alarm = false;      // the master's communication alarm: no reply for a minute
    double last_reply_age = -1;   // seconds since the last valid reply; -1 before the first
};

// The active alarms as an operator reads them: the most urgent level first, then the oldest.
std::vector<AlarmTransition> by_urgency(std::vector<AlarmTransition> alarms);

struct Snapshot {
    double time = 0;  // seconds since 1970 (UTC) when it was taken
    std::string port;
    bool simulated = false;  // the built-in simulated unit is polled: the values are invented
    std::string site;  // the site's name, for the head of the view and the page
    std::string model;  // the model the unit answered, trimmed; empty before it answered
    double last_round = -1;  // seconds since 1970 of the last completed round; -1 before it
    AlarmLanguage lang = AlarmLanguage::English;  // which name of an alarm comes first
    std::string page;  // the status page's address, if it is served
    unsigned long rounds = 0;
    std::string after;           // "round", "restore" or "silence"
    double silent_seconds = -1;  // seconds since the last reply while the unit is silent, else -1
    std::string site_problem;    // where the site file disagrees with the unit, in plain words
    std::vector<ChildValues> children;
    // Each DC panel's battery-group currents (A), from the record it published last, by data id.
    std::vector<std::pair<unsigned int, std::vector<float>>> batteries;
    std::vector<AlarmTransition> alarms;
    LinkHealth link;
    std::vector<std::string> recent_log;  // shown in the live view, where log lines would be wiped
};

// True when `out` writes to the null device: what is written there is lost.
bool null_device(std::FILE* out);

class Display {
public:
    // `live`: redraw in place (a terminal); otherwise plain lines. On the null device (the service
    // unit sends standard output there) nothing is drawn at all.
    Display(std::FILE* out, bool live);

    void Waiting(const std::string& port);
    // Keeps `s` to redraw it (pass it moved when it is not needed after).
    void Show(Snapshot s);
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
    bool discard_;  // out_ is the null device
    std::mutex mutex_;
    std::string port_;
    std::string problem_;
    std::unique_ptr<Snapshot> last_;  // the view shown last, redrawn when the problem changes
};

}  // namespace powermon
