#include "app/outputs/display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/common/text_escape.h"
#include "app/site/alarm_levels.h"
#include "host/clock.h"

namespace powermon {

namespace {

// Cursor home and clear the screen: the view replaces the previous one.
const char* const kRedraw = "\x1b[H\x1b[2J";

using ValueRef = const NamedValue*;  // nullptr: the child has no value of that name

// The number in a name such as "channel_12_a", written as std::to_string writes it, at `at`;
// `end` is where its digits stop. None when there is no such number or it is not below `limit`.
std::optional<std::size_t> index_at(std::string_view name, std::size_t at, std::size_t limit, std::size_t& end)
{
    end = at;
    std::size_t k = 0;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
        k = k * 10 + static_cast<std::size_t>(name[end] - '0');
        if (k >= limit) return std::nullopt;
        ++end;
    }
    if (end == at || (name[at] == '0' && end - at > 1)) return std::nullopt;
    return k;
}

// The first value of a name is the one shown, as a search by name would find it.
void keep_first(ValueRef& slot, const NamedValue& v)
{
    if (slot == nullptr) slot = &v;
}

// An indexed group of values ("channel_K_a", "rect_K_current"): the value of field F of member
// K. Members are counted from 0; the view shows them up to the first that lacks field 0.
template <std::size_t Fields>
struct Members {
    std::vector<std::array<ValueRef, Fields>> at;

