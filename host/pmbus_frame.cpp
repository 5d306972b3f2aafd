#include "host/pmbus_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pmbus {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::uint8_t kNotHex = 0xFF;

// Each char's hex value, kNotHex for a char that is not a hex digit of either case.
constexpr std::array<std::uint8_t, 256> make_hex_table()
{
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNotHex;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
}
constexpr std::array<std::uint8_t, 256> kHexValue = make_hex_table();

// Each pair of chars, the first in the low byte, as the byte its two hex digits make, or
// kNotHexPair when either is not a hex digit. 128 KiB, of which a frame touches a few lines.
constexpr unsigned kNotHexPair = 0x100;
struct PairTable {
    std::uint16_t value[0x10000];
};
constexpr PairTable make_pair_table()
{
    PairTable t{};
    for (unsigned w = 0; w < 0x10000; ++w) {
        const unsigned hi = kHexValue[w & 0xFF];
        const unsigned lo = kHexValue[w >> 8];
        t.value[w] = static_cast<std::uint16_t>(hi == kNotHex || lo == kNotHex ? kNotHexPair : (hi << 4) | lo);
    }
    return t;
}
constexpr PairTable kPairValue = make_pair_table();

unsigned pair_at(const unsigned char* p) { return kPairValue.value[p[0] | (static_cast<unsigned>(p[1]) << 8)]; }

#if defined(__SSE2__)
constexpr std::size_t kBlockChars = 16;
// kBlockChars zeros, then kBlockChars ones: the 16 bytes from kSumMask + k keep the last k.
alignas(16) constexpr std::uint8_t kSumMask[2 * kBlockChars] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The same rules as the tables, 16 chars at a time: a char is a digit when c - '0' is 0-9, a
// letter when (c | 0x20) - 'a' is 0-5 (the case bit maps 'A'-'F' and only them onto 'a'-'f').
// Turns `blocks` blocks of 16 chars at `src` into 8 bytes each at `dst`, adding every char to
// `sum`; false when a char was not hex.
// Turns the `chars` chars at `src` (at least one block, an even number) into chars / 2 bytes at
// `dst`, adding every char to `sum`; false when a char was not hex. Chars left over after the
// whole blocks go in one more block that ends with the last char; its chars shared with the
// block before are decoded again to the same bytes and left out of the sum.
bool hex_blocks(const unsigned char* src, std::size_t chars, std::uint8_t* dst, unsigned& sum)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i digit_0 = _mm_set1_epi8('0');
    const __m128i letter_a = _mm_set1_epi8('a');
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i five = _mm_set1_epi8(5);
    const __m128i ten = _mm_set1_epi8(10);
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    __m128i sums = zero;
    __m128i all_hex = _mm_set1_epi8(-1);
    const auto block = [&](std::size_t at, __m128i counted_mask) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(c, counted_mask), zero));
        const __m128i d = _mm_sub_epi8(c, digit_0);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
        const __m128i l = _mm_sub_epi8(_mm_or_si128(c, case_bit), letter_a);
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(l, five), l);
        all_hex = _mm_and_si128(all_hex, _mm_or_si128(is_digit, is_letter));
        const __m128i v =
            _mm_or_si128(_mm_and_si128(is_digit, d), _mm_and_si128(is_letter, _mm_add_epi8(l, ten)));
        // Each 16-bit lane holds a pair, its first digit in the low byte.
        const __m128i pair = _mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + at / 2),
                         _mm_packus_epi16(_mm_and_si128(pair, low_bytes), zero));
    };
    const __m128i every_char = _mm_set1_epi8(-1);
    const std::size_t whole = chars / kBlockChars * kBlockChars;
    for (std::size_t at = 0; at < whole; at += kBlockChars) block(at, every_char);
    const std::size_t left = chars - whole;
    if (left > 0) {
        block(chars - kBlockChars, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSumMask + left)));
    }
    sum += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    return _mm_movemask_epi8(all_hex) == 0xFFFF;
}
#endif

// Turns `pairs` pairs of hex chars at `src` into bytes at `dst`, adding every char to `sum`;
// false when a char was not hex. Where the processor has SSE2 the bulk goes 16 chars at a time,
// the rest through the pair table.
bool hex_pairs(const unsigned char* src, std::size_t pairs, std::uint8_t* dst, unsigned& sum)
{
#if defined(__SSE2__)
    if (2 * pairs >= kBlockChars) return hex_blocks(src, 2 * pairs, dst, sum);
#endif
    unsigned seen = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        const unsigned char* p = src + 2 * i;
        sum += static_cast<unsigned>(p[0]) + p[1];
        const unsigned v = pair_at(p);
        seen |= v;
        dst[i] = static_cast<std::uint8_t>(v);
    }
    return (seen & kNotHexPair) == 0;
}

constexpr std::uint16_t make_length_word(unsigned lenid)
{
    lenid &= 0x0FFF;
    const unsigned sum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
    const unsigned lchk = (16 - (sum % 16)) % 16;
    return static_cast<std::uint16_t>((lchk << 12) | lenid);
}

// Reads `digits` hex chars at p; -1 when one of them is not hex.
long read_hex(const char* p, int digits)
{
    long v = 0;
    for (int i = 0; i < digits; ++i) {
        const unsigned d = kHexValue[static_cast<unsigned char>(p[i])];
        if (d == kNotHex) return -1;
        v = (v << 4) | static_cast<long>(d);
    }
    return v;
}

