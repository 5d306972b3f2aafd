/*
 * Turns the facts of the line and the site and, once there is one, a snapshot into one page of
 * Prometheus text. metrics_text writes the line and site metrics first, then with a snapshot the
 * alarms, the device records and, if the site asks for them, the legacy values. Samples gather in
 * Family objects before they are written, because the text format wants the samples of a metric
 * together under one head while records come panel by panel. The record functions read raw bytes
 * at fixed offsets, so they check the image's size before the first read, and an image of another
 * size adds nothing.
 */
#include "app/http/metrics_render.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "ac/tele_kavex_ac.h"
#include "app/common/text_escape.h"
#include "app/site/alarm_levels.h"
#include "app/site/alarm_names.h"
#include "app/site/child_values.h"
#include "dc/tele_kavex_dc.h"
#include "host/payload_reader.h"
#include "rc/tele_kavex_rc.h"

namespace powermon {

namespace {

// The blank a phase current or a DC user-defined value holds when the unit sent no
// measurement: -0.1 by its bits. It is no value, so it is left out.
constexpr std::uint32_t kBlankBits = 0xBDCCCCCDU;
// The fuse state of a blown fuse.
constexpr std::uint8_t kFuseFault = 3;
// A module's fault byte when it has failed.
constexpr std::uint8_t kModuleFault = 1;
// Walked by the same index as the offset arrays in ac_record, so the order here must match theirs:
// A, B, C.
const char* const kPhases[] = {"A", "B", "C"};

// NaN and the infinities have no JSON form, so they are spelled here as the Prometheus text format
// reads them; finite values go on to json_number.
std::string number(double v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return json_number(v);
}

// Without this overload a float from a record would be widened to double before json_number saw
// it, and 0.1F widened is 0.10000000149011612.
std::string number(float v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return json_number(v);
}

// One metric: its head and its samples, rendered only when it has a sample.
class Family {
public:
    // Keeps the three pointers without copying the text, so they must outlive the Family; the
    // callers here pass string literals.
    Family(const char* name, const char* type, const char* help) : name_(name), type_(type), help_(help) {}

