#include "sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "host/bounded_file.h"

namespace sim {
namespace {

bool is_count(Target t)
{
    return t == Target::AcInputs || t == Target::DcPanels || t == Target::Rectifiers || t == Target::SolarModules;
}

// The site's own count of what a count event changes.
unsigned site_count(const Event& ev, const SiteConfig& site)
{
    switch (ev.target) {
    case Target::AcInputs: return site.ac_panels[ev.panel].inputs;
    case Target::DcPanels: return static_cast<unsigned>(site.dc_panels.size());
    case Target::Rectifiers: return site.rectifiers;
    default: return site.solar_modules;
    }
}

// The site with the count of the event in place of its own, to check that its replies still fit.
SiteConfig with_count(const Event& ev, SiteConfig site)
{
    switch (ev.target) {
    case Target::AcInputs: site.ac_panels[ev.panel].inputs = ev.value; break;
    case Target::DcPanels:
        site.dc_panels.resize(ev.value, site.dc_panels.empty() ? DcPanelConfig{} : site.dc_panels.back());
        break;
    case Target::Rectifiers: site.rectifiers = ev.value; break;
    default: site.solar_modules = ev.value; break;
    }
    return site;
}

// Resizes a list to a count; new entries are copies of the last one there, or `fresh`.
template <typename T>
void resize_like_last(std::vector<T>& list, std::size_t n, const T& fresh)
{
    // A copy carries everything, alarm bytes included. Going from 3 entries to 0 and back to 2
    // gives two `fresh` ones, because the last entry to copy is gone by then.
    list.resize(n, list.empty() ? fresh : list.back());
}

struct StateName {
    const char* name;
    std::uint8_t value;
};
// The word "fault" is not listed because its byte depends on the target; read_state() handles it
// first.
constexpr StateName kStates[] = {
    {"normal", alarm::kNormal}, {"low", alarm::kLow},         {"high", alarm::kHigh},
    {"missing", alarm::kMissing},
};

// Reads checked values for one place in the JSON and puts that place in front of each error
// message. origin_ is only a reference, so the string passed in must outlive the reader.
class Reader {
public:
    Reader(const std::string& origin, std::string where) : origin_(origin), where_(std::move(where)) {}

    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(origin_ + ": " + where_ + what); }
    std::string where() const { return origin_ + ": " + where_; }

    std::size_t index(const Json::Value& e, const char* key, std::size_t limit, const char* of_what) const
    {
        const Json::Value& v = e[key];
        if (v.isNull()) fail(std::string("\"") + key + "\" is missing");
        // isIntegral() has to come first, because asInt64() itself throws on a text and that error
        // would lack the place.
        if (!v.isIntegral() || v.asInt64() < 0) fail(std::string("\"") + key + "\" must be a whole number from 0");
        const auto n = static_cast<std::size_t>(v.asUInt64());
        if (n >= limit) {
            fail(std::string("\"") + key + "\" " + std::to_string(n) + " does not exist: the site has " +
                 std::to_string(limit) + " " + of_what);
        }
        return n;
    }

