// What a unit's analog-value replies say about its make-up: how many AC panels (and inputs on
// each), DC panels, rectifier and solar modules it has. Read with every length checked, so any
// reply can be given; used to compare the unit with the site file and to probe a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace powermon {

// The panels an AC or DC analog reply covers (its byte 1).
std::optional<unsigned> panels_in_reply(const std::uint8_t* info, std::size_t len);
// The inputs of each AC panel of an AC analog reply, in order. A panel whose block runs past
// the reply ends the list, so the list may be shorter than the panel count.
std::vector<unsigned> ac_inputs_in_reply(const std::uint8_t* info, std::size_t len);
// The modules a rectifier or solar analog reply covers (its byte 5).
std::optional<unsigned> modules_in_reply(const std::uint8_t* info, std::size_t len);

// "1 AC panel", "2 DC panels".
std::string count_of(unsigned n, const char* what);
// The plain words for a site file that lists another number of panels than the unit reports;
// empty when they agree.
std::string panel_mismatch(unsigned reported, unsigned listed, const char* what);

}  // namespace powermon
