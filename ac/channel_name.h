// Finds an input value name inside a value name, as the ECMAScript search of
// "channel_(\d+)_(.+?)" does: the leftmost "channel_" followed by one or more digits, an
// underscore and one more character that is not a line terminator. For a char string that
// expression's '.' refuses only '\n' and '\r' (each byte is a character of its own), and its lazy
// last group always takes exactly one character. This is a single forward scan, without
// recursion or backtracking, so a name of any length is answered in linear time.
#pragma once

#include <cstddef>
#include <string_view>

namespace ac {

struct ChannelName {
    bool found = false;
    std::string_view digits;  // the first group: the input number, decimal, leading zeros allowed
    char selector = '\0';     // the second group: the one character after the underscore
};

ChannelName find_channel_name(std::string_view name);

// The input number of a value name, decimal with leading zeros; false when it is not below
// `limit` (however many digits it has).
inline bool parse_input_number(std::string_view digits, std::size_t limit, std::size_t& out)
{
    std::size_t value = 0;
    for (const char d : digits) {
        value = value * 10 + static_cast<std::size_t>(d - '0');
        if (value >= limit) return false;
    }
    if (value >= limit) return false;
    out = value;
    return true;
}

}  // namespace ac