    std::uint8_t byte(const Json::Value& v, const char* key) const
    {
        if (!v.isIntegral() || v.asInt64() < 0 || v.asInt64() > 0xFF) {
            fail(std::string("\"") + key + "\" must be a whole number from 0 to 255");
        }
        return static_cast<std::uint8_t>(v.asUInt());
    }

private:
    const std::string& origin_;
    std::string where_;
};

// The order 0, 1, 2 must match the arrays of phase pointers in apply_event().
std::size_t phase_index(const Json::Value& e, const Reader& r)
{
    const Json::Value& v = e["phase"];
    if (v.isString()) {
        const std::string p = v.asString();
        if (p == "a") return 0;
        if (p == "b") return 1;
        if (p == "c") return 2;
    }
    r.fail("\"phase\" must be \"a\", \"b\" or \"c\"");
}

// `fault_value` is what "fault" means for the target (0: the target has no fault state).
std::uint8_t read_state(const Json::Value& e, const Reader& r, std::uint8_t fault_value)
{
    const Json::Value& value = e["value"];
    const Json::Value& state = e["state"];
    // A "value" wins over a "state" given beside it and may be any byte, not just one with a name.
    if (!value.isNull()) return r.byte(value, "value");
    if (state.isString()) {
        if (state.asString() == "fault" && fault_value != 0) return fault_value;
        for (const StateName& s : kStates) {
            if (state.asString() == s.name) return s.value;
        }
        r.fail("unknown \"state\" \"" + state.asString() + "\"; use normal, low, high, missing, fault or a \"value\"");
    }
    r.fail("needs a \"state\" or a \"value\"");
}

// Each kind of event: its name, what a plain "set" writes, where on the site it applies (read
// from the event's keys, checked against the site) and how it changes the site's state.
using Locate = void (*)(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site);
using Apply = bool (*)(const Event& ev, std::uint8_t v, SiteState& s);

// Writes one state byte; the group's data flag reports it when it changed.
void put(std::uint8_t& slot, std::uint8_t v, ChangeFlags& flags)
{
    if (slot == v) return;
    slot = v;
    flags.alarms = true;
}

// A list whose length changed: the master reads the group's switch and alarm states anew.
void changed(ChangeFlags& flags)
{
    flags.switches = true;
    flags.alarms = true;
}

// Earlier count events may have removed what an event names.
bool has_ac_panel(const Event& ev, const SiteState& s) { return ev.panel < s.ac.size(); }
bool has_ac_input(const Event& ev, const SiteState& s)
{
    return has_ac_panel(ev, s) && ev.input < s.ac[ev.panel].inputs.size();
}
bool has_dc_panel(const Event& ev, const SiteState& s) { return ev.panel < s.dc.size(); }

void at_ac_panel(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    ev.panel = r.index(e, "panel", site.ac_panels.size(), "AC panels");
}
void at_ac_input(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    at_ac_panel(ev, e, r, site);
    ev.input = r.index(e, "input", site.ac_panels[ev.panel].inputs, "inputs on that panel");
}
void at_ac_phase(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    at_ac_input(ev, e, r, site);
    ev.index = phase_index(e, r);
}
void at_ac_user(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    at_ac_input(ev, e, r, site);
    ev.index = r.index(e, "byte", kAcUserAlarms, "user-defined alarm bytes");
}
void at_ac_current(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    at_ac_panel(ev, e, r, site);
    ev.index = phase_index(e, r);
}
void at_dc_panel(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    ev.panel = r.index(e, "panel", site.dc_panels.size(), "DC panels");
}
void at_fuse(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    at_dc_panel(ev, e, r, site);
    ev.index = r.index(e, "fuse", site.dc_panels[ev.panel].fuses, "fuses on that panel");
}
void at_rectifier(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    ev.index = r.index(e, "module", site.rectifiers, "rectifier modules");
}
void at_rc_alarm(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    at_rectifier(ev, e, r, site);
    ev.input = r.index(e, "byte", kModuleAlarms, "alarm bytes");
}
void at_solar(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    ev.index = r.index(e, "module", site.solar_modules, "solar modules");
}
void at_control(Event& ev, const Json::Value& e, const Reader& r, const SiteConfig& /*site*/)
{
    if (!e["control"].isNull()) ev.control_type = r.byte(e["control"], "control");
}
void at_site(Event& /*ev*/, const Json::Value& /*e*/, const Reader& /*r*/, const SiteConfig& /*site*/) {}

bool apply_ac_voltage(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (!has_ac_input(ev, s)) return false;
    AcInput& in = s.ac[ev.panel].inputs[ev.input];
    std::uint8_t* phases[] = {&in.a_alert, &in.b_alert, &in.c_alert};
    put(*phases[ev.index], v, s.ac_flags);
    return true;
}
bool apply_ac_frequency(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (!has_ac_input(ev, s)) return false;
    put(s.ac[ev.panel].inputs[ev.input].f_alert, v, s.ac_flags);
    return true;
}
bool apply_ac_user(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (!has_ac_input(ev, s)) return false;
    put(s.ac[ev.panel].inputs[ev.input].user_alarms.at(ev.index), v, s.ac_flags);
    return true;
}
bool apply_ac_current(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (!has_ac_panel(ev, s)) return false;
    AcPanel& p = s.ac[ev.panel];
    std::uint8_t* phases[] = {&p.ia_alert, &p.ib_alert, &p.ic_alert};
    put(*phases[ev.index], v, s.ac_flags);
    return true;
}
bool apply_dc_voltage(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (!has_dc_panel(ev, s)) return false;
    put(s.dc[ev.panel].v_alert, v, s.dc_flags);
    return true;
}
bool apply_fuse(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (!has_dc_panel(ev, s) || ev.index >= s.dc[ev.panel].fuses.size()) return false;
    put(s.dc[ev.panel].fuses[ev.index], v, s.dc_flags);
    return true;
}
bool apply_rc_fault(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (ev.index >= s.rectifiers.size()) return false;
    put(s.rectifiers[ev.index].fault, v, s.rc_flags);
    return true;
}
bool apply_rc_alarm(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (ev.index >= s.rectifiers.size()) return false;
    put(s.rectifiers[ev.index].alarms.at(ev.input), v, s.rc_flags);
    return true;
}
bool apply_solar_fault(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (ev.index >= s.solar.size()) return false;
    put(s.solar[ev.index].fault, v, s.solar_flags);
    return true;
}
bool apply_control_rtn(const Event& ev, std::uint8_t v, SiteState& s)
{
    if (ev.control_type < 0) {
        s.control_rtn = v;
        if (!ev.set) s.control_rtn_by_type.clear();
    } else if (ev.set) {
        s.control_rtn_by_type[static_cast<std::uint8_t>(ev.control_type)] = v;
    } else {
        s.control_rtn_by_type.erase(static_cast<std::uint8_t>(ev.control_type));
    }
    return true;
}
bool apply_ac_inputs(const Event& ev, std::uint8_t /*v*/, SiteState& s)
{
    if (!has_ac_panel(ev, s)) return false;
    resize_like_last(s.ac[ev.panel].inputs, ev.value, AcInput{});
    changed(s.ac_flags);
    return true;
}
bool apply_dc_panels(const Event& ev, std::uint8_t /*v*/, SiteState& s)
{
    DcPanel fresh;
    fresh.v = DcPanelConfig{}.voltage;
    fresh.i = DcPanelConfig{}.current;
    resize_like_last(s.dc, ev.value, fresh);
    changed(s.dc_flags);
    return true;
}
bool apply_rectifiers(const Event& ev, std::uint8_t /*v*/, SiteState& s)
{
    resize_like_last(s.rectifiers, ev.value, Module{});
    changed(s.rc_flags);
    return true;
}
bool apply_solar_modules(const Event& ev, std::uint8_t /*v*/, SiteState& s)
{
    resize_like_last(s.solar, ev.value, Module{});
    changed(s.solar_flags);
    return true;
}

struct EventKind {
    Target target;
    const char* name;
    bool needs_state;  // set needs "state" or "value"
    std::uint8_t default_set;  // the value a plain "set" gives when no state is needed
    Locate locate;
    Apply apply;
};

const EventKind kKinds[] = {
    {Target::AcVoltage, "ac_voltage", true, 0, at_ac_phase, apply_ac_voltage},
    {Target::AcFrequency, "ac_frequency", true, 0, at_ac_input, apply_ac_frequency},
    {Target::AcCurrent, "ac_current", true, 0, at_ac_current, apply_ac_current},
    {Target::AcUser, "ac_user", true, 0, at_ac_user, apply_ac_user},
    {Target::DcVoltage, "dc_voltage", true, 0, at_dc_panel, apply_dc_voltage},
    {Target::Fuse, "fuse", false, alarm::kFuseFault, at_fuse, apply_fuse},
    {Target::RcFault, "rc_fault", false, alarm::kModuleFault, at_rectifier, apply_rc_fault},
    {Target::RcAlarm, "rc_alarm", true, 0, at_rc_alarm, apply_rc_alarm},
    {Target::SolarFault, "solar_fault", false, alarm::kModuleFault, at_solar, apply_solar_fault},
    {Target::ControlRtn, "control_rtn", true, 0, at_control, apply_control_rtn},
    {Target::AcInputs, "ac_inputs", true, 0, at_ac_panel, apply_ac_inputs},
    {Target::DcPanels, "dc_panels", true, 0, at_site, apply_dc_panels},
    {Target::Rectifiers, "rectifiers", true, 0, at_site, apply_rectifiers},
    {Target::SolarModules, "solar_modules", true, 0, at_site, apply_solar_modules},
};

const EventKind& kind_named(const Json::Value& name, const Reader& r)
{
    for (const EventKind& k : kKinds) {
        if (name.isString() && name.asString() == k.name) return k;
    }
    std::string names;
    for (const EventKind& k : kKinds) names += std::string(names.empty() ? "" : ", ") + k.name;
    r.fail("unknown target " + (name.isString() ? "\"" + name.asString() + "\"" : std::string("(not a text)")) +
           "; the targets are " + names);
}

const EventKind& kind_of(Target t)
{
    for (const EventKind& k : kKinds) {
        if (k.target == t) return k;
    }
    throw std::logic_error("an event kind missing from the table");
}

// Fails on a key of `o` that is not among `keys`.
void check_keys(const Json::Value& o, const Reader& r, std::initializer_list<const char*> keys)
{
    for (const auto& key : o.getMemberNames()) {
        if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) == keys.end()) {
            r.fail("unknown key \"" + key + "\"");
        }
    }
}

