// One line for the units' standard-output trace, built in a fixed buffer and written with one
// call. Numbers come out byte for byte as the stream and printf forms the trace has always used:
// Number as `std::ostream << v` with the stream's defaults (six significant digits, the shorter
// of fixed and exponent form), Hex as printf's %x.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "host/log_format.h"

namespace host {

class TraceLine {
public:
    // The longest trace line is a few labels and four numbers of at most 13 chars ("-1.17549e-38").
    static constexpr std::size_t kCapacity = 160;

    TraceLine& Text(std::string_view s)
    {
        const std::size_t n = s.size() < kCapacity - len_ ? s.size() : kCapacity - len_;
        s.copy(buf_ + len_, n);
        len_ += n;
        return *this;
    }
    TraceLine& Number(double v) { return Put(stream_chars(buf_ + len_, buf_ + kCapacity, v)); }
    TraceLine& Hex(unsigned v) { return Put(std::to_chars(buf_ + len_, buf_ + kCapacity, v, 16)); }
    TraceLine& Decimal(unsigned long long v) { return Put(std::to_chars(buf_ + len_, buf_ + kCapacity, v)); }

    std::string_view View() const { return {buf_, len_}; }
    void WriteTo(std::ostream& out) const { out.write(buf_, static_cast<std::streamsize>(len_)); }
    void WriteTo(std::FILE* out) const { std::fwrite(buf_, 1, len_, out); }

private:
    TraceLine& Put(std::to_chars_result r)
    {
        if (r.ec == std::errc()) len_ = static_cast<std::size_t>(r.ptr - buf_);
        return *this;
    }

    char buf_[kCapacity];
    std::size_t len_ = 0;
};

}  // namespace host
