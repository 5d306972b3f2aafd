// Finds an input value name inside a value name, as the ECMAScript search of
// "channel_(\d+)_(.+?)" does: the leftmost "channel_" followed by one or more digits, an
// underscore and one more character that is not a line terminator. For a char string that
// expression's '.' refuses only '\n' and '\r' (each byte is a character of its own), and its lazy
// last group always takes exactly one character. This is a single forward scan, without
// recursion or backtracking, so a name of any length is answered in linear time.
#pragma once

#include <string_view>

namespace ac {

struct ChannelName {
    bool found = false;
    std::string_view digits;  // the first group: the input number, decimal, leading zeros allowed
    char selector = '\0';     // the second group: the one character after the underscore
};

ChannelName find_channel_name(std::string_view name);

}  // namespace ac