// The state or count an event writes.
void read_value(Event& ev, const Json::Value& e, const Reader& r, const EventKind& kind, const SiteConfig& site)
{
    if (is_count(ev.target)) {
        if (ev.set && e["value"].isNull()) r.fail("needs the new count as its \"value\"");
        ev.value = ev.set ? r.byte(e["value"], "value") : static_cast<std::uint8_t>(site_count(ev, site));
        check_replies_fit(with_count(ev, site), r.where() + "the count " + std::to_string(ev.value));
    } else if (ev.set) {
        const bool given = e.isMember("value") || e.isMember("state");
        ev.value = kind.needs_state || given ? read_state(e, r, kind.default_set) : kind.default_set;
    }
}

Event parse_event(const Json::Value& e, const Reader& r, const SiteConfig& site)
{
    if (!e.isObject()) r.fail("must be an object");
    check_keys(e, r,
               {"at", "set", "clear", "panel", "input", "phase", "fuse", "module", "byte", "state", "value", "control",
                "comment"});
    Event ev;
    const Json::Value& at = e["at"];
    if (!at.isNumeric() || !std::isfinite(at.asDouble()) || at.asDouble() < 0) {
        r.fail("\"at\" must be a time in seconds, 0 or more");
    }
    ev.at_s = at.asDouble();
    const bool has_set = e.isMember("set");
    const bool has_clear = e.isMember("clear");
    if (has_set == has_clear) r.fail("needs exactly one of \"set\" and \"clear\"");
    ev.set = has_set;
    const EventKind& kind = kind_named(has_set ? e["set"] : e["clear"], r);
    ev.target = kind.target;
    kind.locate(ev, e, r, site);
    read_value(ev, e, r, kind, site);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    ev.text = Json::writeString(compact, e);
    return ev;
}

