#include "app/site/alarm_levels.h"

#include <iterator>

namespace powermon {

namespace {
const char* const kLevelNames[] = {"critical", "major", "minor", "warning"};
}

std::string alarm_level_name(std::uint32_t level)
{
    if (level >= 1 && level <= std::size(kLevelNames)) return kLevelNames[level - 1];
    return {};
}

std::string alarm_level_legend()
{
    std::string out = "levels:";
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
        out += (i == 0 ? " " : ", ") + std::to_string(i + 1) + " " + kLevelNames[i];
    }
    return out;
}

}  // namespace powermon
