#include "host/pmbus_frame.h"

namespace pmbus {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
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

// Reads `digits` hex chars at p; -1 when one of them is not hex.
long read_hex(const char* p, int digits)
{
    long v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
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

std::uint16_t length_word(unsigned lenid)
{
    lenid &= 0x0FFF;
    const unsigned sum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
    const unsigned lchk = (16 - (sum % 16)) % 16;
    return static_cast<std::uint16_t>((lchk << 12) | lenid);
}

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
    for (std::size_t i = 0; i < n; ++i) {
        if (hex_value(body[i]) < 0) return FrameError::Hex;
    }
    if (n < kHeadChars + kChksumChars) return FrameError::Length;
    const long length = read_hex(body + 8, 4);
    const auto lenid = static_cast<std::size_t>(length & 0x0FFF);
    if (lenid % 2 != 0 || n != kHeadChars + lenid + kChksumChars) return FrameError::Length;
    if (length_word(static_cast<unsigned>(lenid)) != static_cast<std::uint16_t>(length)) return FrameError::Lchksum;
    const std::size_t chk_at = kHeadChars + lenid;
    if (read_hex(body + chk_at, 4) != checksum(body, chk_at)) return FrameError::Chksum;

    out.ver = static_cast<std::uint8_t>(read_hex(body, 2));
    out.adr = static_cast<std::uint8_t>(read_hex(body + 2, 2));
    out.cid1 = static_cast<std::uint8_t>(read_hex(body + 4, 2));
    out.cid2 = static_cast<std::uint8_t>(read_hex(body + 6, 2));
    out.info.resize(lenid / 2);
    for (std::size_t i = 0; i < lenid / 2; ++i) {
        out.info[i] = static_cast<std::uint8_t>(read_hex(body + kHeadChars + 2 * i, 2));
    }
    return FrameError::None;
}

}  // namespace pmbus