FaultRule parse_fault(const Json::Value& f, const Reader& r)
{
    if (!f.isObject()) r.fail("must be an object");
    check_keys(f, r, {"fault", "rate", "from", "to", "comment"});
    if (!f["fault"].isString()) r.fail("\"fault\" must name a fault: " + fault_names());
    const auto fault = fault_from_name(f["fault"].asString());
    if (!fault) r.fail("unknown fault \"" + f["fault"].asString() + "\"; the faults are " + fault_names());
    FaultRule rule;
    rule.fault = *fault;
    if (!f["rate"].isNull()) {
        if (!f["rate"].isNumeric() || f["rate"].asDouble() < 0 || f["rate"].asDouble() > 1) {
            r.fail("\"rate\" must be a number from 0 to 1");
        }
        rule.rate = f["rate"].asDouble();
    }
    const bool has_from = !f["from"].isNull();
    const bool has_to = !f["to"].isNull();
    if (has_from != has_to) r.fail("a window needs both \"from\" and \"to\"");
    if (has_from) {
        if (!f["from"].isNumeric() || !f["to"].isNumeric() || f["from"].asDouble() < 0 ||
            f["to"].asDouble() <= f["from"].asDouble()) {
            r.fail("\"from\" and \"to\" must be seconds, \"from\" at least 0 and \"to\" after it");
        }
        rule.from_s = f["from"].asDouble();
        rule.to_s = f["to"].asDouble();
    } else if (f["rate"].isNull()) {
        r.fail("needs a \"rate\", a window (\"from\", \"to\") or both");
    }
    return rule;
}

}  // namespace

