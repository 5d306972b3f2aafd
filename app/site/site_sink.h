// One output of the site. The controller makes the site's facts in one place (the values of
// every child after a round, each alarm transition and the active set, the line's health, start
// and stop) and hands each of them to every sink, in the order the sinks were added. Every
// method does nothing unless a sink overrides it, so a sink says only what it shows.
//
// Threads: Values, Waiting, Stored, Transition and ActiveChanged come from the check-task worker,
// Link, Line, OnLineEvent and SiteProblem from the serial loop, Started, Restored and Stopping from
// the thread that starts and stops powermon. A sink that is read from other threads keeps its own lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/site/alarm_transition.h"
#include "app/site/child_values.h"
#include "app/site/site_view.h"

namespace powermon {

// What polls and what is polled, said once before the first round.
struct SiteStart {
    unsigned int master_id = 0;
    struct Child {
        unsigned int data_id = 0;
        std::string type;
    };
    std::vector<Child> children;
    std::string plugin;
    std::string port;
    bool simulated = false;  // the built-in simulated unit
    // Every device the site reports on, in order: the master, its children and any device with
    // an alarm still up from the last run.
    std::vector<unsigned int> devices;
    std::vector<AlarmTransition> active;  // the alarms still up from the last run
};

// One of the line's own events, as the protocol engine reports it (a command written, a reply,
// a bad frame, a reply that did not come, the end of a sequence) or as the line's health sums
// up the bad frames beyond the second's allowance. The pointers hold only for the call.
struct LineEvent {
    // Lost, Back: the port closed on its own (unplugged, gone) and reopened.
    enum class Kind { Tx, Rx, FrameError, FrameErrors, Stall, SequenceEnd, Lost, Back };
    Kind kind = Kind::Tx;
    unsigned char group = 0;  // Tx, Rx
    unsigned char code = 0;  // Tx: the command's type; Rx: the reply's return code
    const unsigned char* info = nullptr;  // Tx, Rx: the frame's info field
    unsigned int len = 0;
    const char* reason = nullptr;  // FrameError, Lost: why
    const char* port = nullptr;  // Lost, Back
    double after = 0;  // Back: seconds the line was gone
    int state = 0;  // Stall, SequenceEnd: the engine's command state
    bool round = false;  // SequenceEnd: a round completed
    // FrameErrors: how many, by reason, in the second that began at `since` (event time).
    unsigned long count = 0;
    const std::map<std::string, unsigned long>* reasons = nullptr;
    double since = 0;
};

// The values of every child after a round, a restore or while the unit is silent, with the
// active alarms. Json(k) is values_json(snapshot.children[k]), made when a sink first asks for
// it and kept for the others: a child whose values no sink sends as JSON costs none.
class SiteValues {
public:
    explicit SiteValues(const Snapshot& s) : snapshot(s), json_(s.children.size()) {}

    const std::string& Json(std::size_t k) const
    {
        if (!json_[k]) json_[k] = values_json(snapshot.children[k]);
        return *json_[k];
    }

    const Snapshot& snapshot;

private:
    // Sinks are handed the values one after another on one thread.
    mutable std::vector<std::optional<std::string>> json_;
};

class SiteSink {
public:
    virtual ~SiteSink() = default;

    virtual void Started(const SiteStart& /*start*/) {}
    // A child was handed its newest stored image at start; `ok`: it took it.
    virtual void Restored(unsigned int /*data_id*/, const std::string& /*type*/, std::size_t /*len*/, bool /*ok*/) {}
    // An image a child handed over is in the history store now.
    virtual void Stored(unsigned int /*data_id*/, const std::string& /*type*/, std::size_t /*len*/) {}
    virtual void Values(const SiteValues& /*values*/) {}
    // Until values are shown: what is known of the site (its head, the line, the active alarms)
    // in a snapshot without children (`after` empty), at start and every few seconds (worker).
    virtual void Waiting(const Snapshot& /*head*/) {}
    // An alarm was raised or cleared; `logged`: it is in the store's alarm log (and outbox).
    virtual void Transition(const AlarmTransition& /*t*/, bool /*logged*/) {}
    // A batch of transitions is over: the devices whose alarms changed, and what holds now.
    virtual void ActiveChanged(const std::vector<unsigned int>& /*devices*/,
                               const std::vector<AlarmTransition>& /*active*/)
    {
    }
    // Where the site file disagrees with the unit, in plain words; empty once it agrees again.
    virtual void SiteProblem(const std::string& /*text*/) {}
    // The line's counters, every health period.
    virtual void Link(const LinkHealth& /*health*/, unsigned long /*rounds*/) {}
    // The line's counters and state, a few times a second (the serial loop).
    virtual void Line(const LineFacts& /*facts*/) {}
    // Each of the line's own events, as it comes (the serial loop).
    virtual void OnLineEvent(const LineEvent& /*e*/) {}
    // Polling is over and the last check tasks have run; the store is still open.
    virtual void Stopping() {}

    // True for a sink that sends the alarm transitions from the store's outbox: the store then
    // queues every transition there in the transaction that logs it.
    virtual bool TakesOutbox() const { return false; }
};

}  // namespace powermon
