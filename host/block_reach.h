// How a decoder walks a reply by its layout: each block's length comes from the layout and the
// counts already read, is checked once against the bytes given, and the block is then read with
// plain reads. Where the data stops inside a block, the layout says how many of its fields lie
// wholly before the cut; those are decoded, and the reply is refused with the end of the first
// field that did not fit, the number the units' overflow lines quote. Only offsets are computed
// here: nothing is read.
#pragma once

#include <algorithm>
#include <cstddef>

namespace host {

// The bytes a parser was given: a null pointer, or a zero or negative length, gives none.
inline std::size_t given_bytes(const unsigned char* data, int len)
{
    return data == nullptr || len <= 0 ? 0 : static_cast<std::size_t>(len);
}

// Where a block of a reply ends, or, when the data stops inside it (cut), how far the layout
// needed to reach: the end of the first field that did not fit.
struct Reach {
    std::size_t end = 0;
    bool cut = false;
};

// A field of `width` bytes at `at` (or a run read or skipped as one), in `size` bytes given.
constexpr Reach field_at(std::size_t at, std::size_t width, std::size_t size)
{
    return Reach{at + width, at > size || width > size - at};
}

// Of the n fields of `width` (non-zero) bytes each that the layout puts at `at`, how many lie
// wholly within `size` bytes.
constexpr std::size_t whole_fields(std::size_t at, std::size_t n, std::size_t width, std::size_t size)
{
    return at >= size ? 0 : std::min(n, (size - at) / width);
}

// The reach of such a run of which `whole` fields fit.
constexpr Reach run_reach(std::size_t at, std::size_t n, std::size_t width, std::size_t whole)
{
    return whole == n ? Reach{at + n * width, false} : Reach{at + (whole + 1) * width, true};
}

}  // namespace host