    // Takes `v` when its name is `prefix` K "_" and one of `fields`, K below `limit`; true when
    // its name has the shape of a member's, whether or not it is kept.
    bool Take(const NamedValue& v, std::string_view prefix, const std::array<std::string_view, Fields>& fields,
              std::size_t limit)
    {
        const std::string_view name = v.name;
        if (name.compare(0, prefix.size(), prefix) != 0) return false;
        std::size_t end = 0;
        const auto k = index_at(name, prefix.size(), limit, end);
        if (!k || end >= name.size() || name[end] != '_') return false;
        const std::string_view field = name.substr(end + 1);
        for (std::size_t f = 0; f < Fields; ++f) {
            if (field != fields[f]) continue;
            if (*k >= at.size()) at.resize(*k + 1);
            keep_first(at[*k][f], v);
            break;  // the fields differ: no other one matches
        }
        return true;
    }
    std::size_t Shown() const
    {
        std::size_t n = 0;
        while (n < at.size() && at[n][0] != nullptr) ++n;
        return n;
    }
};

void append_text(std::string& out, const std::string& text) { append_terminal_text(out, text); }

template <typename Int>
void append_int(std::string& out, Int n)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// `value` with `decimals` places as "{:.Nf}" writes it. A float times 1, 10 or 100 is exact in a
// double, so rounding that product to an integer (ties to even) rounds the float's exact value
// as the formatter does; what lies outside that (no decimals beyond two, not finite, too large
// for the integer) goes to the formatter.
void append_fixed(std::string& out, float value, int decimals)
{
    static constexpr double kScale[] = {1, 10, 100};
    constexpr double kExactIntegers = 4503599627370496.0;  // 2^52
    const double scaled = decimals >= 0 && decimals <= 2 ? static_cast<double>(value) * kScale[decimals] : 0;
    if (decimals < 0 || decimals > 2 || !std::isfinite(value) || std::fabs(scaled) >= kExactIntegers) {
        fmt::format_to(std::back_inserter(out), "{:.{}f}", value, decimals);
        return;
    }
    char digits[24];
    const auto n = static_cast<std::uint64_t>(std::fabs(std::nearbyint(scaled)));
    const auto len = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    const auto places = static_cast<std::size_t>(decimals);
    if (std::signbit(value)) out += '-';
    if (len <= places) {
        out += "0.";
        out.append(places - len, '0');
        out.append(digits, len);
        return;
    }
    out.append(digits, len - places);
    if (places == 0) return;
    out += '.';
    out.append(digits + len - places, places);
}

void append_shown(std::string& out, ValueRef v, std::string_view unit, int decimals)
{
    if (v == nullptr) {
        out += '-';
    } else if (!v->ok) {
        append_text(out, v->refusal);
    } else {
        append_fixed(out, v->value, decimals);
        out += unit;
    }
}

// What the panel's phase current alarm states mean: 0 normal, 1 below the lower limit, 2 above
// the upper limit, 3 the phase is missing.
void append_current_state(std::string& out, ValueRef v)
{
    static const char* const kStates[] = {"normal", "low", "high", "missing"};
    if (v == nullptr) {
        out += '-';
        return;
    }
    if (!v->ok) {
        append_text(out, v->refusal);
        return;
    }
    const float s = v->value;
    if (s >= 0 && s < static_cast<float>(std::size(kStates)) && s == static_cast<float>(static_cast<int>(s))) {
        out += kStates[static_cast<int>(s)];
        return;
    }
    fmt::format_to(std::back_inserter(out), "state {:g}", s);
}

// A module's fault byte: 1 is a fault.
void append_fault(std::string& out, ValueRef v)
{
    if (v == nullptr) {
        out += '-';
    } else if (!v->ok) {
        append_text(out, v->refusal);
    } else if (v->value == 0) {
        out += "no";
    } else if (v->value == 1) {
        out += "FAULT";
    } else {
        fmt::format_to(std::back_inserter(out), "state {:g}", v->value);
    }
}

// "AC panel 2 (data id 1003, kavex-ac)": the panel's place among those of its kind, as an
// operator counts them, then the ids the site file and the store know it by.
void append_head(std::string& out, const char* what, std::size_t number, const ChildValues& c)
{
    out += what;
    if (number > 0) {
        out += ' ';
        append_int(out, number);
    }
    out += " (data id ";
    append_int(out, c.data_id);
    out += ", ";
    append_text(out, c.type);
    out += ")\n";
}

void render_ac(std::string& out, const ChildValues& c, std::size_t number)
{
    enum { kIa, kIb, kIc, kIaAlert, kIbAlert, kIcAlert, kFixed };
    static constexpr std::array<std::string_view, kFixed> kFixedNames = {"ia",       "ib",       "ic",
                                                                         "ia_alert", "ib_alert", "ic_alert"};
    std::array<ValueRef, kFixed> fixed{};
    Members<4> inputs;  // a, b, c, f
    for (const auto& v : c.values) {
        if (inputs.Take(v, "channel_", {"a", "b", "c", "f"}, c.values.size())) continue;
        for (std::size_t f = 0; f < kFixed; ++f) {
            if (v.name == kFixedNames[f]) keep_first(fixed[f], v);
        }
    }
    append_head(out, "AC panel", number, c);
    out += "  phase currents        A ";
    append_shown(out, fixed[kIa], " A", 1);
    out += "  B ";
    append_shown(out, fixed[kIb], " A", 1);
    out += "  C ";
    append_shown(out, fixed[kIc], " A", 1);
    out += "\n  phase current alarms  A ";
    append_current_state(out, fixed[kIaAlert]);
    out += "  B ";
    append_current_state(out, fixed[kIbAlert]);
    out += "  C ";
    append_current_state(out, fixed[kIcAlert]);
    out += '\n';
    const std::size_t shown = inputs.Shown();
    for (std::size_t k = 0; k < shown; ++k) {
        const auto& in = inputs.at[k];
        out += "  input ";
        append_int(out, k + 1);
        out += "  line/phase voltage AB/A ";
        append_shown(out, in[0], " V", 1);
        out += "  BC/B ";
        append_shown(out, in[1], " V", 1);
        out += "  CA/C ";
        append_shown(out, in[2], " V", 1);
        out += "  frequency ";
        append_shown(out, in[3], " Hz", 2);
        out += '\n';
    }
}

void render_dc(std::string& out, const ChildValues& c, std::size_t number, const std::vector<float>* batteries)
{
    ValueRef v = nullptr, i = nullptr;
    for (const auto& nv : c.values) {
        if (nv.name == "v") keep_first(v, nv);
        if (nv.name == "i") keep_first(i, nv);
    }
    append_head(out, "DC panel", number, c);
    out += "  output voltage ";
    append_shown(out, v, " V", 2);
    out += "  load current ";
    append_shown(out, i, " A", 1);
    out += '\n';
    if (batteries != nullptr && !batteries->empty()) {
        out += "  battery currents";
        for (std::size_t k = 0; k < batteries->size(); ++k) {
            out += "  ";
            append_int(out, k + 1);
            out += ' ';
            append_fixed(out, (*batteries)[k], 1);
            out += " A";
        }
        out += '\n';
    }
}

// A module's line: current, fault byte, three states.
constexpr std::array<std::string_view, 5> kModuleFields = {"current", "fault", "state_1", "state_2", "state_3"};

void append_modules(std::string& out, const Members<kModuleFields.size()>& modules, const char* label)
{
    const std::size_t shown = modules.Shown();
    for (std::size_t k = 0; k < shown; ++k) {
        const auto& m = modules.at[k];
        out += "  ";
        out += label;
        out += ' ';
        append_int(out, k + 1);
        out += "  current ";
        append_shown(out, m[0], " A", 1);
        out += "  fault ";
        append_fault(out, m[1]);
        out += "  states ";
        append_shown(out, m[2], "", 0);
        out += '/';
        append_shown(out, m[3], "", 0);
        out += '/';
        append_shown(out, m[4], "", 0);
        out += '\n';
    }
}

// One line per rectifier and per solar module.
void render_rc(std::string& out, const ChildValues& c)
{
    ValueRef voltage = nullptr, solar_voltage = nullptr;
    Members<kModuleFields.size()> rect, solar;
    for (const auto& v : c.values) {
        // A member's name begins with its group's prefix: only that group is asked.
        const char first = v.name.empty() ? '\0' : v.name[0];
        if (first == 'r' && rect.Take(v, "rect_", kModuleFields, c.values.size())) continue;
        if (first == 's' && solar.Take(v, "solar_", kModuleFields, c.values.size())) continue;
        if (v.name == "voltage") keep_first(voltage, v);
        if (v.name == "solar_voltage") keep_first(solar_voltage, v);
    }
    append_head(out, "rectifier and solar modules", 0, c);
    out += "  rectifier group voltage ";
    append_shown(out, voltage, " V", 2);
    out += "  solar group voltage ";
    append_shown(out, solar_voltage, " V", 2);
    out += '\n';
    append_modules(out, rect, "rectifier");
    append_modules(out, solar, "solar module");
}

void append_clock(std::string& out)
{
    const std::time_t now = host::clock::Wall::to_time_t(host::clock::WallNow());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    out.append(buf, n);
}

void append_problem(std::string& out, const std::string& problem)
{
    if (problem.empty()) return;
    out += "  ";
    append_terminal_text(out, problem);
    out += '\n';
}

}  // namespace

