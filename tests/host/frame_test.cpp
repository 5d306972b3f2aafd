// The line framing both ways: the reference vectors, every single-byte corruption, and the
// stream cases a real serial line produces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bytes.h"
#include "host/pmbus_frame.h"

namespace {

struct Vector {
    const char* name;
    unsigned ver, adr, cid1, cid2;
    const char* info_hex;
    const char* frame;
};

const Vector kVectors[] = {
    {"model_query", 0x21, 0x01, 0x40, 0x51, "", "~210140510000FDB2\r"},
    {"ac_analog", 0x21, 0x01, 0x40, 0x41, "FF", "~21014041E002FFFD10\r"},
    {"rc_analog", 0x21, 0x01, 0x41, 0x41, "", "~210141410000FDB2\r"},
    {"dc_analog_v20", 0x20, 0x01, 0x42, 0x41, "", "~200142410000FDB2\r"},
    {"control", 0x21, 0x01, 0x43, 0x45, "2005", "~21014345C0042005FCCE\r"},
    {"reply_rtn04", 0x21, 0x01, 0x43, 0x04, "", "~210143040000FDB1\r"},
    {"reply_ac_analog", 0x21, 0x01, 0x40, 0x00,
     "110101" "00005C43" "00005D43" "00805B43" "00004842" "00" "00002041" "00002841" "00003041",
     "~21014000C04011010100005C4300005D4300805B430000484200000020410000284100003041F108\r"},
    {"reply_model", 0x21, 0x01, 0x40, 0x00, "4B41564558202020202020202020202020202020",
     "~2101400060284B41564558202020202020202020202020202020F5CE\r"},
    // Captured from other equipment that speaks the same framing.
    {"battery_cmd", 0x20, 0x02, 0x46, 0x42, "02", "~20024642E00202FD33\r"},
    {"battery_cmd2", 0x25, 0x01, 0x46, 0x44, "01", "~25014644E00201FD2E\r"},
    {"battery_lenid_04c", 0x25, 0x01, 0x46, 0x00,
     "000110000000000000000000000000000000000600000000000000000000000E000000000000",
     "~25014600004C000110000000000000000000000000000000000600000000000000000000000E000000000000EF3A\r"},
    {"battery_rtn04", 0x25, 0x00, 0x46, 0x04, "", "~250046040000FDAB\r"},
};

class FrameVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(FrameVectors, EncodesToTheVector)
{
    const Vector& v = GetParam();
    const auto info = fixture::hex(v.info_hex);
    EXPECT_EQ(pmbus::encode(static_cast<std::uint8_t>(v.ver), static_cast<std::uint8_t>(v.adr),
                            static_cast<std::uint8_t>(v.cid1), static_cast<std::uint8_t>(v.cid2), info.data(),
                            info.size()),
              v.frame);
}

TEST_P(FrameVectors, DecodesFromTheVector)
{
    const Vector& v = GetParam();
    const std::string f = v.frame;
    pmbus::Frame out;
    ASSERT_EQ(pmbus::decode_body(f.data() + 1, f.size() - 2, out), pmbus::FrameError::None);
    EXPECT_EQ(out.ver, v.ver);
    EXPECT_EQ(out.adr, v.adr);
    EXPECT_EQ(out.cid1, v.cid1);
    EXPECT_EQ(out.cid2, v.cid2);
    EXPECT_EQ(out.info, fixture::hex(v.info_hex));
}

TEST_P(FrameVectors, EverySingleByteChangeIsRejected)
{
    const std::string good = GetParam().frame;
    const std::string body = good.substr(1, good.size() - 2);
    const std::string hex_chars = "0123456789ABCDEFabcdef";
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (int c = 0; c < 256; ++c) {
            std::string bad = body;
            if (static_cast<unsigned char>(bad[i]) == c) continue;
            // The same digit in the other case is the same frame.
            if (std::toupper(c) == bad[i] && hex_chars.find(static_cast<char>(c)) != std::string::npos) continue;
            bad[i] = static_cast<char>(c);
            pmbus::Frame out;
            EXPECT_NE(pmbus::decode_body(bad.data(), bad.size(), out), pmbus::FrameError::None)
                << "position " << i << " byte " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Line, FrameVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FrameDecode, LowerCaseHexIsAccepted)
{
    // The checksum is taken over the characters as sent, so it is computed for the lower-case text.
    std::string f = "21014041e002ff";
    char chk[5];
    std::snprintf(chk, sizeof chk, "%04x", pmbus::checksum(f.data(), f.size()));
    f += chk;
    pmbus::Frame out;
    ASSERT_EQ(pmbus::decode_body(f.data(), f.size(), out), pmbus::FrameError::None);
    EXPECT_EQ(out.info, std::vector<std::uint8_t>{0xFF});
}

TEST(FrameDecode, ReasonsForBrokenFrames)
{
    struct Case {
        const char* body;
        pmbus::FrameError expected;
    };
    const Case cases[] = {
        {"210140510000FDB3", pmbus::FrameError::Chksum},
        {"21014041F002FFFD10", pmbus::FrameError::Lchksum},
        {"21014041E002FGFD10", pmbus::FrameError::Hex},
        {"21014041E004FFFD10", pmbus::FrameError::Length},  // LENID says 4, 2 are there
        {"21014041F001FFFD10", pmbus::FrameError::Length},  // odd LENID
        {"2101", pmbus::FrameError::Length},
        {"", pmbus::FrameError::Length},
    };
    for (const auto& c : cases) {
        const std::string b = c.body;
        pmbus::Frame out;
        EXPECT_EQ(pmbus::decode_body(b.data(), b.size(), out), c.expected) << c.body;
    }
}

struct Collected {
    std::vector<std::string> bodies;
    std::vector<pmbus::FrameError> errors;
};

void feed(pmbus::StreamDecoder& d, const std::string& bytes, Collected& out)
{
    d.feed(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
        [&](const char* b, std::size_t n) { out.bodies.emplace_back(b, n); },
        [&](pmbus::FrameError e) { out.errors.push_back(e); });
}

TEST(StreamDecoder, GarbageBeforeAndBetweenFramesIsSkipped)
{
    pmbus::StreamDecoder d;
    Collected c;
    feed(d, "\x01\xFFxyz\r~210140510000FDB2\rnoise\r\n~210141410000FDB2\r", c);
    EXPECT_EQ(c.bodies, (std::vector<std::string>{"210140510000FDB2", "210141410000FDB2"}));
    EXPECT_TRUE(c.errors.empty());
}

TEST(StreamDecoder, FrameSplitByteByByteIsReassembled)
{
    pmbus::StreamDecoder d;
    Collected c;
    const std::string f = "~21014041E002FFFD10\r";
    for (char ch : f) feed(d, std::string(1, ch), c);
    EXPECT_EQ(c.bodies, std::vector<std::string>{"21014041E002FFFD10"});
}

TEST(StreamDecoder, NewSoiInsideAFrameStartsAgain)
{
    pmbus::StreamDecoder d;
    Collected c;
    feed(d, "~2101404~210140510000FDB2\r", c);
    EXPECT_EQ(c.bodies, std::vector<std::string>{"210140510000FDB2"});
    EXPECT_EQ(c.errors, std::vector<pmbus::FrameError>{pmbus::FrameError::Length});
}

TEST(StreamDecoder, OverlongFrameIsDroppedAndTheNextOneStillFound)
{
    pmbus::StreamDecoder d;
    Collected c;
    feed(d, "~" + std::string(pmbus::kMaxBodyChars + 10, 'A'), c);
    feed(d, "\r~210140510000FDB2\r", c);
    EXPECT_EQ(c.errors, std::vector<pmbus::FrameError>{pmbus::FrameError::Overflow});
    EXPECT_EQ(c.bodies, std::vector<std::string>{"210140510000FDB2"});
}

TEST(StreamDecoder, LongestPossibleFrameIsNotAnOverflow)
{
    const std::vector<std::uint8_t> info(pmbus::kMaxInfoChars / 2, 0x5A);
    const std::string f = pmbus::encode(0x21, 0x01, 0x40, 0x00, info.data(), info.size());
    pmbus::StreamDecoder d;
    Collected c;
    feed(d, f, c);
    ASSERT_EQ(c.bodies.size(), 1U);
    pmbus::Frame out;
    EXPECT_EQ(pmbus::decode_body(c.bodies[0].data(), c.bodies[0].size(), out), pmbus::FrameError::None);
    EXPECT_EQ(out.info.size(), info.size());
}

}  // namespace
