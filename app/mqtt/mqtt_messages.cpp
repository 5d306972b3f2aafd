#include "app/mqtt/mqtt_messages.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <memory>

#include <json/json.h>

#include "app/common/json_fields.h"
#include "app/outputs/strict_json.h"
#include "app/site/alarm_levels.h"
#include "app/site/alarm_names.h"

namespace powermon {

namespace {

constexpr double kMillis = 1000.0;
// A request is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxCommandBytes = 1024;
constexpr std::size_t kMaxIdBytes = 64;
constexpr long long kMaxByte = 255;

double ms(double t) { return std::round(t * kMillis) / kMillis; }

JsonObject stamped(double ts)
{
    JsonObject o;
    o.Number("ts", ms(ts));
    return o;
}

JsonObject& put_transition(JsonObject& o, const AlarmTransition& t)
{
    return o.Int("data_id", t.data_id)
        .Text("key", t.key)
        .Int("seq", t.seq)
        .Int("level", t.level)
        .Text("level_name", alarm_level_name(t.level))
        .Text("signal", t.signal)
        .Text("name", t.name)
        .Text("text", t.text)
        .Text("label", alarm_label(t.key, t.text));
}

// An id is echoed back as it came: a short printable string or a whole number.
std::optional<std::string> id_json(const Json::Value& id)
{
    if (id.isString()) {
        const std::string s = id.asString();
        if (s.empty() || s.size() > kMaxIdBytes) return std::nullopt;
        for (const char c : s) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        }
        return json_quote(s);
    }
    if (id.isIntegral() && (id.isInt64() || id.isUInt64())) return id.isInt64() ? std::to_string(id.asInt64())
                                                                               : std::to_string(id.asUInt64());
    return std::nullopt;
}

bool whole(const Json::Value& v, long long lo, long long hi, long long& out)
{
    if (!v.isIntegral() || !v.isInt64()) return false;
    out = v.asInt64();
    return out >= lo && out <= hi;
}

}  // namespace

MqttTopics::MqttTopics(const std::string& prefix, const std::string& site)
    : base(prefix + "/" + site),
      status(base + "/status"),
      alarm(base + "/alarm"),
      link(base + "/link"),
      command(base + "/command"),
      result(base + "/command/result")
{
}

std::string status_message(bool online, double ts, const char* reason, bool simulated)
{
    JsonObject o = stamped(ts);
    o.Text("state", online ? "online" : "offline");
    if (reason != nullptr) o.Text("reason", reason);
    if (simulated) o.Bool("simulated", true);
    return o.Str();
}

std::string values_message(const ChildValues& v, const std::string& values, unsigned long rounds,
                           const std::string& after, double ts)
{
    return stamped(ts)
        .Int("data_id", v.data_id)
        .Text("type", v.type)
        .Int("rounds", static_cast<long long>(rounds))
        .Text("after", after)
        .Raw("values", values)
        .Str();
}

std::string alarm_message(std::int64_t event_id, const AlarmTransition& t)
{
    // The time is the transition's own: a message sent late still says when it happened.
    JsonObject o = stamped(t.time);
    o.Int("event_id", event_id).Text("state", t.raised ? "raised" : "cleared");
    return put_transition(o, t).Str();
}

std::string active_message(unsigned int data_id, const std::vector<AlarmTransition>& active, double ts)
{
    std::string list = "[";
    for (const auto& t : active) {
        if (t.data_id != data_id) continue;
        if (list.size() > 1) list += ',';
        JsonObject one;
        list += put_transition(one, t).Number("since", ms(t.time)).Str();
    }
    list += ']';
    return stamped(ts).Int("data_id", data_id).Raw("active", list).Str();
}

std::string link_message(const LinkHealth& h, unsigned long rounds, double ts)
{
    JsonObject o = stamped(ts);
    o.Int("commands", static_cast<long long>(h.commands))
        .Int("replies", static_cast<long long>(h.replies))
        .Int("frame_errors", static_cast<long long>(h.frame_errors))
        .Int("stalls", static_cast<long long>(h.stalls))
        .Int("rounds", static_cast<long long>(rounds))
        .Bool("unit_answers", h.up)
        .Bool("comm_alarm", h.comm_alarm);
    // Before the first reply there is no age to give.
    if (h.last_reply_age < 0) return o.Raw("seconds_since_reply", "null").Str();
    return o.Number("seconds_since_reply", ms(h.last_reply_age)).Str();
}

CommandParse parse_command(std::string_view payload)
{
    CommandParse p;
    p.id = "null";
    if (payload.size() > kMaxCommandBytes) {
        p.error = "request longer than " + std::to_string(kMaxCommandBytes) + " bytes";
        return p;
    }
    Json::Value v;
    if (!parse_strict_object(payload, kMaxCommandBytes, v, p.error)) return p;
    if (!v.isMember("id")) {
        p.error = "\"id\" is missing";
        return p;
    }
    const auto id = id_json(v["id"]);
    if (!id) {
        p.error = "\"id\" must be a string of 1 to 64 printable characters or a whole number";
        return p;
    }
    p.id = *id;
    for (const auto& k : v.getMemberNames()) {
        if (k != "id" && k != "code" && k != "byte") {
            p.error = "unknown key " + json_quote(k);
            return p;
        }
    }
    RemoteCommand c;
    long long n = 0;
    if (!v.isMember("code") || !whole(v["code"], INT_MIN, INT_MAX, n)) {
        p.error = "\"code\" must be a whole number";
        return p;
    }
    c.code = static_cast<int>(n);
    if (v.isMember("byte")) {
        if (!whole(v["byte"], 0, kMaxByte, n)) {
            p.error = "\"byte\" must be a whole number from 0 to 255";
            return p;
        }
        c.has_byte = true;
        c.byte = static_cast<unsigned char>(n);
    }
    c.id = *id;
    p.command = std::move(c);
    return p;
}

std::string command_result_message(const ControlRequest& c, int result, bool sent, double ts)
{
    JsonObject o = stamped(ts);
    o.Raw("id", c.request_id).Int("code", c.code);
    if (c.has_byte) o.Int("byte", c.byte);
    return o.Int("result", result).Bool("sent", sent).Str();
}

std::string command_error_message(const std::string& id, const std::string& error, double ts)
{
    return stamped(ts).Raw("id", id).Text("error", error).Str();
}

}  // namespace powermon
