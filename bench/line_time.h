// Time bytes take on the serial line: 10 bits a byte (start bit, 8 data bits, stop bit), at the
// line's baud rate. Commands and replies alike.
#pragma once

#include <cstddef>

namespace bench {

constexpr int kBitsPerByte = 10;
constexpr int kLineBaud = 9600;

constexpr double line_seconds(std::size_t bytes, int baud = kLineBaud)
{
    return static_cast<double>(bytes) * kBitsPerByte / baud;
}

static_assert(line_seconds(960) == 1.0, "960 bytes are one second at 9600 baud");

}  // namespace bench
