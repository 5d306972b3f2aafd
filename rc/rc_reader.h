// A cursor over the data of one reply that never reads at or past its end, whatever the counts
// in the data say. A read or skip that does not fit leaves the cursor where it was and records
// how far the layout needed to go, which the parsers quote in their overflow lines.
#pragma once

#include <cstdint>
#include <cstring>

namespace rc {

// Width of every analog value on the line.
constexpr int kValueSize = 4;

class Reader {
public:
    // A zero or negative size is an empty reply.
    Reader(const unsigned char* data, int size) : data_(data), size_(size > 0 ? size : 0) {}

    int pos() const { return pos_; }
    int size() const { return size_; }
    // The position the last read that did not fit would have ended at.
    int needed() const { return needed_; }
    bool fits(int n) const { return n >= 0 && pos_ <= size_ && n <= size_ - pos_; }

    // The next n bytes are there; otherwise records how far they would have reached.
    bool ensure(int n) { return fits(n) || refuse(n); }
    bool skip(int n)
    {
        if (!fits(n)) return refuse(n);
        pos_ += n;
        return true;
    }
    bool byte(std::uint8_t& out)
    {
        if (!fits(1)) return refuse(1);
        out = data_[pos_++];
        return true;
    }
    bool bytes(void* out, int n)
    {
        if (!fits(n)) return refuse(n);
        if (n > 0) std::memcpy(out, data_ + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return true;
    }
    // One analog value with the blank rule: four equal bytes are no measurement and are stored
    // as four zero bytes.
    bool blank_value(void* out)
    {
        unsigned char v[kValueSize];
        if (!bytes(v, kValueSize)) return false;
        if (v[0] == v[1] && v[1] == v[2] && v[2] == v[3]) std::memset(v, 0, sizeof v);
        std::memcpy(out, v, sizeof v);
        return true;
    }
    // Counts n bytes as consumed without reading them, past the end if need be. Only for a
    // parser whose result is then its position and which reads nothing more.
    void count_unread(int n) { pos_ += n; }

private:
    bool refuse(int n)
    {
        needed_ = pos_ + n;
        return false;
    }

    const unsigned char* data_;
    int size_;
    int pos_ = 0;
    int needed_ = 0;
};

}  // namespace rc