void put_hex8(std::string& s, unsigned v)
{
    s += kHexDigits[(v >> 4) & 0xF];
    s += kHexDigits[v & 0xF];
}

void put_hex16(std::string& s, unsigned v)
{
    put_hex8(s, (v >> 8) & 0xFF);
    put_hex8(s, v & 0xFF);
}

}  // namespace

const char* reason_name(FrameError e)
{
    switch (e) {
    case FrameError::Chksum: return "chksum";
    case FrameError::Lchksum: return "lchksum";
    case FrameError::Hex: return "hex";
    case FrameError::Length: return "length";
    case FrameError::Address: return "address";
    case FrameError::Overflow: return "overflow";
    case FrameError::None: break;
    }
    return "none";
}

std::uint16_t length_word(unsigned lenid) { return make_length_word(lenid); }

std::uint16_t checksum(const char* chars, std::size_t n)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(chars[i]);
    return static_cast<std::uint16_t>((0x10000U - (sum & 0xFFFFU)) & 0xFFFFU);
}

std::string encode(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
                   const std::uint8_t* info, std::size_t info_len)
{
    std::string s;
    encode_into(s, ver, adr, cid1, cid2, info, info_len);
    return s;
}

void encode_into(std::string& s, std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
                 const std::uint8_t* info, std::size_t info_len)
{
    s.clear();
    s.reserve(1 + kHeadChars + 2 * info_len + kChksumChars + 1);
    s += kSoi;
    put_hex8(s, ver);
    put_hex8(s, adr);
    put_hex8(s, cid1);
    put_hex8(s, cid2);
    put_hex16(s, length_word(static_cast<unsigned>(2 * info_len)));
    for (std::size_t i = 0; i < info_len; ++i) put_hex8(s, info[i]);
    put_hex16(s, checksum(s.data() + 1, s.size() - 1));
    s += kEoi;
}

FrameError decode_body(const char* body, std::size_t n, Frame& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(body);
    if (n > kMaxBodyChars) {
        // Longer than any LENID can describe: only the hex check can come before the length.
        for (std::size_t i = 0; i < n; ++i) {
            if (kHexValue[p[i]] == kNotHex) return FrameError::Hex;
        }
        return FrameError::Length;
    }

    // The whole body as bytes: VER ADR CID1 CID2 LENGTH(2) INFO CHKSUM(2).
    std::uint8_t bytes[kMaxBodyChars / 2];
    unsigned sum = 0;
    bool hex = hex_pairs(p, n / 2, bytes, sum);
    if (n % 2 != 0) {
        sum += p[n - 1];
        hex = hex && kHexValue[p[n - 1]] != kNotHex;
    }
    if (!hex) return FrameError::Hex;

    constexpr std::size_t kInfoAt = kHeadChars / 2;
    if (n < kHeadChars + kChksumChars) return FrameError::Length;
    const unsigned length = (static_cast<unsigned>(bytes[4]) << 8) | bytes[5];
    const std::size_t lenid = length & 0x0FFFU;
    if (lenid % 2 != 0 || n != kHeadChars + lenid + kChksumChars) return FrameError::Length;
    if (make_length_word(static_cast<unsigned>(lenid)) != length) return FrameError::Lchksum;
    // The sum ran over the CHKSUM chars too; they are not part of what it covers.
    const unsigned char* chk = p + kHeadChars + lenid;
    sum -= static_cast<unsigned>(chk[0]) + chk[1] + chk[2] + chk[3];
    const std::size_t chk_at = kInfoAt + lenid / 2;
    const unsigned sent = (static_cast<unsigned>(bytes[chk_at]) << 8) | bytes[chk_at + 1];
    if (sent != ((0x10000U - (sum & 0xFFFFU)) & 0xFFFFU)) return FrameError::Chksum;

    out.ver = bytes[0];
    out.adr = bytes[1];
    out.cid1 = bytes[2];
    out.cid2 = bytes[3];
    out.info.assign(bytes + kInfoAt, bytes + chk_at);
    return FrameError::None;
}

const char* find_delimiter(const char* p, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i soi = _mm_set1_epi8(kSoi);
    const __m128i eoi = _mm_set1_epi8(kEoi);
    for (; i + kBlockChars <= n; i += kBlockChars) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c, soi), _mm_cmpeq_epi8(c, eoi)));
        if (hits != 0) return p + i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
    if (i < n && n >= kBlockChars) {
        // The chars left over, in one block that ends with the last char; the chars it shares
        // with the block before are known to be neither.
        const std::size_t at = n - kBlockChars;
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c, soi), _mm_cmpeq_epi8(c, eoi)));
        return hits == 0 ? nullptr : p + at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < n; ++i) {
        if (p[i] == kSoi || p[i] == kEoi) return p + i;
    }
    return nullptr;
}

std::size_t chars_to_complete(const char* body_so_far, std::size_t n)
{
    constexpr std::size_t kShortest = kHeadChars + kChksumChars + 1;
    if (n < kHeadChars) return kShortest - n;
    const long length = read_hex(body_so_far + 8, 4);
    const std::size_t whole = length < 0 ? kShortest : kHeadChars + (static_cast<std::size_t>(length) & 0x0FFFU) + kChksumChars + 1;
    return whole > n ? whole - n : 1;
}

}  // namespace pmbus
