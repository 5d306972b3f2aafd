/*
 * Turns a snapshot of the site into a text view and writes it to a stdio stream, either redrawn in
 * place on a terminal or appended one view after another. Helpers look a child's values up by name
 * and format them, Render joins them with the head, the alarms and the log lines, and Put writes
 * the result. The newest snapshot, the port and the problem text are kept under one mutex, so a
 * changed problem can be shown at once without waiting for new values.
 */
#include "app/display.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "app/alarm_engine.h"
#include "app/text_escape.h"

namespace powermon {

namespace {

// Cursor home and clear the screen: the view replaces the previous one.
const char* const kRedraw = "\x1b[H\x1b[2J";

// A linear search in which the first of equal names wins. The pointer goes into `c.values`, so it
// holds only while that list is left unchanged.
const NamedValue* find(const ChildValues& c, const std::string& name)
{
    for (const auto& v : c.values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// A name that is absent gives "-", a refused value gives its refusal text, and only a real number
// gets the unit: 230.44 with " V" and one decimal becomes "230.4 V".
std::string shown(const ChildValues& c, const std::string& name, const char* unit, int decimals)
{
    const NamedValue* v = find(c, name);
    if (v == nullptr) return "-";
    if (!v->ok) return terminal_text(v->refusal);
    return fmt::format("{:.{}f}{}", v->value, decimals, unit);
}

// What the panel's phase current alarm states mean: 0 normal, 1 below the lower limit, 2 above
// the upper limit, 3 the phase is missing.
std::string current_state(const ChildValues& c, const std::string& name)
{
    static const char* const kStates[] = {"normal", "low", "high", "missing"};
    const NamedValue* v = find(c, name);
    if (v == nullptr) return "-";
    if (!v->ok) return terminal_text(v->refusal);
    const float s = v->value;
    // The range is tested before the cast, since converting a float that does not fit an int is
    // undefined; NaN fails the first comparison. The last test lets only whole numbers index the
    // table: 2 gives "high", while 2.5 and 4 fall through to "state 2.5" and "state 4".
    if (s >= 0 && s < static_cast<float>(std::size(kStates)) && s == static_cast<float>(static_cast<int>(s))) {
        return kStates[static_cast<int>(s)];
    }
    return fmt::format("state {:g}", s);
}

void render_ac(std::string& out, const ChildValues& c)
{
    out += fmt::format("AC panel {} ({})\n", c.data_id, terminal_text(c.type));
    out += fmt::format("  phase currents        A {}  B {}  C {}\n", shown(c, "ia", " A", 1), shown(c, "ib", " A", 1),
                       shown(c, "ic", " A", 1));
    out += fmt::format("  phase current alarms  A {}  B {}  C {}\n", current_state(c, "ia_alert"),
                       current_state(c, "ib_alert"), current_state(c, "ic_alert"));
    // The number of inputs is not passed in: the first index without a `channel_<k>_a` value ends
    // the list, so indexes must run from 0 without a gap. A refused value still counts as present,
    // and its row is printed.
    for (unsigned k = 0;; ++k) {
        const std::string p = "channel_" + std::to_string(k) + "_";
        if (find(c, p + "a") == nullptr) break;
        out += fmt::format("  input {}  line/phase voltage AB/A {}  BC/B {}  CA/C {}  frequency {}\n", k + 1,
                           shown(c, p + "a", " V", 1), shown(c, p + "b", " V", 1), shown(c, p + "c", " V", 1),
                           shown(c, p + "f", " Hz", 2));
    }
}

void render_dc(std::string& out, const ChildValues& c)
{
    out += fmt::format("DC panel {} ({})\n", c.data_id, terminal_text(c.type));
    out += fmt::format("  output voltage {}  load current {}\n", shown(c, "v", " V", 2), shown(c, "i", " A", 1));
}

// A module's fault byte: 1 is a fault.
std::string fault_text(const ChildValues& c, const std::string& name)
{
    const NamedValue* v = find(c, name);
    if (v == nullptr) return "-";
    if (!v->ok) return terminal_text(v->refusal);
    if (v->value == 0) return "no";
    return v->value == 1 ? "FAULT" : fmt::format("state {:g}", v->value);
}

// Names count from 0 and the display from 1: with "rect_" and k = 0 it reads `rect_0_current` and
// prints "rectifier 1".
std::string module_line(const ChildValues& c, const std::string& prefix, const char* label, unsigned k)
{
    const std::string p = prefix + std::to_string(k) + "_";
    return fmt::format("  {} {}  current {}  fault {}  states {}/{}/{}\n", label, k + 1, shown(c, p + "current", " A", 1),
                       fault_text(c, p + "fault"), shown(c, p + "state_1", "", 0), shown(c, p + "state_2", "", 0),
                       shown(c, p + "state_3", "", 0));
}

// One line per rectifier and per solar module.
void render_rc(std::string& out, const ChildValues& c)
{
    out += fmt::format("rectifier and solar modules {} ({})\n", c.data_id, terminal_text(c.type));
    out += fmt::format("  rectifier group voltage {}  solar group voltage {}\n", shown(c, "voltage", " V", 2),
                       shown(c, "solar_voltage", " V", 2));
    // As with the AC inputs, the first missing `current` ends each list; the solar modules are
    // counted separately, again from 0.
    for (unsigned k = 0; find(c, "rect_" + std::to_string(k) + "_current") != nullptr; ++k) {
        out += module_line(c, "rect_", "rectifier", k);
    }
    for (unsigned k = 0; find(c, "solar_" + std::to_string(k) + "_current") != nullptr; ++k) {
        out += module_line(c, "solar_", "solar module", k);
    }
}

std::string clock_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form fills the local `tm`, so another thread's time conversion cannot
    // overwrite it.
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

Display::Display(std::FILE* out, bool live) : out_(out), live_(live) {}

void Display::Waiting(const std::string& port)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Kept because SiteProblem names the port while there is no snapshot to draw.
    port_ = port;
    std::fprintf(out_, "%swaiting for the unit on %s\n", live_ ? kRedraw : "", terminal_text(port).c_str());
    std::fflush(out_);
}

// An empty text clears the problem. Once a snapshot has been shown it is drawn again with the new
// text; the clock is then current, but the values are those of the last Show.
void Display::SiteProblem(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    problem_ = text;
    if (last_) {
        last_->site_problem = problem_;
        Put(Render(*last_));
    } else if (!problem_.empty()) {
        Put("unit on " + terminal_text(port_) + ": " + terminal_text(problem_) + "\n");
    } else {
        Put("waiting for the unit on " + terminal_text(port_) + "\n");
    }
}

// The caller must hold `mutex_`, which is not recursive, so locking it here as well would
// deadlock. When not live, a blank line separates one view from the next.
void Display::Put(const std::string& text)
{
    if (live_) std::fputs(kRedraw, out_);
    std::fputs(text.c_str(), out_);
    if (!live_) std::fputc('\n', out_);
    std::fflush(out_);
}

// Adds to what is on the screen without clearing it; in live mode the next Put wipes the line
// away.
void Display::Line(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s\n", terminal_text(text).c_str());
    std::fflush(out_);
}

std::string Display::Render(const Snapshot& s)
{
    std::string out;
    const char* what = s.after == "restore" ? " (restored from the history store)" : "";
    out += fmt::format("powermon  {}  unit on {}  completed rounds: {}{}\n", clock_text(), terminal_text(s.port),
                       s.rounds, what);
    if (!s.site_problem.empty()) out += "  " + terminal_text(s.site_problem) + "\n";
    if (!s.page.empty()) out += fmt::format("  status page {}\n", terminal_text(s.page));
    // A negative number means there is no silence to report; 0 is already shown.
    if (s.silent_seconds >= 0) out += fmt::format("  no reply from the unit for {:.0f} s\n", s.silent_seconds);
    for (const auto& c : s.children) {
        switch (kind_of(c.type)) {
        case ChildKind::Ac: render_ac(out, c); break;
        case ChildKind::Dc: render_dc(out, c); break;
        case ChildKind::Rc: render_rc(out, c); break;
        // Such a child gets no section of its own, though its alarms are still listed below.
        case ChildKind::Other: break;
        }
    }
    if (s.alarms.empty()) {
        out += "active alarms: none\n";
    } else {
        out += fmt::format("active alarms: {} ({})\n", s.alarms.size(), alarm_level_legend());
        for (const auto& a : s.alarms) {
            out += fmt::format("  level {} {:<8} device {} {} #{}: {} {}\n", a.level, alarm_level_name(a.level),
                               a.data_id, terminal_text(a.key), a.seq, terminal_text(a.name), terminal_text(a.text));
        }
    }
    if (!s.recent_log.empty()) {
        out += "recent log:\n";
        for (const auto& l : s.recent_log) out += "  " + terminal_text(l) + "\n";
    }
    return out;
}

void Display::Show(const Snapshot& s)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A copy is kept for SiteProblem to redraw later, when the caller's snapshot may have changed
    // or gone. Its problem text is replaced by the one held here, so a new round does not drop a
    // problem that still stands.
    last_ = std::make_unique<Snapshot>(s);
    last_->site_problem = problem_;
    Put(Render(*last_));
}

}  // namespace powermon