bool null_device(std::FILE* out)
{
    struct stat st {};
    struct stat null {};
    return out != nullptr && ::fstat(::fileno(out), &st) == 0 && S_ISCHR(st.st_mode) &&
        ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

Display::Display(std::FILE* out, bool live) : out_(out), live_(live), discard_(null_device(out)) {}

void Display::Waiting(const std::string& port)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    if (discard_) return;
    std::fprintf(out_, "%swaiting for the unit on %s\n", live_ ? kRedraw : "", terminal_text(port).c_str());
    std::fflush(out_);
}

void Display::SiteProblem(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    problem_ = text;
    if (discard_) return;
    if (shown_) {
        // The view shown last, as Render would make it now: the time of the redraw, the new problem.
        redraw_.assign(view_, 0, marks_.clock_at);
        append_clock(redraw_);
        redraw_.append(view_, marks_.clock_end, marks_.problem_at - marks_.clock_end);
        append_problem(redraw_, problem_);
        redraw_.append(view_, marks_.problem_end, std::string::npos);
        Put(redraw_);
    } else if (!problem_.empty()) {
        Put("unit on " + terminal_text(port_) + ": " + terminal_text(problem_) + "\n");
    } else {
        Put("waiting for the unit on " + terminal_text(port_) + "\n");
    }
}

