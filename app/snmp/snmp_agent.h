// The SNMP agent: an AgentX subagent of the host's snmpd (net-snmp), on a thread of its own, and a
// sink of the site. It answers from the newest snapshot of the site it was handed, so a walk
// never waits for the line, and it sends a notification for every alarm raised and cleared
// through snmpd's trap sinks. net-snmp's agent library is not thread-safe: every call into it is
// made on the agent's thread; the worker only hands it snapshots and transitions through a queue.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <spdlog/logger.h>

#include "app/site/site_sink.h"
#include "app/snmp/agent.h"
#include "app/snmp/mib_view.h"
#include "app/snmp/snmp_settings.h"

namespace powermon::snmp {

class SnmpAgent : public Agent {
public:
    SnmpAgent(SnmpSettings settings, Identity identity, std::shared_ptr<spdlog::logger> log);
    ~SnmpAgent() override;
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    // Starts the agent's thread, which connects to the master and keeps trying when it is not
    // there. One agent per process: net-snmp keeps its state in globals.
    void Start() override;
    // Closes the AgentX session and ends the thread; the notifications queued are sent first
    // when the master is there.
    void Stop();

    // --- SiteSink, on the worker: the values after each round and each alarm transition, in the
    // order they happen; neither waits for the agent ---
    void Values(const SiteValues& values) override { Push(std::make_shared<const Snapshot>(values.snapshot)); }
    void Transition(const AlarmTransition& t, bool /*logged*/) override { Push(t); }
    // On the serial loop, a few times a second: the line's counters and the unit's model.
    void Line(const LineFacts& facts) override;

    // The agent's thread only (net-snmp's callbacks).
    struct Callbacks;

private:
    struct Facts {
        LineFacts facts;
        double at = 0;  // wall clock
    };
    using Item = std::variant<std::shared_ptr<const Snapshot>, AlarmTransition, Facts>;

    void Push(Item item);
    void Run();
    void TakeInbox();
    void SendPending();
    void Connected(bool up);

    SnmpSettings settings_;
    std::shared_ptr<spdlog::logger> log_;
    std::unique_ptr<MibView> view_;  // agent thread only

    std::mutex mutex_;
    std::deque<Item> inbox_;
    unsigned long dropped_ = 0;  // transitions left out because the queue was full
    int wake_fd_ = -1;  // an eventfd the agent's loop waits on beside its sockets

    // Agent thread only.
    std::deque<Notification> pending_;
    bool connected_ = false;
    bool said_waiting_ = false;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace powermon::snmp
