// The names of the alarm levels.
#pragma once

#include <cstdint>
#include <string>

namespace powermon {

// The alarm levels the devices report, from the most to the least urgent: 1 critical (a battery
// fuse, the AC panel's own alarm inputs), 2 major (over-voltage, a lost phase, a failed
// rectifier or solar module), 3 minor (under-voltage, a current outside its limits, the wrong
// unit model), 4 warning (a module not talking, uneven current sharing). Any other number has
// no name (empty) and is shown as the number alone.
std::string alarm_level_name(std::uint32_t level);
// The legend for the view: "levels: 1 critical, 2 major, 3 minor, 4 warning".
std::string alarm_level_legend();

}  // namespace powermon
