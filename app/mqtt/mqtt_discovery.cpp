#include "app/mqtt/mqtt_discovery.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/common/json_fields.h"

namespace powermon {

namespace {

constexpr double kMillis = 1000.0;

// Home Assistant's device class of a value with that unit.
const char* device_class_of(std::string_view unit)
{
    if (unit == "V") return "voltage";
    if (unit == "A") return "current";
    if (unit == "Hz") return "frequency";
    return nullptr;
}

bool ends_with(const std::string& s, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A module's fault byte: a problem, on or off.
bool is_fault(const std::string& name) { return ends_with(name, "_fault"); }

// States and values whose meaning the unit does not say: kept out of the main view.
bool is_diagnostic(const std::string& name)
{
    return ends_with(name, "_alert") || name.find("_state_") != std::string::npos ||
        name.find("_value_") != std::string::npos;
}

// Home Assistant takes letters, digits, '_' and '-' in a node or object id.
std::string id_part(const std::string& s)
{
    std::string out = s;
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

// Picks the value out of the values message; None while the device refuses it (the name is then
// absent), which Home Assistant shows as unknown. `value_json.values` would be the dict's own
// method, so the key is looked up with brackets.
std::string value_template(const std::string& name)
{
    const std::string v = "value_json['values']['" + name + "']";
    const std::string has = "'" + name + "' in value_json['values']";
    if (is_fault(name)) return "{% if " + has + " %}{{ 'ON' if " + v + " == 1 else 'OFF' }}{% else %}None{% endif %}";
    return "{{ " + v + " if " + has + " else None }}";
}

std::string device_json(const MqttSettings& settings)
{
    JsonObject d;
    d.Raw("identifiers", "[" + json_quote("powermon_" + id_part(settings.site)) + "]")
        .Text("name", "powermon " + settings.site)
        .Text("model", "KAVEX power system");
    if (!settings.software_version.empty()) d.Text("sw_version", settings.software_version);
    return d.Str();
}

}  // namespace

std::string meta_message(const ChildValues& v, double ts)
{
    JsonObject values;
    for (const auto& nv : v.values) {
        JsonObject one;
        values.Raw(nv.name, one.Text("unit", nv.unit).Text("label", value_label(nv.name)).Str());
    }
    JsonObject o;
    return o.Number("ts", std::round(ts * kMillis) / kMillis)
        .Int("data_id", v.data_id)
        .Text("type", v.type)
        .Text("label", device_label(v.type, v.data_id))
        .Raw("values", values.Str())
        .Str();
}

std::vector<RetainedMessage> discovery_configs(const MqttSettings& settings, const MqttTopics& topics,
                                               const ChildValues& v)
{
    std::vector<RetainedMessage> out;
    out.reserve(v.values.size());
    const std::string node = "powermon_" + id_part(settings.site);
    const std::string device = device_json(settings);
    JsonObject availability;
    availability.Text("topic", topics.status).Text("value_template", "{{ value_json.state }}");
    const std::string available = "[" + availability.Str() + "]";
    for (const auto& nv : v.values) {
        const bool fault = is_fault(nv.name);
        const std::string object = std::to_string(v.data_id) + "_" + id_part(nv.name);
        JsonObject c;
        c.Text("name", device_label(v.type, v.data_id) + " " + value_label(nv.name))
            .Text("unique_id", node + "_" + object)
            .Text("object_id", node + "_" + object)
            .Text("state_topic", topics.Values(v.data_id))
            .Text("value_template", value_template(nv.name));
        if (fault) {
            c.Text("device_class", "problem").Text("payload_on", "ON").Text("payload_off", "OFF");
        } else {
            if (const char* cls = device_class_of(nv.unit)) c.Text("device_class", cls);
            if (nv.unit[0] != '\0') c.Text("unit_of_measurement", nv.unit);
            c.Text("state_class", "measurement");
        }
        if (is_diagnostic(nv.name)) c.Text("entity_category", "diagnostic");
        c.Raw("availability", available).Raw("device", device);
        out.emplace_back(settings.discovery_prefix + (fault ? "/binary_sensor/" : "/sensor/") + node + "/" + object +
                             "/config",
                         c.Str());
    }
    return out;
}

std::string Describer::ConfigFilter() const
{
    return settings_.discovery_prefix + "/+/powermon_" + id_part(settings_.site) + "/+/config";
}

void Describer::Found(const std::string& topic)
{
    const std::lock_guard<std::mutex> lock(found_mutex_);
    found_.insert(topic);
}

std::vector<RetainedMessage> Describer::Update(const std::vector<ChildValues>& children, double ts)
{
    std::vector<RetainedMessage> out;
    for (const auto& cv : children) {
        std::string names;
        for (const auto& nv : cv.values) {
            names += nv.name;
            names += ' ';
        }
        std::string& said = names_[cv.data_id];
        if (said == names) continue;  // nothing new about this device
        said = std::move(names);
        out.emplace_back(topics_.Meta(cv.data_id), meta_message(cv, ts));
        if (!settings_.discovery) continue;
        std::set<std::string> now;
        for (auto& config : discovery_configs(settings_, topics_, cv)) {
            now.insert(config.first);
            out.push_back(std::move(config));
        }
        // A value that went away: its entity is removed.
        for (const auto& topic : configs_[cv.data_id]) {
            if (now.count(topic) == 0) out.emplace_back(topic, std::string());
        }
        configs_[cv.data_id] = std::move(now);
    }
    // After the configs of this update, so none of the site's own is taken for a stale one.
    SweepFound(children, out);
    return out;
}

void Describer::SweepFound(const std::vector<ChildValues>& children, std::vector<RetainedMessage>& out)
{
    std::set<std::string> found;
    {
        const std::lock_guard<std::mutex> lock(found_mutex_);
        if (found_.empty()) return;
        found.swap(found_);
    }
    std::set<std::string> keep;
    for (const auto& topic : found) {
        // .../powermon_SITE/DATA_ID_NAME/config: the device it belongs to.
        const std::size_t end = topic.rfind("/config");
        const std::size_t start = end == std::string::npos ? end : topic.rfind('/', end - 1);
        unsigned int id = 0;
        bool numbered = start != std::string::npos;
        if (numbered) {
            const std::string object = topic.substr(start + 1, end - start - 1);
            const std::size_t digits = object.find_first_not_of("0123456789");
            numbered = digits != 0 && digits != std::string::npos && object[digits] == '_' && digits <= 10;
            if (numbered) id = static_cast<unsigned int>(std::stoul(object.substr(0, digits)));
        }
        const bool ours = numbered && std::find(devices_.begin(), devices_.end(), id) != devices_.end();
        const bool described = std::any_of(children.begin(), children.end(),
                                           [id](const ChildValues& c) { return c.data_id == id && !c.values.empty(); });
        // A device of the site whose values have not come yet: looked at again once they have.
        if (ours && !described) {
            keep.insert(topic);
            continue;
        }
        if (ours && configs_[id].count(topic) != 0) continue;
        out.emplace_back(topic, std::string());
    }
    if (keep.empty()) return;
    const std::lock_guard<std::mutex> lock(found_mutex_);
    found_.insert(keep.begin(), keep.end());
}

}  // namespace powermon