    // `labels` is the inside of the braces, already escaped (see label()).
    template <typename T>
    void Add(const std::string& labels, T value)
    {
        // A sample is one line: the labels panel="1" with the value 2 give the name, then
        // {panel="1"}, a space, 2 and a newline. With empty labels the braces are left out
        // altogether.
        samples_ += name_;
        if (!labels.empty()) samples_ += "{" + labels + "}";
        samples_ += ' ';
        // Integers must not reach number(): a call with an unsigned would be ambiguous between its
        // float and double overloads. The choice is made at compile time, so that call is not even
        // instantiated for them.
        if constexpr (std::is_integral_v<T>) {
            samples_ += std::to_string(value);
        } else {
            samples_ += number(value);
        }
        samples_ += '\n';
    }
    void Render(std::string& out) const
    {
        // A metric without samples leaves no trace in the output, not even its HELP and TYPE
        // lines, so callers may render families that nothing was added to.
        if (samples_.empty()) return;
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, help_, name_, type_);
        out += samples_;
    }

private:
    const char* name_;
    const char* type_;
    const char* help_;
    std::string samples_;
};

// The value is escaped here, so callers pass the plain text. Escaping it beforehand as well would
// double the backslashes.
std::string label(const char* name, std::string_view value)
{
    return std::string(name) + "=\"" + prometheus_label(value) + "\"";
}
// Digits need no escaping, so numbers skip prometheus_label. Unsigned ids and one-based positions
// such as k + 1 convert to this overload.
std::string label(const char* name, unsigned long value)
{
    return std::string(name) + "=\"" + std::to_string(value) + "\"";
}

// Puts a comma before a part once something has been written: panel="1" and input="2" become
// panel="1",input="2". Parts should not be empty, since an empty one after the first would leave a
// stray comma.
std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

// Both helpers get a bare pointer and no length, so the caller's size check has to cover the bytes
// of the value. The blank is compared by its bits and not as a float, which keeps the test exact.
float float_at(const unsigned char* p) { return host::float_from_bits(host::value_bits(p)); }
bool blank_at(const unsigned char* p) { return host::value_bits(p) == kBlankBits; }

// One object collects the samples of all the records of a page, so two AC panels end up under the
// same head, told apart by their panel label. A second object rendered to the same page would
// repeat the heads.
struct DeviceFamilies {
    Family ac_voltage{"powermon_ac_input_voltage_volts", "gauge",
                      "AC input line/phase voltage; phase A is the unit's AB/A, B is BC/B, C is CA/C."};
    Family ac_frequency{"powermon_ac_input_frequency_hertz", "gauge", "AC input frequency."};
    Family ac_current{"powermon_ac_phase_current_amperes", "gauge", "AC panel phase current."};
    Family ac_current_state{"powermon_ac_phase_current_alarm_state", "gauge",
                            "AC panel phase current alarm state: 0 normal, 1 below the lower limit, 2 above the "
                            "upper limit, 3 missing."};
    Family dc_voltage{"powermon_dc_bus_voltage_volts", "gauge", "DC output (bus) voltage."};
    Family dc_voltage_state{"powermon_dc_bus_voltage_alarm_state", "gauge",
                            "DC output voltage alarm state: 0 normal, 1 too low, 2 too high."};
    Family dc_current{"powermon_dc_load_current_amperes", "gauge", "DC total load current."};
    Family battery{"powermon_battery_current_amperes", "gauge",
                   "Battery group current as the unit reports it; below 0 the group discharges."};
    Family fuse{"powermon_dc_fuse_fault", "gauge", "1 while a battery fuse is blown (fuse state 3)."};
    Family dc_user{"powermon_dc_user_value_raw", "gauge", "DC panel user-defined analog value, as the unit sent it."};
    Family dc_user_alarm{"powermon_dc_user_alarm_raw", "gauge", "DC panel user-defined alarm state byte."};
    Family rc_voltage{"powermon_rectifier_group_voltage_volts", "gauge", "Rectifier group (output) voltage."};
    Family rc_current{"powermon_rectifier_output_current_amperes", "gauge", "Rectifier module output current."};
    Family rc_fault{"powermon_rectifier_fault", "gauge", "1 while a rectifier module reports a fault."};
    Family rc_state{"powermon_rectifier_state_raw", "gauge", "Rectifier module state byte, as the unit sent it."};
    Family rc_value{"powermon_rectifier_value_raw", "gauge", "Rectifier module user-defined analog value."};
    Family solar_voltage{"powermon_solar_group_voltage_volts", "gauge", "Solar module group (output) voltage."};
    Family solar_current{"powermon_solar_output_current_amperes", "gauge", "Solar module output current."};
    Family solar_fault{"powermon_solar_fault", "gauge", "1 while a solar module reports a fault."};
    Family solar_state{"powermon_solar_state_raw", "gauge", "Solar module state byte, as the unit sent it."};
    Family solar_value{"powermon_solar_value_raw", "gauge", "Solar module user-defined analog value."};
    Family ac_param{"powermon_ac_parameter_raw", "gauge", "AC parameter value, in the order the unit sends them."};
    Family dc_param{"powermon_dc_parameter_raw", "gauge", "DC parameter value, in the order the unit sends them."};
    Family dc_user_param{"powermon_dc_user_parameter_raw", "gauge", "DC user-defined parameter value."};

