// powermon's controller: what the devices report is made into the site's facts here (the values
// of every child after a round, the alarm engine's transitions and the active set, the line's
// health, start and stop), recorded first by the store (app/store/store_sink.h), then handed with
// what the store decided to every sink (app/site/site_sink.h: the event stream, the broker, the
// page's live state, the view). Check tasks run in order on the worker thread. Line events (tx,
// rx, frame errors, stalls, sequence ends) come from the protocol engine on the serial loop's
// thread, the port lost and back from the line's state; they go to the line's health and, as they
// come, to the sinks (the event stream writes them).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/common/fault_notice.h"
#include "app/controller/alarm_engine.h"
#include "app/controller/rule_index.h"
#include "app/controller/worker.h"
#include "app/line/line_health.h"
#include "app/line/loop_site.h"
#include "app/outputs/event_writer.h"
#include "app/site/child_values.h"
#include "app/site/site_sink.h"
#include "app/store/store_sink.h"
#include "host/ZRVController.h"

namespace powermon {

class PowermonController : public ZRVController, public LoopSite {
public:
    using RecentLog = spdlog::sinks::ringbuffer_sink_mt;
    // Handed a one-line account of the site after each completed round (the service's status).
    using StatusHook = std::function<void(const std::string& status)>;

    // `recent`: the last log lines, shown in the live view; null when there is none.
    PowermonController(EventWriter& events, std::shared_ptr<spdlog::logger> logger, std::shared_ptr<RecentLog> recent);
    ~PowermonController() override;

    // --- Set-up, in this order ---
    // The port polled, and whether the built-in simulated unit is behind it.
    void SetPort(const std::string& port, bool simulated)
    {
        port_ = port;
        simulated_ = simulated;
    }
    // true: a rule event for every rule reported; false: every rule of the first round, then only
    // a rule whose active flag or text changed.
    void SetAllRuleEvents(bool all) { all_rule_events_ = all; }
    // The site's name for the view and the page, and which name of an alarm comes first there.
    void SetSite(const std::string& name, AlarmLanguage lang)
    {
        site_name_ = name;
        lang_ = lang;
    }
    void SetStatusHook(StatusHook hook) { status_hook_ = std::move(hook); }
    // The master's children, for restore, values and the display.
    void SetChildren(unsigned int master_id, std::vector<std::shared_ptr<ZRVVDevice>> children);
    // The outputs the site's facts are handed to, in this order (app/README.md, "One site, many
    // sinks"); each outlives the controller's Shutdown. Before EmitStart.
    void AddSink(SiteSink* sink);
    // Hands the start to every sink.
    void EmitStart(const std::string& plugin);
    // The store, which records each fact before the sinks are handed it (it outlives Shutdown):
    // opens it (a prune) and takes over the alarm flags as they stood at the last stop. Throws
    // ConfigError when the store cannot be read or pruned.
    void AttachStore(StoreSink& store);
    // The line's counters, for the broker (the serial loop's thread).
    void ReportLink() override;
    // Hands each child its newest stored image; emits restore events, then the values.
    void RestoreChildren();
    // Shown in the view's head; set before polling starts.
    void SetPageUrl(const std::string& url) { page_url_ = url; }

    // Lets the queued check tasks run, then releases the children and closes the store.
    // Must run while the controller is still owned (tasks reach it through a weak pointer).
    void Shutdown();

    unsigned long Rounds() const { return rounds_.load(); }
    // Waits until the check tasks queued so far have run and what they handed over is stored.
    void DrainWorker();
    // The thread that drives the devices hands the worker a round's tasks in one piece: what
    // it queues waits until it calls WakeWorker(), once a pass of its loop.
    void HoldWorkerWakes() override { worker_.HoldWakes(); }
    void WakeWorker() override { worker_.WakeHeld(); }
    void ReleaseWorkerWakes() override { worker_.ReleaseWakes(); }
    std::vector<AlarmTransition> ActiveAlarms() const { return alarms_.Active(); }
    void Note(const std::string& line) override;

    // --- The line and the unit, from the serial loop ---
    void LineLost(const std::string& port, const std::string& why) override;
    void LineBack(const std::string& port, double seconds_gone) override;
    void LineLostAtStop(const std::string& port, double seconds_gone) override;
    // Called every tick: shows stale values while the unit is silent, and raises the
    // communication alarm once no valid reply has come for kUnitLostSeconds.
    void Watch() override;
    // The communication alarm's moment, while it is not up: kUnitLostSeconds after the last reply.
    double NextWatchAt() const override;

