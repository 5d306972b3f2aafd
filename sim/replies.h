// The unit's replies: for a command and the site's state, the return code and the info bytes,
// in the layouts the master's units decode. Pure functions, no I/O: the line side frames them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/pmbus_commands.h"
#include "host/pmbus_frame.h"
#include "sim/site.h"

namespace sim {

// The protocol's command groups and types.
namespace group = pmbus::group;
namespace type = pmbus::type;

namespace rtn {
constexpr std::uint8_t kNormal = 0x00;
constexpr std::uint8_t kVer = 0x01;
constexpr std::uint8_t kChksum = 0x02;
constexpr std::uint8_t kLchksum = 0x03;
constexpr std::uint8_t kCid2 = 0x04;     // command unknown
constexpr std::uint8_t kFormat = 0x05;   // command format error
constexpr std::uint8_t kData = 0x06;     // invalid data
}  // namespace rtn

// The one data byte some commands carry: all units of the group.
constexpr std::uint8_t kAllUnits = 0xFF;
// Control command data: the control type byte and its argument.
constexpr std::size_t kControlDataSize = 2;
constexpr std::array<std::uint8_t, 7> kControlTypes = {0x10, 0x1F, 0x11, 0x20, 0x2F, 0xE4, 0xE7};
// The most info bytes one frame carries.
constexpr std::size_t kMaxReplyInfo = pmbus::kMaxInfoChars / 2;

struct Command {
    std::uint8_t group = 0;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
};

struct Reply {
    std::uint8_t rtn = rtn::kNormal;
    std::vector<std::uint8_t> info;
};

// The commands the unit answers, with the data the master sends with each.
struct CommandKind {
    std::uint8_t group;
    std::uint8_t type;
    std::vector<std::uint8_t> sample_data;
    const char* what;
};
const std::vector<CommandKind>& command_table();

Reply build_reply(const Command& command, const SiteState& state);

// Offset of the unit or module count in the info of a reply to (group, type), -1 when the reply
// has none: what the wrong_count fault changes.
int count_offset(std::uint8_t group, std::uint8_t type);

// After a reply went out on the line: the switch or alarm states it carried have been read, so
// the group's data flag no longer reports them as changed.
void mark_read(const Command& command, SiteState& state);

// Appends a float, IEEE 754 single precision, least significant byte first.
void put_float(std::vector<std::uint8_t>& out, float v);

// "0x40/0x41" for messages.
std::string command_name(std::uint8_t group, std::uint8_t type);

}  // namespace sim