    void Render(std::string& out) const
    {
        // The order here is the order on the page. A family added as a member must be listed here
        // too, or its samples are collected and then dropped without an error.
        for (const Family* f :
             {&ac_voltage,  &ac_frequency, &ac_current,  &ac_current_state, &dc_voltage,    &dc_voltage_state,
              &dc_current,  &battery,      &fuse,        &dc_user,          &dc_user_alarm, &rc_voltage,
              &rc_current,  &rc_fault,     &rc_state,    &rc_value,         &solar_voltage, &solar_current,
              &solar_fault, &solar_state,  &solar_value, &ac_param,         &dc_param,      &dc_user_param}) {
            f->Render(out);
        }
    }
};

// AC record: the panel (phase currents and their states), then 30 bytes per input.
void ac_record(DeviceFamilies& m, const PublishedRecord& r)
{
    namespace L = ac_layout;
    const auto& b = r.image;
    // The image must hold the fixed part and a whole number of channels. The first test has to
    // come first: the sizes are unsigned, so subtracting from a shorter image would wrap around to
    // a huge number. An image longer by two channel sizes passes and gives inputs 1 and 2.
    if (b.size() < L::kRecordSize || (b.size() - L::kRecordSize) % L::kChannelSize != 0) return;
    const std::string panel = label("panel", r.data_id);
    const std::size_t inputs = (b.size() - L::kRecordSize) / L::kChannelSize;
    for (std::size_t k = 0; k < inputs; ++k) {
        const unsigned char* c = b.data() + L::kRecordSize + L::kChannelSize * k;
        const std::string input = label("input", k + 1);
        // Offsets within one channel, in the order of kPhases, so that p picks the voltage and its
        // phase label together.
        const std::size_t at[] = {L::kA, L::kB, L::kC};
        for (std::size_t p = 0; p < std::size(kPhases); ++p) {
            m.ac_voltage.Add(join({panel, input, label("phase", kPhases[p])}), float_at(c + at[p]));
        }
        m.ac_frequency.Add(join({panel, input}), float_at(c + L::kF));
    }
    // These offsets count from the start of the record, not from a channel: the currents and their
    // states belong to the panel as a whole and appear once, whatever the number of inputs.
    const std::size_t current_at[] = {L::kIa, L::kIb, L::kIc};
    const std::size_t state_at[] = {L::kIaAlert, L::kIbAlert, L::kIcAlert};
    for (std::size_t p = 0; p < std::size(kPhases); ++p) {
        const std::string labels = join({panel, label("phase", kPhases[p])});
        // A blank current is skipped while its state below is still added, so the phase stays on
        // the page through its state even when there is no measurement.
        if (!blank_at(b.data() + current_at[p])) m.ac_current.Add(labels, float_at(b.data() + current_at[p]));
        m.ac_current_state.Add(labels, static_cast<unsigned>(b[state_at[p]]));
    }
}

void dc_record(DeviceFamilies& m, const PublishedRecord& r)
{
    namespace L = dc_layout;
    const auto& b = r.image;
    // A DC record has no variable tail, so its size must match exactly. The counts read further
    // down only say how many slots of the fixed arrays are in use.
    if (b.size() != L::kSize) return;
    const std::string panel = label("panel", r.data_id);
    m.dc_voltage.Add(panel, float_at(b.data() + L::kV));
    m.dc_current.Add(panel, float_at(b.data() + L::kI));
    m.dc_voltage_state.Add(panel, static_cast<unsigned>(b[L::kVAlert]));
    // Counts as received may exceed what the record keeps.
    const std::size_t batteries = std::min<std::size_t>(b[L::kDcM], L::S::M_SIZE());
    // The count was cut to the room in the record: 5 reported with room for 3 gives batteries 1 to
    // 3. Looping to the count as received would read on into the fields behind the array. The
    // fuses, user values and alarms below are bounded in the same way.
    for (std::size_t k = 0; k < batteries; ++k) {
        m.battery.Add(join({panel, label("battery", k + 1)}), float_at(b.data() + L::kBatI + L::kFloat * k));
    }
    const std::size_t fuses = std::min<std::size_t>(b[L::kFuseM], L::S::ALERT_M_SIZE());
    for (std::size_t k = 0; k < fuses; ++k) {
        // Any state other than kFuseFault gives 0, so a 0 means that the fuse is not reported
        // blown, not that its state byte is 0.
        m.fuse.Add(join({panel, label("fuse", k + 1)}), b[L::kFuseAlert + k] == kFuseFault ? 1U : 0U);
    }
    const std::size_t users = std::min<std::size_t>(b[L::kPCount], L::S::P_SIZE());
    for (std::size_t k = 0; k < users; ++k) {
        const unsigned char* v = b.data() + L::kUserP + L::kFloat * k;
        // A blank is skipped without renumbering the rest: if the second of three values is blank,
        // the samples carry index 1 and 3, and a value keeps its index from one page to the next.
        if (!blank_at(v)) m.dc_user.Add(join({panel, label("index", k + 1)}), float_at(v));
    }
    const std::size_t alarms = std::min<std::size_t>(b[L::kAlertPCount], L::S::ALERT_P_SIZE());
    for (std::size_t k = 0; k < alarms; ++k) {
        m.dc_user_alarm.Add(join({panel, label("index", k + 1)}), static_cast<unsigned>(b[L::kAlertP + k]));
    }
}

// Lets module_block fill the rectifier or the solar metrics with the same code. It holds
// references into a DeviceFamilies and must not outlive it.
struct ModuleFamilies {
    Family& current;
    Family& fault;
    Family& state;
    Family& value;
};

// Here k counts from 0 within the module's own kind, and the label is k + 1. The block must have
// the full size of a channel structure; rc_record makes sure of that before the call. Fields are
// found by offsetof in the raw bytes, so a change to the structure's layout moves these reads
// along with it.
void module_block(const ModuleFamilies& f, std::size_t k, const unsigned char* block)
{
    using B = tele_c_kavex_rc_channel;
    const std::string module = label("module", k + 1);
    f.current.Add(module, float_at(block + offsetof(B, current)));
    f.fault.Add(module, block[offsetof(B, fault)] == kModuleFault ? 1U : 0U);
    const std::size_t states[] = {offsetof(B, state_1), offsetof(B, state_2), offsetof(B, state_3)};
    for (std::size_t j = 0; j < std::size(states); ++j) {
        f.state.Add(join({module, label("state", j + 1)}), static_cast<unsigned>(block[states[j]]));
    }
    for (std::size_t j = 0; j < B::P41_41_SIZE(); ++j) {
        f.value.Add(join({module, label("index", j + 1)}),
                    float_at(block + offsetof(B, p41_41) + host::kValueSize * j));
    }
}

// The rectifier child's record: the parameters and group voltages, then one block per
// rectifier module and then per solar module.
void rc_record(DeviceFamilies& m, const PublishedRecord& r)
{
    using R = tele_c_kavex_rc;
    using B = tele_c_kavex_rc_channel;
    const auto& b = r.image;
    // After the fixed structure there must be a whole number of module blocks, possibly none. The
    // order of the two tests matters here as well, because the subtraction is unsigned.
    if (b.size() < sizeof(R) || (b.size() - sizeof(R)) % sizeof(B) != 0) return;
    const unsigned char* d = b.data();
    // The group voltages carry no labels, so their samples are written without braces.
    m.rc_voltage.Add("", float_at(d + offsetof(R, voltage)));
    m.solar_voltage.Add("", float_at(d + offsetof(R, solar_voltage)));
    for (std::size_t j = 0; j < R::kAcParams; ++j) {
        m.ac_param.Add(label("index", j + 1), float_at(d + offsetof(R, ac_param) + host::kValueSize * j));
    }
    for (std::size_t j = 0; j < R::kDcParams; ++j) {
        m.dc_param.Add(label("index", j + 1), float_at(d + offsetof(R, dc_param) + host::kValueSize * j));
    }
    // The user-defined DC parameters are kept only when the unit sent all of them.
    if (d[offsetof(R, p42_46_count)] == R::P42_46_NUMBER()) {
        for (std::size_t j = 0; j < R::P42_46_NUMBER(); ++j) {
            m.dc_user_param.Add(label("index", j + 1), float_at(d + offsetof(R, p42_46) + host::kValueSize * j));
        }
    }
    const std::size_t blocks = (b.size() - sizeof(R)) / sizeof(B);
    // The count byte tells where the rectifiers end and the solar modules begin. With 6 blocks and
    // a count of 4, blocks 0 to 3 are rectifiers 1 to 4, and blocks 4 and 5 are solar modules 1
    // and 2. A count above the number of blocks is cut to it, which leaves no solar modules.
    const std::size_t rectifiers = std::min<std::size_t>(d[offsetof(R, channel_count)], blocks);
    const ModuleFamilies rect{m.rc_current, m.rc_fault, m.rc_state, m.rc_value};
    const ModuleFamilies solar{m.solar_current, m.solar_fault, m.solar_state, m.solar_value};
    for (std::size_t k = 0; k < blocks; ++k) {
        const unsigned char* block = d + sizeof(R) + sizeof(B) * k;
        if (k < rectifiers) {
            module_block(rect, k, block);
        } else {
            // Subtracting the rectifiers starts the solar numbering at 1 again. The branch above
            // guarantees that k is not below rectifiers, so the difference cannot wrap.
            module_block(solar, k - rectifiers, block);
        }
    }
}

// A level without a name still needs a label value, so it becomes "unknown" and its alarms are
// counted under that.
std::string severity(std::uint32_t level)
{
    std::string name = alarm_level_name(level);
    return name.empty() ? "unknown" : name;
}

// Spreads an alarm over three families that share the device, key and seq labels, so a query can
// join its state, its time and its texts. The texts stay in the info family, so a changed text
// does not start a new series of the active one.
void alarm_metrics(std::string& out, const Snapshot& s)
{
    Family active{"powermon_alarm_active", "gauge",
                  "1 for each alarm that holds now, by device, rule key, sequence number and severity."};
    Family since{"powermon_alarm_raised_timestamp_seconds", "gauge", "When an alarm that holds now was raised."};
    Family info{"powermon_alarm_info", "gauge",
                "The texts of each alarm that holds now: the unit's name and text and the English label (always 1)."};
    Family count{"powermon_alarms_active", "gauge", "Number of alarms that hold now, by severity."};
    std::map<std::string, unsigned long> by_severity;
    // Starting the four levels at 0 keeps their counts on the page when no alarm holds; otherwise
    // a severity would vanish instead of dropping to 0. Another name, such as "unknown", enters
    // the map with its first alarm.
    for (int level = 1; level <= 4; ++level) by_severity[severity(level)] = 0;
    for (const auto& a : s.alarms) {
        const std::string id = join({label("device", a.data_id), label("key", a.key), label("seq", a.seq)});
        const std::string sev = severity(a.level);
        ++by_severity[sev];
        active.Add(join({id, label("severity", sev)}), 1U);
        since.Add(id, a.time);
        info.Add(join({id, label("severity", sev), label("level", a.level), label("signal", a.signal),
                       label("name", a.name), label("text", a.text), label("label", alarm_label(a.key, a.text))}),
                 1U);
    }
    for (const auto& [sev, n] : by_severity) count.Add(label("severity", sev), n);
    for (const Family* f : {&active, &since, &info, &count}) f->Render(out);
}

// Needs no snapshot, so these metrics are there from the first request on. A value that takes no
// labels passes an empty string.
void line_metrics(std::string& out, const LineFacts& line, const SiteFacts& site)
{
    Family site_info{"powermon_site_info", "gauge", "The site, the unit's model and powermon's version (always 1)."};
    site_info.Add(join({label("site", site.site), label("model", line.model), label("version", site.version),
                        label("simulated", site.simulated ? "true" : "false")}),
                  1U);
    Family build{"powermon_build_info", "gauge", "powermon's version (always 1)."};
    build.Add(label("version", site.version), 1U);
    Family up{"powermon_up", "gauge", "1 once the unit has answered a whole polling round."};
    // Tells that a first round was completed, not that the unit answers at this moment;
    // powermon_link_up below is the one that follows the link.
    up.Add("", line.rounds > 0 ? 1U : 0U);
    Family last{"powermon_last_round_timestamp_seconds", "gauge", "When the last polling round completed."};
    // A negative time means that no round has completed, and the sample is then left out instead
    // of showing a time that never was. The rounding keeps milliseconds: 1000.12345 becomes
    // 1000.123.
    if (line.last_round >= 0) last.Add("", std::round(line.last_round * 1000) / 1000);
    Family rounds{"powermon_rounds_total", "counter", "Polling rounds completed since start."};
    rounds.Add("", line.rounds);
    Family commands{"powermon_commands_total", "counter", "Commands written to the line since start."};
    commands.Add("", line.link.commands);
    Family replies{"powermon_replies_total", "counter", "Valid replies received since start."};
    replies.Add("", line.link.replies);
    Family frames{"powermon_frame_errors_total", "counter", "Frames dropped from the line since start."};
    frames.Add("", line.link.frame_errors);
    Family stalls{"powermon_stalls_total", "counter", "Replies that timed out since start."};
    stalls.Add("", line.link.stalls);
    Family link{"powermon_link_up", "gauge", "1 while the unit answers, 0 from a reply timeout to the next reply."};
    link.Add("", line.link.up ? 1U : 0U);
    Family port{"powermon_line_up", "gauge", "1 while the serial port is open, 0 while it is lost and reopened."};
    port.Add("", line.line_up ? 1U : 0U);
    Family comm{"powermon_comm_alarm", "gauge",
                "1 while the master's communication alarm holds (no reply for a minute)."};
    comm.Add("", line.link.comm_alarm ? 1U : 0U);
    Family mismatch{"powermon_site_mismatch", "gauge",
                    "1 while the unit's AC or DC panel count disagrees with the site file."};
    mismatch.Add("", line.site_mismatch ? 1U : 0U);
    // As in DeviceFamilies, a family declared above has to be listed here to be written.
    for (const Family* f : {&site_info, &build, &up, &last, &rounds, &commands, &replies, &frames, &stalls, &link,
                            &port, &comm, &mismatch}) {
        f->Render(out);
    }
}

// The family of one gauge per value name, kept for one release behind "http"."legacy_metrics".
void legacy_values(std::string& out, const Snapshot& s)
{
    Family values{"powermon_value", "gauge",
                  "Deprecated, going away in the next release: the metrics by quantity replace it. The newest "
                  "value of a device, by name; a refused value is left out."};
    for (const auto& c : s.children) {
        for (const auto& v : c.values) {
            // A refused value is skipped, not written as 0, which would look like a measurement.
            if (!v.ok) continue;
            values.Add(
                join({label("device", c.data_id), label("type", c.type), label("name", v.name), label("unit", v.unit)}),
                v.value);
        }
    }
    values.Render(out);
}

}  // namespace

// Builds the page from nothing on each call and keeps no state between calls.
std::string metrics_text(const Snapshot* s, const LineFacts& line, const SiteFacts& site)
{
    std::string out;
    line_metrics(out, line, site);
    // The line metrics are already in the text, so a page without a snapshot is complete as it
    // stands.
    if (s == nullptr) return out;
    alarm_metrics(out, *s);
    DeviceFamilies m;
    for (const auto& r : s->records) {
        // A stale record is dropped whole, so its series are missing from the page and do not
        // repeat an old value.
        if (!r.fresh) continue;
        switch (kind_of(r.type)) {
        case ChildKind::Ac: ac_record(m, r); break;
        case ChildKind::Dc: dc_record(m, r); break;
        case ChildKind::Rc: rc_record(m, r); break;
        case ChildKind::Other: break;
        }
    }
    // Rendered once after the loop, when all records have added their samples; rendering inside it
    // would repeat heads and samples.
    m.Render(out);
    if (site.legacy_metrics) legacy_values(out, *s);
    return out;
}

}  // namespace powermon
