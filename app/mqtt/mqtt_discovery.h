// What a consumer needs to read the values messages without glue: per device a retained
// metadata message with each value's unit and readable label, and, with "discovery":
// "homeassistant", one retained Home Assistant MQTT discovery config per value, all under one
// device for the site:
//
//   PREFIX/SITE/meta/DATA_ID                         {"ts","data_id","type","label",
//                                                     "values":{NAME:{"unit","label"}}}
//   DISCOVERY/sensor/powermon_SITE/DATA_ID_NAME/config         a numeric value
//   DISCOVERY/binary_sensor/powermon_SITE/DATA_ID_NAME/config  a module's fault
//
// A config names the values topic as its state topic with a template that picks its value
// (None while the device refuses it), the status topic for availability, and the unit, device
// class and state class Home Assistant files it under. When a value goes away (a module or
// an input the unit no longer reports) its config is replaced by an empty retained message,
// which removes the entity; so is a config the broker kept from an earlier run for a value the
// site no longer has (a module taken out while powermon was stopped).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/mqtt/mqtt_messages.h"
#include "app/mqtt/mqtt_settings.h"
#include "app/site/child_values.h"

namespace powermon {

// {"ts","data_id","type","label","values":{NAME:{"unit","label"}}}
std::string meta_message(const ChildValues& v, double ts);

// A retained message to set: the topic and its payload (empty: remove what is there).
using RetainedMessage = std::pair<std::string, std::string>;

// The Home Assistant config of each value of a child, by topic.
std::vector<RetainedMessage> discovery_configs(const MqttSettings& settings, const MqttTopics& topics,
                                               const ChildValues& v);

// Keeps what was said per device and says only what changed: the metadata when a device's
// names change, the configs of new values, and empty payloads for values that went away.
class Describer {
public:
    Describer(MqttSettings settings, MqttTopics topics) : settings_(std::move(settings)), topics_(std::move(topics)) {}
    // The devices of the site (before the first Update).
    void SetDevices(std::vector<unsigned int> data_ids) { devices_ = std::move(data_ids); }
    std::vector<RetainedMessage> Update(const std::vector<ChildValues>& children, double ts);
    // The filter the configs of this site are under, for the broker's retained ones.
    std::string ConfigFilter() const;
    // A config the broker kept (the link's thread); Update removes it if the site has no such value.
    void Found(const std::string& topic);

private:
    // Empties the configs the broker kept that the site has no value for.
    void SweepFound(const std::vector<ChildValues>& children, std::vector<RetainedMessage>& out);

    MqttSettings settings_;
    MqttTopics topics_;
    std::map<unsigned int, std::string> names_;  // per device: its names, as last described
    std::map<unsigned int, std::set<std::string>> configs_;  // per device: the config topics set
    std::vector<unsigned int> devices_;
    std::mutex found_mutex_;
    std::set<std::string> found_;  // configs the broker kept, not yet looked at
};

}  // namespace powermon
