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
// which removes the entity.
#pragma once

#include <map>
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
    std::vector<RetainedMessage> Update(const std::vector<ChildValues>& children, double ts);

private:
    MqttSettings settings_;
    MqttTopics topics_;
    std::map<unsigned int, std::string> names_;  // per device: its names, as last described
    std::map<unsigned int, std::set<std::string>> configs_;  // per device: the config topics set
};

}  // namespace powermon
