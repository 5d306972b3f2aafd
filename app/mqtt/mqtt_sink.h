// The broker as a sink of the site: each device's active alarms at start (so what an earlier run
// left retained is replaced) and whenever they change, the values after every round (and what
// they mean: units, labels, Home Assistant's discovery configs, when the names change), each alarm
// transition (through the store's outbox, or at once when the store could not log it), the
// line's health; and the link closed at the stop, before the store, so the acknowledgements
// can still empty the outbox.
#pragma once

#include <memory>

#include "app/mqtt/mqtt_discovery.h"
#include "app/mqtt/mqtt_link.h"
#include "app/site/site_sink.h"

namespace powermon {

class HistoryStore;

class MqttSink : public SiteSink {
public:
    // `store`: the outbox the link sends the transitions from; it outlives Stopping().
    MqttSink(std::unique_ptr<MqttLink> link, HistoryStore* store);

    void Started(const SiteStart& start) override;
    void Values(const SiteValues& values) override;
    void Transition(const AlarmTransition& t, bool logged) override;
    void ActiveChanged(const std::vector<unsigned int>& devices, const std::vector<AlarmTransition>& active) override;
    void Link(const LinkHealth& health, unsigned long rounds) override;
    void Stopping() override;
    bool TakesOutbox() const override { return true; }

private:
    void PublishActive(unsigned int data_id, const std::vector<AlarmTransition>& active);

    std::unique_ptr<MqttLink> link_;
    HistoryStore* store_;
    Describer describer_;  // the worker's (Values)
};

}  // namespace powermon
