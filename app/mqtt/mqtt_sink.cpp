#include "app/mqtt/mqtt_sink.h"

#include "app/mqtt/mqtt_messages.h"

namespace powermon {

MqttSink::MqttSink(std::unique_ptr<MqttLink> link, HistoryStore* store)
    : link_(std::move(link)),
      store_(store),
      describer_(link_->Settings(), link_->Topics())
{
    // The configs an earlier run left at the broker, so those of values gone since are removed.
    if (link_->Settings().discovery) {
        link_->WatchRetained(describer_.ConfigFilter(), [this](const std::string& topic) { describer_.Found(topic); });
    }
}

void MqttSink::Started(const SiteStart& start)
{
    std::vector<unsigned int> ids;
    for (const auto& c : start.children) ids.push_back(c.data_id);
    describer_.SetDevices(std::move(ids));
    // Every device's active set is sent, empty ones too.
    for (const unsigned int id : start.devices) PublishActive(id, start.active);
    link_->Start(store_);
}

void MqttSink::PublishActive(unsigned int data_id, const std::vector<AlarmTransition>& active)
{
    link_->SetRetained(link_->Topics().Active(data_id), active_message(data_id, active, wall_clock()), 1);
}

void MqttSink::Values(const SiteValues& values)
{
    const Snapshot& snap = values.snapshot;
    const double sent = wall_clock();
    // What the values mean goes first, so a consumer knows them when the values come.
    for (const auto& [topic, payload] : describer_.Update(snap.children, sent)) link_->SetRetained(topic, payload, 1);
    for (std::size_t k = 0; k < snap.children.size(); ++k) {
        const ChildValues& cv = snap.children[k];
        link_->SetRetained(link_->Topics().Values(cv.data_id),
                           values_message(cv, values.Json(k), snap.rounds, snap.after, sent), 0);
    }
}

void MqttSink::Transition(const AlarmTransition& t, bool logged)
{
    // Without the store's outbox the transition still goes out, once, while connected, with the
    // number it keeps in the alarm log.
    if (!logged) link_->Publish(link_->Topics().alarm, alarm_message(t.event_id, t), 1);
}

void MqttSink::ActiveChanged(const std::vector<unsigned int>& devices, const std::vector<AlarmTransition>& active)
{
    link_->AlarmsQueued();
    for (const unsigned int id : devices) PublishActive(id, active);
}

void MqttSink::Link(const LinkHealth& health, unsigned long rounds)
{
    link_->SetRetained(link_->Topics().link, link_message(health, rounds, wall_clock()), 0);
}

void MqttSink::Stopping()
{
    if (!link_) return;
    link_->Stop();
    link_.reset();
}

}  // namespace powermon
