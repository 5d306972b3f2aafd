// Renders a log line with "{}" placeholders: each placeholder takes the next argument in order;
// surplus arguments stay unused, placeholders without an argument stay as they are. A line is
// never dropped or cut because of its content.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace host {

template <typename T>
std::string log_arg(const T& v)
{
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
        // Bytes are counts and states on this line: print their number, not a character.
        return std::to_string(static_cast<int>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else {
        std::ostringstream os;
        os << v;
        return os.str();
    }
}

std::string render_placeholders(const std::string& fmt, const std::vector<std::string>& args);

template <typename... A>
std::string render_log(const std::string& fmt, const A&... args)
{
    return render_placeholders(fmt, std::vector<std::string>{log_arg(args)...});
}

}  // namespace host
