// The site at one moment, as every output shows it: the values of each child, the alarms that
// are active, how the line fares, and when and after what it was taken.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/site/alarm_names.h"
#include "app/site/alarm_transition.h"
#include "app/site/child_values.h"

namespace powermon {

// Seconds since 1970 (UTC), now, with the clock's fraction.
double wall_clock();

// How the line fares: counts since start, and whether the unit answers.
struct LinkHealth {
    unsigned long commands = 0;
    unsigned long replies = 0;
    unsigned long frame_errors = 0;
    unsigned long stalls = 0;
    bool up = true;  // false from a reply timeout until the next valid reply
    bool comm_alarm = false;  // the master's communication alarm: no reply for a minute
    double last_reply_age = -1;  // seconds since the last valid reply; -1 before the first
};

// What the line says between views, refreshed by polling a few times a second: its counters
// from the start, also while waiting for the first round.
struct LineFacts {
    LinkHealth link;
    unsigned long rounds = 0;
    double last_round = -1;  // wall-clock time the last round completed; -1 before the first
    bool line_up = true;  // the serial port is open (false while it is lost and reopened)
    bool site_mismatch = false;  // the unit's panel counts disagree with the site file
    std::string model;  // the model the unit answered, blanks trimmed; empty until then
};

// The newest record a child published (SendSP), as its bytes: the metrics read the values the
// children do not answer by name (battery currents, fuse states, parameters) from it.
struct PublishedRecord {
    unsigned int data_id = 0;
    std::string type;
    std::vector<unsigned char> image;
    bool fresh = false;  // published less than the data timeout (61 s) ago
};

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
    std::string after;  // "round", "restore" or "silence"; empty: no values yet (the page's head)
    double silent_seconds = -1;  // seconds since the last reply while the unit is silent, else -1
    std::string site_problem;  // where the site file disagrees with the unit, in plain words
    bool model_unconfirmed = false;  // the unit refused or left unanswered the model query
    std::vector<ChildValues> children;
    // Each DC panel's battery-group currents (A), from the record it published last, by data id.
    std::vector<std::pair<unsigned int, std::vector<float>>> batteries;
    std::vector<AlarmTransition> alarms;
    std::vector<PublishedRecord> records;
    LinkHealth link;
    std::vector<std::string> recent_log;  // shown in the live view, where log lines would be wiped
};

}  // namespace powermon
