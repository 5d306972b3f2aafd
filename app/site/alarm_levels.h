// The alarm levels, from the most to the least urgent, named one way on every surface (the view,
// the page, /api/*, /metrics, MQTT, the journal): 1 critical (a battery fuse, the AC panel's own
// alarm inputs, the unit not answering), 2 major (over-voltage, a lost phase, a failed rectifier
// or solar module), 3 minor (under-voltage, a current outside its limits, the wrong unit model),
// 4 warning (a module not talking, uneven current sharing).
#pragma once

#include <string>

namespace powermon {

inline constexpr int kAlarmLevels = 4;

// "critical", "major", "minor" or "warning"; any other number has no name (empty) and is shown
// as the number alone.
inline std::string alarm_level_name(int level)
{
    static const char* const kNames[kAlarmLevels] = {"critical", "major", "minor", "warning"};
    if (level >= 1 && level <= kAlarmLevels) return kNames[level - 1];
    return {};
}

// The legend for the view: "levels: 1 critical, 2 major, 3 minor, 4 warning".
inline std::string alarm_level_legend()
{
    std::string out = "levels:";
    for (int level = 1; level <= kAlarmLevels; ++level) {
        out += (level == 1 ? " " : ", ") + std::to_string(level) + " " + alarm_level_name(level);
    }
    return out;
}

}  // namespace powermon
