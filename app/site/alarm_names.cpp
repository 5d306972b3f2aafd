#include "app/site/alarm_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "app/common/errors.h"
#include "app/site/alarm_levels.h"

namespace powermon {

extern const char* const kAlarmNamesTable;

namespace {

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

constexpr std::size_t kColumns = 5;

std::vector<AlarmName> read_table()
{
    std::vector<AlarmName> rows;
    std::istringstream in(kAlarmNamesTable);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto cols = split_tabs(line);
        // The table is ours and built in; a malformed row is a fault of the build, left out.
        if (cols.size() != kColumns) continue;
        AlarmName n;
        n.key = cols[0];
        n.level = std::atoi(cols[1].c_str());
        n.label = cols[2];
        n.unit_name = cols[3];
        n.ours = cols[4] == "powermon";
        rows.push_back(std::move(n));
    }
    return rows;
}

// The first run of decimal digits in `text`, or empty.
std::string first_number(const std::string& text)
{
    const std::size_t at = text.find_first_of("0123456789");
    if (at == std::string::npos) return {};
    const std::size_t end = text.find_first_not_of("0123456789", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::vector<AlarmTransition> by_urgency(std::vector<AlarmTransition> alarms)
{
    std::stable_sort(alarms.begin(), alarms.end(), [](const AlarmTransition& a, const AlarmTransition& b) {
        // A level without a name (0, or above 4) comes after the named ones.
        const auto rank = [](std::uint32_t level) { return alarm_level_name(level).empty() ? 1000U + level : level; };
        if (rank(a.level) != rank(b.level)) return rank(a.level) < rank(b.level);
        return a.time < b.time;
    });
    return alarms;
}

const std::vector<AlarmName>& alarm_names()
{
    static const std::vector<AlarmName> table = read_table();
    return table;
}

const AlarmName* find_alarm_name(const std::string& key)
{
    for (const auto& n : alarm_names()) {
        if (n.key == key) return &n;
    }
    return nullptr;
}

std::string alarm_label(const std::string& key, const std::string& text)
{
    const AlarmName* n = find_alarm_name(key);
    if (n == nullptr) return {};
    std::string label = n->label;
    const std::size_t at = label.find("{n}");
    if (at != std::string::npos) {
        const std::string number = first_number(text);
        label.replace(at, 3, number.empty() ? "?" : number);
    }
    return label;
}

std::string alarm_line_text(const std::string& key, const std::string& name, const std::string& text,
                            AlarmLanguage lang)
{
    std::string unit = name + " " + text;
    const AlarmName* n = find_alarm_name(key);
    if (n == nullptr) return unit;
    const std::string label = alarm_label(key, text);
    if (n->ours) return label + ": " + text;
    return lang == AlarmLanguage::English ? label + " (" + unit + ")" : unit + " (" + label + ")";
}

AlarmLanguage parse_alarm_language(const std::string& text)
{
    if (text == "en") return AlarmLanguage::English;
    if (text == "unit") return AlarmLanguage::Unit;
    throw ConfigError("the alarm language must be \"en\" (English names first) or \"unit\" (the unit's own "
                      "texts first), got \"" +
                      text.substr(0, 40) + "\"");
}

const char* alarm_language_code(AlarmLanguage lang) { return lang == AlarmLanguage::Unit ? "unit" : "en"; }

std::string alarm_names_markdown()
{
    std::string out =
        "# Alarm names\n\n"
        "Every alarm powermon can show, by rule key: its level, the English name shown beside the unit's\n"
        "own text on the page, in the view and as `label` in `/api/*`, and the unit's name for it. `{n}`\n"
        "is the first number in the alarm's text: the AC input, the battery fuse, the rectifier or solar\n"
        "module it is about. The unit's names and texts are shown as the unit gives them, everywhere.\n"
        "Alarms of powermon's own (the site, not a rule of the unit) are reported on the master's data id.\n\n"
        "Generated from `app/site/alarm_names.tsv`, the table built into powermon; a test checks that\n"
        "this file matches it.\n\n"
        "| rule key | level | English name | the unit's name | whose |\n"
        "|---|---|---|---|---|\n";
    for (const auto& n : alarm_names()) {
        out += "| `" + n.key + "` | " + std::to_string(n.level) + " " +
            alarm_level_name(static_cast<std::uint32_t>(n.level)) + " | " + n.label + " | " +
            (n.unit_name.empty() ? "-" : n.unit_name) + " | " + (n.ours ? "powermon" : "the unit") + " |\n";
    }
    return out;
}

}  // namespace powermon
