#include "app/display.h"

#include <ctime>

#include <fmt/format.h>

#include "app/text_escape.h"

namespace powermon {

namespace {

// Cursor home and clear the screen: the view replaces the previous one.
const char* const kRedraw = "\x1b[H\x1b[2J";

const NamedValue* find(const ChildValues& c, const std::string& name)
{
    for (const auto& v : c.values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

std::string shown(const ChildValues& c, const std::string& name, const char* unit, int decimals)
{
    const NamedValue* v = find(c, name);
    if (v == nullptr) return "-";
    if (!v->ok) return terminal_text(v->refusal);
    return fmt::format("{:.{}f}{}", v->value, decimals, unit);
}

void render_ac(std::string& out, const ChildValues& c)
{
    out += fmt::format("AC panel {} ({})\n", c.data_id, terminal_text(c.type));
    out += fmt::format("  currents  A {}  B {}  C {}\n", shown(c, "ia", " A", 1), shown(c, "ib", " A", 1),
                       shown(c, "ic", " A", 1));
    out += fmt::format("  current alarm states  A {}  B {}  C {}\n", shown(c, "ia_alert", "", 0),
                       shown(c, "ib_alert", "", 0), shown(c, "ic_alert", "", 0));
    for (unsigned k = 0;; ++k) {
        const std::string p = "channel_" + std::to_string(k) + "_";
        if (find(c, p + "a") == nullptr) break;
        out += fmt::format("  input {}  AB/A {}  BC/B {}  CA/C {}  {}\n", k + 1, shown(c, p + "a", " V", 1),
                           shown(c, p + "b", " V", 1), shown(c, p + "c", " V", 1), shown(c, p + "f", " Hz", 2));
    }
}

void render_dc(std::string& out, const ChildValues& c)
{
    out += fmt::format("DC panel {} ({})\n", c.data_id, terminal_text(c.type));
    out += fmt::format("  voltage {}  current {}\n", shown(c, "v", " V", 2), shown(c, "i", " A", 1));
}

std::string clock_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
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
    std::fprintf(out_, "%swaiting for the unit on %s\n", live_ ? kRedraw : "", terminal_text(port).c_str());
    std::fflush(out_);
}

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
    out += fmt::format("powermon  {}  unit on {}  rounds {}{}\n", clock_text(), terminal_text(s.port), s.rounds, what);
    if (s.silent_seconds >= 0) out += fmt::format("  no reply from the unit for {:.0f} s\n", s.silent_seconds);
    for (const auto& c : s.children) {
        switch (kind_of(c.type)) {
        case ChildKind::Ac: render_ac(out, c); break;
        case ChildKind::Dc: render_dc(out, c); break;
        case ChildKind::Other: break;
        }
    }
    if (s.alarms.empty()) {
        out += "active alarms: none\n";
    } else {
        out += fmt::format("active alarms: {}\n", s.alarms.size());
        for (const auto& a : s.alarms) {
            out += fmt::format("  [{}] device {} {} #{}: {} {}\n", a.level, a.data_id, terminal_text(a.key), a.seq,
                               terminal_text(a.name), terminal_text(a.text));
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
    const std::string text = Render(s);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (live_) std::fputs(kRedraw, out_);
    std::fputs(text.c_str(), out_);
    if (!live_) std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace powermon
