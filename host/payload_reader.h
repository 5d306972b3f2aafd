// The length-checked cursor the DC and rectifier parsers read a reply's data through (the AC
// parsers check each block's length once from its layout, host/block_reach.h, and then index
// it; both share the value encoding below). A read says whether its bytes were there; one that
// does not fit reads nothing, leaves the cursor where it was and records how far the layout
// needed to reach (the end of that field), which is the number the parsers' overflow lines
// quote. Nothing is read at or past the end of what the reader was given, whatever the counts
// in the data say. No allocation: it only looks at the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace host {

// Width of every analog value on the line: an IEEE-754 single, least significant byte first.
constexpr std::size_t kValueSize = 4;

// The four bytes of an analog value as the number they spell, least significant byte first,
// whatever the host's byte order.
inline std::uint32_t value_bits(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline float float_from_bits(std::uint32_t bits)
{
    float f = 0.0F;
    static_assert(sizeof f == sizeof bits, "an analog value is a 4-byte single");
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The units' "no measurement": an analog value whose four bytes are all equal and not zero
// (20 20 20 20, FF FF FF FF). Four zero bytes are a real 0.0. What a blank is stored as is each
// unit's own choice.
inline bool is_blank(std::uint32_t bits)
{
    const std::uint32_t b0 = bits & 0xFFU;
    return b0 != 0 && bits == b0 * 0x01010101U;
}
inline bool is_blank(const unsigned char* value) { return is_blank(value_bits(value)); }

class PayloadReader {
public:
    // A null pointer, or a zero or negative length, holds no bytes.
    PayloadReader(const unsigned char* data, int len)
        : data_(data), size_(data == nullptr || len <= 0 ? 0 : static_cast<std::size_t>(len))
    {
    }

    // Bytes consumed so far (past size() only after count_unread).
    std::size_t used() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    // Where the last read that did not fit would have ended; 0 while every read fitted.
    std::size_t needed() const { return needed_; }

    // Also false for every n once count_unread has gone past the end.
    bool fits(std::size_t n) const { return pos_ <= size_ && n <= size_ - pos_; }
    // The next n bytes are there; otherwise records how far they would have reached.
    bool ensure(std::size_t n) { return fits(n) || refuse(n); }

    bool skip(std::size_t n)
    {
        const unsigned char* unused = nullptr;
        return take(n, unused);
    }

    bool u8(std::uint8_t& out)
    {
        const unsigned char* p = nullptr;
        if (!take(1, p)) return false;
        out = *p;
        return true;
    }

    // One analog value as its bits, least significant byte first.
    bool u32(std::uint32_t& out)
    {
        const unsigned char* p = nullptr;
        if (!take(kValueSize, p)) return false;
        out = value_bits(p);
        return true;
    }

    // One analog value as a float.
    bool f32(float& out)
    {
        std::uint32_t bits = 0;
        if (!u32(bits)) return false;
        out = float_from_bits(bits);
        return true;
    }

    // The next n bytes copied as they stand, to memory the caller owns (a packed field, too).
    bool bytes(void* out, std::size_t n)
    {
        const unsigned char* p = nullptr;
        if (!take(n, p)) return false;
        if (n > 0) std::memcpy(out, p, n);
        return true;
    }

    // The next n (at least one) bytes without moving the cursor, or null when fewer are left.
    const unsigned char* peek(std::size_t n) const { return n > 0 && fits(n) ? data_ + pos_ : nullptr; }

    // Counts n bytes as consumed without reading them, past the end if need be: for a parser
    // whose result is then its position and which reads nothing more. Every later read fails.
    void count_unread(std::size_t n) { pos_ = add(pos_, n); }

private:
    // Moves the cursor past the next n bytes and points `out` at them (null for none, so that an
    // empty reader's null pointer is never offset); false, with the need recorded, when fewer
    // are left.
    bool take(std::size_t n, const unsigned char*& out)
    {
        if (!ensure(n)) return false;
        out = n == 0 ? nullptr : data_ + pos_;
        pos_ += n;
        return true;
    }

    bool refuse(std::size_t n)
    {
        needed_ = add(pos_, n);
        return false;
    }

    // Saturates rather than wraps, so a need past what a size_t holds still reads as too far.
    static std::size_t add(std::size_t a, std::size_t b)
    {
        return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t needed_ = 0;
};

}  // namespace host
