/*
 * Writes arbitrary bytes and numbers as text for JSON, terminals and Prometheus labels. The three
 * text escapers walk their input with one UTF-8 decoder, which gives the length of the next
 * sequence or 0 for a bad byte, and each then decides what to copy and what to escape. Numbers of
 * both widths go through one shortest-form writer, and hex through a table built at compile time.
 * No state is kept between calls.
 */
#include "app/common/text_escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace powermon {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kNumberChars = 64;

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when the first byte
// does not start one: overlong forms, surrogates and code points past U+10FFFF are refused.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp)
{
    // Reads s[0] at once, so s must not be empty. The cast matters where char is signed: 0xE2
    // would otherwise be negative and fail the range tests.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n = 0;
    // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, so it is
    // refused as overlong.
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void append_u_escape(std::string& out, unsigned value)
{
    out += "\\u00";
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
}

}  // namespace

std::string json_quote(std::string_view bytes)
{
    std::string out;
    append_json_quote(out, bytes);
    return out;
}

void append_json_quote(std::string& out, std::string_view bytes)
{
    out.reserve(out.size() + bytes.size() + 2);
    out += '"';
    // Printable ASCII without a quote or a backslash, as names and keys are, stands as it is.
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out.append(bytes);
        // Emptying the view skips the loop below, so both paths share the closing quote.
        bytes = {};
    }
    while (!bytes.empty()) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(bytes, cp);
        if (n == 0) {
            append_u_escape(out, static_cast<unsigned char>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            const char c = bytes[0];
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    append_u_escape(out, static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
            }
        } else {
            out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
    out += '"';
}

std::string terminal_text(std::string_view bytes)
{
    std::string out;
    append_terminal_text(out, bytes);
    return out;
}

void append_terminal_text(std::string& out, std::string_view bytes)
{
    // Printable ASCII, as names and values mostly are, stands as it is.
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F;
    });
    if (plain) {
        out.append(bytes);
        return;
    }
    out.reserve(out.size() + bytes.size());
    while (!bytes.empty()) {
        std::uint32_t cp = 0;
        std::size_t n = utf8_sequence(bytes, cp);
        // C0 and C1 controls and DEL could move the cursor or start an escape sequence.
        const bool control = n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
        if (control) {
            if (n == 0) n = 1;
            // A C1 control is two bytes long in UTF-8 and both are shown: C2 9B becomes \xC2\x9B.
            for (std::size_t i = 0; i < n; ++i) {
                const auto c = static_cast<unsigned char>(bytes[i]);
                out += "\\x";
                out += kHexDigits[c >> 4];
                out += kHexDigits[c & 0xF];
            }
        } else {
            out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
}

std::string prometheus_label(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(bytes, cp);
        if (n == 0) {
            const auto c = static_cast<unsigned char>(bytes[0]);
            // A refused byte is at least 0x80, because ASCII always decodes, so its character
            // takes exactly two bytes: FF becomes C3 BF.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            bytes.remove_prefix(1);
            continue;
        }
        // Testing the first byte is enough, as the lead byte of a longer sequence is never one of
        // these ASCII characters.
        switch (bytes[0]) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string hex_upper(const unsigned char* data, std::size_t len)
{
    std::string out;
    append_hex_upper(out, data, len);
    return out;
}

namespace {

// The two hex digits of every byte, side by side: one look-up a byte.
struct HexPairs {
    // Entry 0x3C holds '3' and 'C', without a terminating zero, so exactly two characters are
    // copied from it.
    char pair[256][2];
    constexpr HexPairs() : pair()
    {
        for (unsigned b = 0; b < 256; ++b) {
            pair[b][0] = kHexDigits[b >> 4];
            pair[b][1] = kHexDigits[b & 0xF];
        }
    }
};
constexpr HexPairs kHexPairs;

}  // namespace

void append_hex_upper(std::string& out, const unsigned char* data, std::size_t len)
{
    const std::size_t at = out.size();
    // Grows the string once and then fills it in place; the text before `at` is untouched, and a
    // len of 0 adds nothing.
    out.resize(at + 2 * len);
    char* to = out.data() + at;
    for (std::size_t i = 0; i < len; ++i) {
        std::memcpy(to + 2 * i, kHexPairs.pair[data[i]], 2);
    }
}

namespace {

// F stays the caller's type because the shortest digits depend on it: 0.1f gives 0.1, while the
// same value widened to double would give 0.10000000149011612.
template <typename F>
void append_shortest(std::string& out, F value)
{
    // std::to_chars would write inf or nan here, which would break the JSON.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[kNumberChars];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    if (r.ec != std::errc()) {
        out += "null";
        return;
    }
    out.append(buf, r.ptr);
}

template <typename F>
std::string shortest(F value)
{
    std::string out;
    append_shortest(out, value);
    return out;
}

}  // namespace

std::string json_number(float value) { return shortest(value); }
std::string json_number(double value) { return shortest(value); }
void append_json_number(std::string& out, float value) { append_shortest(out, value); }
void append_json_number(std::string& out, double value) { append_shortest(out, value); }

void append_json_millis(std::string& out, long long thousandths)
{
    // 1000 is exact as a double, so one division gives the double nearest to the decimal value and
    // 12345 prints as 12.345; multiplying by 0.001 could add stray digits.
    append_shortest(out, static_cast<double>(thousandths) / 1000.0);
}

std::string shorten_words(std::string_view message, std::size_t longest)
{
    std::string out;
    std::size_t run = 0;
    for (const char c : message) {
        // Counts the bytes of the current word; only a space or a line feed ends it, so a tab
        // counts as part of the word.
        run = (c == ' ' || c == '\n') ? 0 : run + 1;
        if (run > longest) {
            // The mark is added at the first byte past the limit and the rest of the word is
            // dropped: with longest 3, "abcdef g" becomes "abc... g".
            if (run == longest + 1) out += "...";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace powermon