    // --- ZRVController ---
    void InfoLog(unsigned int data_id, const std::string& line) override;
    void SendSP(unsigned int data_id, int kind, const unsigned char* data, unsigned int len, bool flag) override;
    void CheckThresholdBool(const rule_value& rule) override;
    void CheckThresholdRule(const rule_value& rule, const host::RulePlace& place) override;
    void CheckThresholdWork(std::function<void()> task) override;
    bool DoBatchCheckThreshold(unsigned int data_id, const std::vector<rule_value>& rules) override;
    bool DoBatchCheckRound(unsigned int data_id, const std::vector<rule_value>& rules,
                           const host::RoundPlace& place) override;
    void SaveDeviceHistory(unsigned int data_id, const std::string& type, const unsigned char* data,
                           unsigned int len) override;
    void OnTx(unsigned char group, unsigned char type, const unsigned char* info, unsigned int len) override;
    void OnRx(unsigned char group, unsigned char rtn, const unsigned char* info, unsigned int len) override;
    void OnFrameError(const char* reason) override;
    void OnStall(int state) override;
    void OnSequenceEnd(int state, bool round) override;
    void OnModelConfirmed(unsigned int data_id, bool confirmed) override;
    void OnUnitCount(unsigned char group, unsigned char type, unsigned int reported) override;

private:
    // Reads every child's values here (the thread that drives the devices) and has the worker
    // emit them and redraw, after the check tasks queued before.
    void PublishValues(const char* after);
    // The worker's part: stores the samples, writes the values events, shows the snapshot.
    void PublishOnWorker(Snapshot& snap);
    // The rectifier child's values, decoded from the image it published last, into `out`;
    // false when it has published none yet.
    bool RcValuesInto(ChildValues& out, const ZRVVDevice& child) const;
    void ClearModelAlarm();
    void PostUnitLost(bool active);
    bool ApplyRules(unsigned int data_id, const std::vector<rule_value>& rules, const host::RoundPlace& place = {});
    // powermon's own alarms of the site, on the master's data id, through the engine like the
    // unit's: raised or cleared (with the newest text) behind the check tasks already queued.
    void PostSiteAlarm(const char* key, bool active, const std::string& text);
    // What is known of the site before values are shown (its head, the line, the alarms), handed
    // to the sinks (the page) from here, the serial loop.
    void PublishHead();
    // The snapshot's head: the site, the port, the model, the rounds and the line, now.
    Snapshot Head() const;
    // The same into `snap`, with what the round adds emptied; its children and records are left
    // for the round to write over.
    void HeadInto(Snapshot& snap) const;
    // A snapshot the worker is done with, for the next values: its lists and texts keep their
    // room, so a steady round reads its values without allocating. Any thread.
    Snapshot TakeSpareSnapshot();
    void GiveBackSnapshot(Snapshot&& snap);
    std::string StatusLine(const Snapshot& snap) const;
    bool RuleEventWanted(const rule_value& r, const host::RulePlace& place);
    // Compares the panel count the master read from an AC (`ac`) or DC analog reply with the
    // site file's and says when that changes.
    void CheckPanels(bool ac, unsigned int reported);
    LinkHealth LinkNow(double now) const;
    // Hands the line's counters and state to the sinks, a few times a second.
    void PublishLineFacts(double now);
    void LineEventToSinks(const LineEvent& e);

    EventWriter& events_;
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<RecentLog> recent_;
    std::string port_;
    bool simulated_ = false;
    unsigned int master_id_ = 0;
    std::vector<std::shared_ptr<ZRVVDevice>> children_;
    ValueReader reader_;
    StoreSink* store_ = nullptr;
    // Worker only: while a round's check task runs, its image waits for the round's values.
    bool images_wait_ = false;
    AlarmEngine alarms_;
    bool all_rule_events_ = false;
    // The last reported state of each rule, by (data id, key, sequence number): serial loop only.
    struct RuleSeen {
        bool active = false;
        std::string text;
    };
    RuleIndex<RuleSeen> rules_seen_;
    std::vector<SiteSink*> sinks_;
    bool outbox_ = false;  // a sink sends the transitions from the store's outbox
    std::string page_url_;
    std::string site_name_;
    AlarmLanguage lang_ = AlarmLanguage::English;
    StatusHook status_hook_;
    bool values_published_ = false;  // serial loop only: a snapshot with values has gone out
    double last_head_ = -1;  // serial loop only: when PublishHead last ran
    // The alarms of the site that are up, by key, with their texts: serial loop and worker.
    std::mutex site_alarms_mutex_;
    std::map<std::string, std::string, std::less<>> site_alarms_;

    struct RcImage {
        ChildValues values;
        double at = 0;  // event time
    };
    std::map<unsigned int, RcImage> rc_images_;  // serial loop only
    std::mutex spare_mutex_;
    std::vector<Snapshot> spare_snapshots_;  // at most kSpareSnapshots
    // The newest record each child published, for the metrics; serial loop only.
    struct LastRecord {
        std::string type;
        std::vector<unsigned char> image;
        double at = 0;  // event time
    };
    std::map<unsigned int, LastRecord> records_;
    double last_round_wall_ = -1;  // serial loop only: wall-clock time of the last round
    std::string model_;  // serial loop only: the model the unit answered
    bool line_up_ = true;  // serial loop only: the port is open
    double line_facts_at_ = -1;  // serial loop only: when they were last handed over
    bool rc_image_refused_ = false;  // serial loop only

    std::atomic<unsigned long> rounds_{0};
    double last_silence_values_ = -1;  // serial loop only
    bool unit_lost_ = false;                // serial loop only: the communication alarm is up
    bool model_rule_reported_ = false;      // serial loop only
    bool model_unconfirmed_ = false;  // serial loop only: polled without the model check
    // The line's counts and its faults (bad frames, missing replies): serial loop only, the
    // counts read from any thread.
    LineHealth line_;
    unsigned char last_group_ = 0;          // serial loop only: the command last written
    unsigned char last_type_ = 0;
    unsigned listed_ac_ = 0;                // the site file's panels
    unsigned listed_dc_ = 0;
    std::string ac_mismatch_;               // serial loop only: empty while the counts agree
    std::string dc_mismatch_;

    std::atomic<std::int64_t> local_alarm_id_{0};  // without a store, the transitions' numbers

    Worker worker_;  // last: it stops first, while everything its tasks use is still there
};

}  // namespace powermon
