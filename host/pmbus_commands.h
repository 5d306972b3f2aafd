// The command groups and command types of the power-monitoring protocol, by name.
#pragma once

#include <cstdint>

namespace pmbus {

namespace group {
constexpr std::uint8_t kAc = 0x40;
constexpr std::uint8_t kRc = 0x41;
constexpr std::uint8_t kDc = 0x42;
constexpr std::uint8_t kSolar = 0x43;
}  // namespace group

namespace type {
constexpr std::uint8_t kAnalog = 0x41;
constexpr std::uint8_t kSwitch = 0x43;
constexpr std::uint8_t kAlarm = 0x44;
constexpr std::uint8_t kControl = 0x45;
constexpr std::uint8_t kParam = 0x46;
constexpr std::uint8_t kInfo = 0x51;  // device information: the model
}  // namespace type

}  // namespace pmbus
