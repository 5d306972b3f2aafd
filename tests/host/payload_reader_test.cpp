// The shared payload reader: what holds no bytes, what a read that does not fit leaves behind
// (the cursor, and the need the overflow lines quote), counting past the end, and the blank rule.
// Each reader gets a heap buffer of exactly its bytes, so a stray read shows under
// AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "bytes.h"
#include "host/payload_reader.h"

namespace {

struct Exact {
    explicit Exact(const std::vector<unsigned char>& b)
        : bytes(new unsigned char[b.empty() ? 1 : b.size()]), size(b.size())
    {
        // The data pointer of an empty vector may be null, which memcpy does not allow even for
        // zero bytes.
        if (!b.empty()) std::memcpy(bytes.get(), b.data(), b.size());
    }
    host::PayloadReader reader() const { return host::PayloadReader(bytes.get(), static_cast<int>(size)); }
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
};

TEST(PayloadReader, NullOrNonPositiveLengthHoldsNothing)
{
    const Exact one(fixture::hex("2a"));
    const host::PayloadReader readers[] = {host::PayloadReader(nullptr, 16), host::PayloadReader(one.bytes.get(), 0),
                                           host::PayloadReader(one.bytes.get(), -1)};
    // The loop takes a copy because the reads below change the reader.
    for (host::PayloadReader r : readers) {
        EXPECT_EQ(r.size(), 0U);
        EXPECT_EQ(r.peek(1), nullptr);
        EXPECT_TRUE(r.skip(0));
        std::uint8_t b = 0;
        EXPECT_FALSE(r.u8(b));
        // The need is bytes consumed plus bytes asked for, here 0 + 1. The skip of zero bytes
        // before it succeeded.
        EXPECT_EQ(r.needed(), 1U);
        EXPECT_EQ(r.used(), 0U);
    }
}

TEST(PayloadReader, ReadThatDoesNotFitLeavesTheCursorAndRecordsTheNeed)
{
    const Exact e(fixture::hex("01 00 00 80 3F 07"));
    host::PayloadReader r = e.reader();
    std::uint8_t b = 0;
    float f = 0.0F;
    ASSERT_TRUE(r.u8(b));
    ASSERT_TRUE(r.f32(f));
    EXPECT_EQ(f, 1.0F);
    EXPECT_EQ(r.needed(), 0U) << "no need is recorded while reads fit";

    unsigned char block[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_FALSE(r.bytes(block, sizeof block));
    EXPECT_EQ(r.needed(), 9U) << "five bytes consumed plus the four that did not fit";
    EXPECT_EQ(r.used(), 5U);
    EXPECT_EQ(block[0], 0xAA) << "nothing is copied from a block that does not fit";
    EXPECT_FALSE(r.ensure(2));
    // The need belongs to the latest read that failed, 5 + 2 = 7, and is not the largest one so
    // far, which was 9.
    EXPECT_EQ(r.needed(), 7U);

    ASSERT_TRUE(r.u8(b)) << "the byte that is there can still be read";
    EXPECT_EQ(b, 0x07);
    EXPECT_EQ(r.used(), 6U);
    EXPECT_EQ(r.left(), 0U);
}

TEST(PayloadReader, ValuesAreLeastSignificantByteFirst)
{
    const Exact e(fixture::hex("78 56 34 12"));
    host::PayloadReader r = e.reader();
    const unsigned char* head = r.peek(4);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head[0], 0x78);
    // A peek is all or nothing: with four bytes there, asking for five gives null rather than a
    // shorter block.
    EXPECT_EQ(r.peek(5), nullptr);
    EXPECT_EQ(r.used(), 0U) << "peeking does not move the cursor";
    std::uint32_t bits = 0;
    ASSERT_TRUE(r.u32(bits));
    EXPECT_EQ(bits, 0x12345678U);
}

TEST(PayloadReader, CountingPastTheEndStopsEveryRead)
{
    const Exact e(fixture::hex("05 00"));
    host::PayloadReader r = e.reader();
    std::uint8_t b = 0;
    ASSERT_TRUE(r.u8(b));
    // Counts bytes the reader does not hold: 1 + 20 = 21 used out of 2. The rest must then stop at
    // 0 instead of wrapping below it, and even a read of zero bytes no longer fits.
    r.count_unread(20);
    EXPECT_EQ(r.used(), 21U);
    EXPECT_EQ(r.left(), 0U);
    EXPECT_FALSE(r.fits(0));
    EXPECT_FALSE(r.u8(b));
    EXPECT_EQ(r.peek(1), nullptr);
}

TEST(PayloadReader, HugeNeedSaturatesInsteadOfWrapping)
{
    const Exact e(fixture::hex("05 00"));
    host::PayloadReader r = e.reader();
    // One byte has to be consumed first, because the sum can only overflow from a cursor above 0:
    // 1 + max would wrap to 0 and look like no need at all.
    ASSERT_TRUE(r.skip(1));
    EXPECT_FALSE(r.skip(std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(r.needed(), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(r.used(), 1U);
}

TEST(PayloadReader, BlankIsFourEqualBytesNotAllZero)
{
    const struct {
        const char* hex;
        bool blank;
    } cases[] = {
        {"20 20 20 20", true}, {"FF FF FF FF", true}, {"01 01 01 01", true},
        {"00 00 00 00", false},  // a real 0.0
        {"20 20 20 21", false}, {"00 00 80 3F", false}, {"00 20 20 20", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<unsigned char> v = fixture::hex(c.hex);
        EXPECT_EQ(host::is_blank(v.data()), c.blank);
        // The rule must hold for the raw bytes and for the assembled 32-bit value alike; equal
        // bytes look the same in either order.
        EXPECT_EQ(host::is_blank(host::value_bits(v.data())), c.blank);
    }
}

}  // namespace