Scenario parse_scenario(const std::string& json, const std::string& origin, const SiteConfig& site)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
        std::string first = errors.substr(0, errors.find('\n'));
        if (first.rfind("* ", 0) == 0) first.erase(0, 2);
        throw std::runtime_error(origin + ": not valid JSON: " + first);
    }
    const Reader top(origin, "");
    if (!root.isObject()) top.fail("must hold a JSON object");
    check_keys(root, top, {"events", "faults", "control_rtn", "comment"});
    Scenario sc;
    if (!root["control_rtn"].isNull()) sc.control_rtn = top.byte(root["control_rtn"], "control_rtn");

    const Json::Value& faults = root["faults"];
    if (!faults.isNull() && !faults.isArray()) top.fail("\"faults\" must be a list");
    for (Json::ArrayIndex k = 0; k < faults.size(); ++k) {
        sc.faults.add(parse_fault(faults[k], Reader(origin, "\"faults\"[" + std::to_string(k) + "]: ")));
    }

    const Json::Value& events = root["events"];
    if (!events.isNull() && !events.isArray()) top.fail("\"events\" must be a list");
    for (Json::ArrayIndex k = 0; k < events.size(); ++k) {
        sc.events.push_back(parse_event(events[k], Reader(origin, "\"events\"[" + std::to_string(k) + "]: "), site));
    }
    std::stable_sort(sc.events.begin(), sc.events.end(),
                     [](const Event& a, const Event& b) { return a.at_s < b.at_s; });
    return sc;
}

Scenario load_scenario_file(const std::string& path, const SiteConfig& site)
{
    std::string text;
    // Only the read is wrapped, to add the path to its error; parse_scenario() puts the path into
    // its own messages through origin.
    try {
        text = host::read_bounded_file(path, kMaxConfigFileBytes);
    } catch (const std::exception& e) {
        throw std::runtime_error("scenario file " + path + ": cannot be read: " + e.what());
    }
    return parse_scenario(text, "scenario file " + path, site);
}

bool apply_event(const Event& ev, SiteState& s)
{
    return kind_of(ev.target).apply(ev, ev.set ? ev.value : alarm::kNormal, s);
}

}  // namespace sim
