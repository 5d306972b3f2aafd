/*
 * Turns snapshots, alarms and history samples into the JSON texts of the status page. status_json
 * is the widest: it joins the site's own fields with the texts from link_json, devices_json and
 * active_alarms_json. The texts are built by hand, with names and messages passed through
 * json_quote, so a new text field must go through it too. Nothing is kept between calls.
 */
#include "app/http/http_render.h"

#include <fmt/format.h>

#include "app/common/text_escape.h"
#include "app/site/alarm_levels.h"
#include "app/site/alarm_names.h"
#include "app/site/child_values.h"

namespace powermon {

namespace {

// These names are put between quotes without escaping, so they must stay plain words. A value
// outside the listed kinds also gives "other".
const char* kind_name(ChildKind k)
{
    switch (k) {
    case ChildKind::Ac: return "ac";
    case ChildKind::Dc: return "dc";
    case ChildKind::Rc: return "rc";
    case ChildKind::Other: break;
    }
    return "other";
}

// A list of JSON items, comma-separated.
template <typename T, typename F>
std::string json_list(const std::vector<T>& items, F item)
{
    std::string out = "[";
    for (const auto& i : items) {
        // Longer than the opening bracket means an item is already there, which relies on item
        // never returning an empty text. No items give "[]".
        if (out.size() > 1) out += ',';
        out += item(i);
    }
    out += ']';
    return out;
}

// Comes without braces, so callers can put their own fields around it: active alarms add "since",
// the log adds "t" and "state".
std::string alarm_fields(const AlarmTransition& a)
{
    return fmt::format("\"data_id\":{},\"key\":{},\"seq\":{},\"level\":{},\"level_name\":{},\"signal\":{},\"name\":{},"
                       "\"text\":{},\"label\":{}",
                       a.data_id, json_quote(a.key), a.seq, a.level, json_quote(alarm_level_name(a.level)),
                       json_quote(a.signal), json_quote(a.name), json_quote(a.text),
                       json_quote(alarm_label(a.key, a.text)));
}

// A negative number stands for no time known: -1 gives null, while 0 is still written as a number.
std::string seconds_or_null(double v) { return v < 0 ? "null" : json_number(v); }

// "not confirmed" while the unit has not confirmed its model, else the model it answered (null
// before it did).
std::string model_json(const Snapshot& s)
{
    if (s.model_unconfirmed) return "\"not confirmed\"";
    return s.model.empty() ? "null" : json_quote(s.model);
}

std::string link_json(const Snapshot& s)
{
    // Doubled braces are how fmt writes a literal one. The silent seconds come from the snapshot
    // itself, the other figures from its link.
    return fmt::format(
        "{{\"up\":{},\"comm_alarm\":{},\"commands\":{},\"replies\":{},\"frame_errors\":{},\"stalls\":{},"
        "\"last_reply_age\":{},\"silent_seconds\":{}}}",
        s.link.up ? "true" : "false", s.link.comm_alarm ? "true" : "false", s.link.commands, s.link.replies, s.link.frame_errors, s.link.stalls,
        seconds_or_null(s.link.last_reply_age), seconds_or_null(s.silent_seconds));
}

}  // namespace

std::string devices_json(const Snapshot& s)
{
    return json_list(s.children, [&s](const ChildValues& c) {
        const std::string values = json_list(c.values, [](const NamedValue& v) {
            std::string item = "{\"name\":" + json_quote(v.name) + ",\"value\":" + (v.ok ? json_number(v.value) : "null") +
                               ",\"unit\":" + json_quote(v.unit);
            // A value that could not be had is null and carries its refusal, and a good one has no
            // such field.
            if (!v.ok) item += ",\"refusal\":" + json_quote(v.refusal);
            return item + "}";
        });
        // Stays empty for a device without battery currents, and its object then has no
        // "batteries" field at all. Otherwise the text brings its own leading comma, so it can
        // follow the values directly.
        std::string batteries;
        for (const auto& [id, currents] : s.batteries) {
            if (id != c.data_id) continue;
            batteries = ",\"batteries\":" + json_list(currents, [](float a) { return json_number(a); });
        }
        return fmt::format("{{\"data_id\":{},\"type\":{},\"kind\":\"{}\",\"values\":{}{}}}", c.data_id,
                           json_quote(c.type), kind_name(kind_of(c.type)), values, batteries);
    });
}

// Keeps the order it is given; status_json sorts by urgency before calling it.
std::string active_alarms_json(const std::vector<AlarmTransition>& alarms)
{
    return json_list(alarms, [](const AlarmTransition& a) {
        return "{" + alarm_fields(a) + ",\"since\":" + json_number(a.time) + "}";
    });
}

std::string status_json(const Snapshot* s, double now)
{
    // Without a snapshot the answer still has the time, a round count of 0 and empty lists, but
    // not fields such as "site" or "link", so a reader must not count on those while waiting.
    if (s == nullptr) {
        return fmt::format("{{\"waiting\":true,\"time\":{},\"rounds\":0,\"devices\":[],\"alarms\":[]}}",
                           json_number(now));
    }
    // A snapshot without values (before the first round) still tells the site and its alarms.
    const bool waiting = s->after.empty();
    // The model, link, devices and alarms arrive as finished JSON, so they are inserted unquoted;
    // quoting them again would turn them into strings.
    return fmt::format(
        "{{\"waiting\":{},\"time\":{},\"taken\":{},\"site\":{},\"simulated\":{},\"model\":{},\"lang\":\"{}\","
        "\"port\":{},\"rounds\":{},\"last_round\":{},\"after\":{},\"link\":{},\"devices\":{},\"alarms\":{}}}",
        waiting ? "true" : "false", json_number(now), json_number(s->time), json_quote(s->site),
        s->simulated ? "true" : "false", model_json(*s), alarm_language_code(s->lang), json_quote(s->port), s->rounds,
        seconds_or_null(s->last_round), json_quote(s->after), link_json(*s), devices_json(*s),
        active_alarms_json(by_urgency(s->alarms)));
}

std::string alarm_log_json(const std::vector<AlarmTransition>& log)
{
    return json_list(log, [](const AlarmTransition& a) {
        return "{\"t\":" + json_number(a.time) + "," + alarm_fields(a) + ",\"state\":\"" +
               (a.raised ? "raised" : "cleared") + "\"}";
    });
}

std::string history_json(unsigned int data_id, const std::string& name, const std::string& unit, double from,
                         double to, const std::vector<Sample>& points)
{
    const std::string list = json_list(points, [](const Sample& p) {
        // Each point is a pair of time and value. The value is narrowed to float, which keeps
        // about seven significant digits, while the time goes in as it is.
        return "[" + json_number(p.time) + "," + json_number(static_cast<float>(p.value)) + "]";
    });
    return fmt::format("{{\"data_id\":{},\"name\":{},\"unit\":{},\"from\":{},\"to\":{},\"points\":{}}}", data_id,
                       json_quote(name), json_quote(unit), json_number(from), json_number(to), list);
}

std::string error_json(const std::string& text) { return "{\"error\":" + json_quote(text) + "}"; }

}  // namespace powermon
