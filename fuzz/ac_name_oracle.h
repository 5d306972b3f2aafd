// The documented meaning of an AC value name, as an ECMAScript regular expression: a search for
// "channel_(\d+)_(.+?)" gives the input number and the selecting text. Kept in a library of its
// own, built without the fuzzer's coverage instrumentation: the fuzzer should explore the
// device's name lookup, not the standard library's regular expression engine.
#pragma once

#include <string>

namespace fuzz {

struct ChannelName {
    std::string number;  // the digits of the first group
    std::string select;  // the second group
};

// True when the search finds a match; then `out` holds its groups.
bool search_channel_name(const std::string& name, ChannelName& out);

}  // namespace fuzz
