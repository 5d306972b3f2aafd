#include "app/site/alarm_levels.h"

#include <iterator>

namespace powermon {

namespace {
const char* const kLevelNames[] = {"critical", "major", "minor", "warning"};
constexpr int kLevels = static_cast<int>(std::size(kLevelNames));
}  // namespace

std::string alarm_level_name(int level)
{
    if (level >= 1 && level <= kLevels) return kLevelNames[level - 1];
    return {};
}

std::string alarm_level_legend()
{
    std::string out = "levels:";
    for (int i = 0; i < kLevels; ++i) {
        out += (i == 0 ? " " : ", ") + std::to_string(i + 1) + " " + kLevelNames[i];
    }
    return out;
}

}  // namespace powermon
