#include "ac_name_oracle.h"

#include <regex>

namespace fuzz {

bool search_channel_name(const std::string& name, ChannelName& out)
{
    // No match can exist without the literal; most fuzzed names stop here.
    if (name.find("channel_") == std::string::npos) return false;
    static const std::regex pattern("channel_(\\d+)_(.+?)", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_search(name, m, pattern)) return false;
    out.number = m[1].str();
    out.select = m[2].str();
    return true;
}

}  // namespace fuzz
