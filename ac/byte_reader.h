// A length-checked cursor over one panel's share of a reply. Every read first checks that the
// whole field lies inside the bytes given; a field that would end past them is not read, the
// cursor stops for good and Needed() tells how far the layout reached (the end of that field),
// which is what the overflow messages report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ac {

class ByteReader {
public:
    static constexpr std::size_t kFloatSize = 4;

    // A zero or negative length gives nothing to read.
    ByteReader(const unsigned char* data, int len) : data_(data), avail_(len > 0 ? static_cast<std::int64_t>(len) : 0)
    {
    }

    bool Ok() const { return ok_; }
    // Bytes of the layout up to the current position, or up to the end of the field that did not
    // fit once the cursor has stopped.
    int Needed() const { return static_cast<int>(needed_); }

    bool U8(std::uint8_t& out)
    {
        if (!Take(1)) return false;
        out = data_[pos_ - 1];
        return true;
    }

    // A little-endian IEEE-754 single.
    bool F32(std::uint32_t& bits)
    {
        if (!Take(kFloatSize)) return false;
        const unsigned char* p = data_ + (pos_ - kFloatSize);
        bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        return true;
    }

    bool Bytes(unsigned char* out, std::size_t n)
    {
        if (!Take(n)) return false;
        if (n > 0) std::memcpy(out, data_ + (pos_ - n), n);
        return true;
    }

    bool Skip(std::size_t n) { return Take(n); }

private:
    bool Take(std::size_t n)
    {
        if (!ok_) return false;
        const std::int64_t want = static_cast<std::int64_t>(n);
        needed_ = pos_ + want;
        if (needed_ > avail_) {
            ok_ = false;
            return false;
        }
        pos_ = needed_;
        return true;
    }

    const unsigned char* data_;
    std::int64_t avail_;
    std::int64_t pos_ = 0;
    std::int64_t needed_ = 0;
    bool ok_ = true;
};

// A 4-byte value whose first byte is not 0 and whose four bytes are all equal (20 20 20 20,
// FF FF FF FF) is the unit's "no measurement"; four zero bytes are a real 0.0.
inline bool is_blank(std::uint32_t bits)
{
    const std::uint32_t b0 = bits & 0xFFU;
    return b0 != 0 && bits == b0 * 0x01010101U;
}

inline float float_from_bits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace ac