void Display::Put(const std::string& text)
{
    if (live_) std::fputs(kRedraw, out_);
    std::fputs(text.c_str(), out_);
    if (!live_) std::fputc('\n', out_);
    std::fflush(out_);
}

void Display::Line(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (discard_) return;
    std::fprintf(out_, "%s\n", terminal_text(text).c_str());
    std::fflush(out_);
}

std::string Display::Render(const Snapshot& s)
{
    std::string out;
    Marks marks;
    RenderInto(out, s, s.site_problem, marks);
    return out;
}

void Display::RenderInto(std::string& out, const Snapshot& s, const std::string& problem, Marks& marks)
{
    out.clear();
    const char* what = s.after == "restore" ? " (restored from the history store)" : "";
    out += "powermon  ";
    if (!s.site.empty()) {
        append_terminal_text(out, s.site);
        out += "  ";
    }
    marks.clock_at = out.size();
    append_clock(out);
    marks.clock_end = out.size();
    out += "  unit on ";
    append_terminal_text(out, s.port);
    out += "  completed rounds: ";
    append_int(out, s.rounds);
    out += what;
    out += '\n';
    if (s.simulated) out += "  SIMULATED: the built-in simulated unit is polled; its values are invented\n";
    if (!s.model.empty()) {
        out += "  model ";
        append_terminal_text(out, s.model);
        out += '\n';
    }
    marks.problem_at = out.size();
    append_problem(out, problem);
    marks.problem_end = out.size();
    if (s.model_unconfirmed) out += "  model not confirmed: the unit has not answered the model query\n";
    if (!s.page.empty()) out += fmt::format("  status page {}\n", terminal_text(s.page));
    if (s.silent_seconds >= 0) out += fmt::format("  no reply from the unit for {:.0f} s\n", s.silent_seconds);
    std::size_t ac = 0, dc = 0;
    for (const auto& c : s.children) {
        switch (kind_of(c.type)) {
        case ChildKind::Ac: render_ac(out, c, ++ac); break;
        case ChildKind::Dc: {
            const std::vector<float>* batteries = nullptr;
            for (const auto& [id, currents] : s.batteries) {
                if (id == c.data_id) batteries = &currents;
            }
            render_dc(out, c, ++dc, batteries);
            break;
        }
        case ChildKind::Rc: render_rc(out, c); break;
        case ChildKind::Other: break;
        }
    }
    if (s.alarms.empty()) {
        out += "active alarms: none\n";
    } else {
        out += fmt::format("active alarms: {} ({})\n", s.alarms.size(), alarm_level_legend());
        for (const auto& a : by_urgency(s.alarms)) {
            out +=
                fmt::format("  level {} {:<8} device {} {} #{}: {}\n", a.level, alarm_level_name(a.level), a.data_id,
                            terminal_text(a.key), a.seq, terminal_text(alarm_line_text(a.key, a.name, a.text, s.lang)));
        }
    }
    if (!s.recent_log.empty()) {
        out += "recent log:\n";
        for (const auto& l : s.recent_log) {
            out += "  ";
            append_terminal_text(out, l);
            out += '\n';
        }
    }
}

void Display::Show(const Snapshot& s)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A view drawn every round for nobody would cost as much as one that is read.
    if (discard_) return;
    RenderInto(view_, s, problem_, marks_);
    shown_ = true;
    Put(view_);
}

}  // namespace powermon
