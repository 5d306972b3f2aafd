#include "ac/channel_name.h"

namespace ac {

namespace {

constexpr std::string_view kPrefix = "channel_";
constexpr char kSeparator = '_';

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_terminator(char c) { return c == '\n' || c == '\r'; }

}  // namespace

ChannelName find_channel_name(std::string_view name)
{
    ChannelName out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = name.find(kPrefix, from);
        if (at == std::string_view::npos) return out;
        const std::size_t digits_begin = at + kPrefix.size();
        std::size_t digits_end = digits_begin;
        while (digits_end < name.size() && is_digit(name[digits_end])) ++digits_end;
        // \d+ is greedy, and giving digits back only puts a digit where the underscore must be,
        // so the longest run is the only split that can match at this start.
        const std::size_t sep = digits_end;
        if (digits_end > digits_begin && sep + 1 < name.size() && name[sep] == kSeparator &&
            !is_line_terminator(name[sep + 1])) {
            out.found = true;
            out.digits = name.substr(digits_begin, digits_end - digits_begin);
            out.selector = name[sep + 1];
            return out;
        }
        // "channel_" cannot overlap itself and the digit run holds no 'c', so the next candidate
        // starts at or after the end of the run: every byte is looked at a bounded number of times.
        from = digits_end;
    }
}

}  // namespace ac
