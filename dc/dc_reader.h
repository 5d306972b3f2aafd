// A length-checked cursor over one screen block of a DC reply. Every read says whether the
// bytes were there; nothing is read at or past the end of what the caller was given, whatever
// the counts in the data say. A zero or negative length, or no data at all, holds no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dc_wire {

class Reader {
public:
    Reader(const unsigned char* data, int len)
        : data_(data), size_(data == nullptr || len <= 0 ? 0 : static_cast<std::size_t>(len))
    {
    }

    std::size_t used() const { return pos_; }
    std::size_t left() const { return size_ - pos_; }

    bool u8(std::uint8_t& out)
    {
        const unsigned char* p = nullptr;
        if (!take(1, p)) return false;
        out = *p;
        return true;
    }

    // Four bytes as they stood on the line, least significant first.
    bool f32(float& out)
    {
        const unsigned char* p = nullptr;
        if (!take(sizeof out, p)) return false;
        std::memcpy(&out, p, sizeof out);
        return true;
    }

    // The next n bytes; false when fewer are left, and the cursor then stays where it was.
    bool take(std::size_t n, const unsigned char*& out)
    {
        if (n > left()) return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }

    bool skip(std::size_t n)
    {
        const unsigned char* unused = nullptr;
        return take(n, unused);
    }

    // The first n bytes of the block, when there are that many, without moving the cursor.
    const unsigned char* peek_front(std::size_t n) const { return n <= size_ ? data_ : nullptr; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace dc_wire
