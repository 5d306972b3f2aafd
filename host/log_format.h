// Renders a log line with "{}" placeholders: each placeholder takes the next argument in order;
// surplus arguments stay unused, placeholders without an argument stay as they are. A line is
// never dropped or cut because of its content.
//
// The line is built in one string, each argument written straight into it: numbers and texts
// without a stream, anything else through one (the way it has always been printed).
#pragma once

#include <charconv>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace host {

// A number as a stream prints it by default: six significant digits, the shorter of fixed and
// exponent form (printf's %g).
inline std::to_chars_result stream_chars(char* first, char* last, double v)
{
    constexpr int kStreamPrecision = 6;
    return std::to_chars(first, last, v, std::chars_format::general, kStreamPrecision);
}

template <typename T>
void append_log_arg(std::string& out, const T& v)
{
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        // Bytes are counts and states on this line: print their number, not a character.
        using Printed = std::conditional_t<sizeof(T) == 1, int, T>;
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<Printed>(v)).ptr;
        out.append(digits, end);
    } else if constexpr (std::is_floating_point_v<T>) {
        char digits[32];
        out.append(digits, stream_chars(digits, digits + sizeof digits, static_cast<double>(v)).ptr);
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
        // A null text prints nothing, as a stream does.
        if (v != nullptr) out += v;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(v);
    } else {
        std::ostringstream os;
        os << v;
        out += os.str();
    }
}

template <typename... A>
std::string render_log(const std::string& fmt, const A&... args)
{
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(A));
    // Each "{}" takes the next argument, in order; once the placeholders run out the rest of the
    // format is copied as it stands. The text between placeholders is copied a run at a time.
    std::size_t from = 0;
    bool placeholders_left = true;
    const auto one = [&](const auto& arg) {
        if (!placeholders_left) return;
        const std::size_t at = fmt.find("{}", from);
        if (at == std::string::npos) {
            placeholders_left = false;
            return;
        }
        out.append(fmt, from, at - from);
        append_log_arg(out, arg);
        from = at + 2;
    };
    (one(args), ...);
    out.append(fmt, from, std::string::npos);
    return out;
}

}  // namespace host
