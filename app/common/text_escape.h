// Texts from the wire (a model name, a log line) can hold any byte. These helpers make them safe
// for a JSON string and for a terminal, and write bytes as hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace powermon {

// The JSON string literal of the bytes, quotes included. Well-formed UTF-8 is kept as it is;
// control characters, quotes and backslashes are escaped; a byte that is not part of a
// well-formed UTF-8 sequence is written as the character of the same number (\u00XX), so
// the output is always valid UTF-8 and no byte is lost.
std::string json_quote(std::string_view bytes);
// The same, appended to `out`.
void append_json_quote(std::string& out, std::string_view bytes);

// The bytes for a terminal: well-formed printable UTF-8 is kept, everything else (control
// characters, escape sequences, malformed bytes) becomes \xNN.
std::string terminal_text(std::string_view bytes);
// The same, appended to `out`.
void append_terminal_text(std::string& out, std::string_view bytes);

// A label value of the Prometheus text format, without the quotes: backslash, double quote and
// line feed escaped; a byte that is not part of well-formed UTF-8 becomes the character of the
// same number, as in json_quote, so the text is valid UTF-8.
std::string prometheus_label(std::string_view bytes);

// A message with every word longer than `longest` (a value a parser echoes, such as a number of
// 300 digits) cut there and marked with "...".
std::string shorten_words(std::string_view message, std::size_t longest);

// Upper-case hex, no separators.
std::string hex_upper(const unsigned char* data, std::size_t len);
// The same, appended to `out`.
void append_hex_upper(std::string& out, const unsigned char* data, std::size_t len);

// A number for JSON: the shortest text that reads back as the same float; null for NaN and
// infinities, which JSON cannot hold.
std::string json_number(float value);
std::string json_number(double value);
// The same, appended to `out`.
void append_json_number(std::string& out, float value);
void append_json_number(std::string& out, double value);
// A count of thousandths as json_number writes the double count / 1000 ("12.3", "0.004", "7",
// "1e+05"): the seconds of an event, already rounded to the millisecond.
void append_json_millis(std::string& out, long long thousandths);

}  // namespace powermon
