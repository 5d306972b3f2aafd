// The line framing both ways: the reference vectors, every single-byte corruption, and the
// stream cases a real serial line produces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bytes.h"
#include "host/pmbus_frame.h"

namespace {

// One frame in both forms: the fields that go into encode() and the full line text with SOI and
// EOI. In commands cid2 is the command code, in replies the return code; info_hex spells the INFO
// bytes in hex.
struct Vector {
    const char* name;
    unsigned ver, adr, cid1, cid2;
    const char* info_hex;
    const char* frame;
};

// Failure messages and test names show the vector by name and frame, not as raw bytes.
void PrintTo(const Vector& v, std::ostream* os)
{
    std::string frame = v.frame;
    // A raw carriage return would send the terminal back to the start of the line and garble the
    // message. The empty check is needed because back() on an empty string is undefined.
    if (!frame.empty() && frame.back() == '\r') frame.replace(frame.size() - 1, 1, "\\r");
    *os << v.name << " " << frame;
}

// The vectors cover empty, short and long INFO. In battery_lenid_04c the 38 bytes make 76
// characters, LENID 0x04C; its digits add up to 0 + 4 + 12 = 16, so LCHKSUM wraps round to 0 and
// LENGTH reads 004C.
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

// Each TEST_P on this class runs once per entry of kVectors, through the instantiation further
// down. A new vector is therefore tested in both directions and against the corruptions without
// more code.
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
    // decode_body() takes what lies between SOI and EOI, so the first character and the last are
    // left off.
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
    // Replacing one summed character moves the sum by 1 to 255, far less than the 0x10000 at which
    // it wraps, so the old checksum cannot fit again. A changed checksum digit no longer matches
    // the unchanged sum.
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

// The frame checks written plainly, one after the other, as the decoder's reference: its
// verdicts and fields must agree with it on every frame the tests make.
pmbus::FrameError reference_decode(const std::string& body, pmbus::Frame& out)
{
    // Gives 0 to 15 for a hex digit in either case and -1 for other characters.
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // Reads digits most significant first, so E002 becomes 0xE002. It may run only after the hex
    // check below, because a -1 from digit() would set all bits of the value.
    auto number = [&](std::size_t at, std::size_t digits) {
        unsigned v = 0;
        for (std::size_t i = 0; i < digits; ++i) v = (v << 4) | static_cast<unsigned>(digit(body[at + i]));
        return v;
    };
    // This check comes first, so a body that has both a bad character and a wrong size is reported
    // as Hex. The decoder under test must rank the errors in the same order.
    for (const char c : body) {
        if (digit(c) < 0) return pmbus::FrameError::Hex;
    }
    // The shortest body has 12 head characters (VER, ADR, CID1, CID2 and LENGTH) and 4 of CHKSUM.
    // This also keeps the read of LENGTH at position 8 inside the string.
    if (body.size() < 16) return pmbus::FrameError::Length;
    const unsigned length = number(8, 4);
    const std::size_t lenid = length & 0xFFF;
    // LENID counts characters, two to a byte, so an odd value cannot be right. The size is judged
    // before LCHKSUM: 21014041E004FFFD10 has both wrong, since LENID 4 calls for C, and the
    // verdict is Length.
    if (lenid % 2 != 0 || body.size() != 16 + lenid) return pmbus::FrameError::Length;
    const unsigned nibbles = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
    // LCHKSUM brings the digit sum of LENID up to a multiple of 16. For LENID 002 that is 16 - 2 =
    // 14, giving E002. The outer remainder turns 16 into 0 when LENID is 000.
    if ((length >> 12) != (16 - nibbles % 16) % 16) return pmbus::FrameError::Lchksum;
    unsigned sum = 0;
    // The sum runs over the characters as sent, not over the decoded bytes, and takes in the head
    // and INFO but neither SOI nor CHKSUM itself.
    for (std::size_t i = 0; i < 12 + lenid; ++i) sum += static_cast<unsigned char>(body[i]);
    if (number(12 + lenid, 4) != ((0x10000U - sum % 0x10000U) % 0x10000U)) return pmbus::FrameError::Chksum;
    // The output is touched only after the last check has passed, so a refused body leaves it as
    // it was.
    out.ver = static_cast<std::uint8_t>(number(0, 2));
    out.adr = static_cast<std::uint8_t>(number(2, 2));
    out.cid1 = static_cast<std::uint8_t>(number(4, 2));
    out.cid2 = static_cast<std::uint8_t>(number(6, 2));
    out.info.clear();
    for (std::size_t i = 0; i < lenid / 2; ++i) out.info.push_back(static_cast<std::uint8_t>(number(12 + 2 * i, 2)));
    return pmbus::FrameError::None;
}

void expect_same_as_reference(const std::string& body, const std::string& what)
{
    pmbus::Frame want;
    pmbus::Frame got;
    const pmbus::FrameError expected = reference_decode(body, want);
    // A failed ASSERT leaves this helper but not the test that called it, so the loops below ask
    // HasFatalFailure() after their calls.
    ASSERT_EQ(pmbus::decode_body(body.data(), body.size(), got), expected) << what;
    // For refused bodies only the verdict is compared; what the decoder leaves in the frame is not
    // part of the agreement.
    if (expected != pmbus::FrameError::None) return;
    EXPECT_EQ(got.ver, want.ver) << what;
    EXPECT_EQ(got.adr, want.adr) << what;
    EXPECT_EQ(got.cid1, want.cid1) << what;
    EXPECT_EQ(got.cid2, want.cid2) << what;
    EXPECT_EQ(got.info, want.info) << what;
}

TEST_P(FrameVectors, EverySingleByteChangeGetsTheReferenceVerdict)
{
    const std::string good = GetParam().frame;
    const std::string body = good.substr(1, good.size() - 2);
    // Nothing is skipped here, so a letter in the other case is covered too. Changing E to e in
    // the summed part adds 0x20 to the sum and gives Chksum, while in the CHKSUM field it is the
    // same number and the frame stays valid.
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (int c = 0; c < 256; ++c) {
            std::string changed = body;
            changed[i] = static_cast<char>(c);
            expect_same_as_reference(changed, "position " + std::to_string(i) + " byte " + std::to_string(c));
            if (HasFatalFailure()) return;
        }
    }
}

TEST_P(FrameVectors, EveryCutAndEveryExtraCharGetsTheReferenceVerdict)
{
    const std::string good = GetParam().frame;
    const std::string body = good.substr(1, good.size() - 2);
    // The cuts run from the empty body to the whole one, and as many zeros are added as the body
    // has characters. Zeros are valid hex digits, so refusing the longer bodies has to rest on the
    // length.
    for (std::size_t k = 0; k <= body.size(); ++k) {
        expect_same_as_reference(body.substr(0, k), "first " + std::to_string(k) + " chars");
        expect_same_as_reference(body + std::string(k, '0'), std::to_string(k) + " zeros added");
        if (HasFatalFailure()) return;
    }
}

// The vector's name becomes part of the test name. GoogleTest wants these names unique and made of
// letters, digits and underscores, so a new vector must keep to that.
INSTANTIATE_TEST_SUITE_P(Line, FrameVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FrameDecode, LowerCaseHexIsAccepted)
{
    // The checksum is taken over the characters as sent, so it is computed for the lower-case text.
    std::string f = "21014041e002ff";
    // Four hex digits and the terminating zero.
    char chk[5];
    // The upper-case text adds up to 0x2F0, hence FD10 in the vector. The three lower-case letters
    // add 0x20 each, so the sum is 0x350 and the checksum here is fcb0.
    std::snprintf(chk, sizeof chk, "%04x", pmbus::checksum(f.data(), f.size()));
    f += chk;
    pmbus::Frame out;
    ASSERT_EQ(pmbus::decode_body(f.data(), f.size(), out), pmbus::FrameError::None);
    EXPECT_EQ(out.info, std::vector<std::uint8_t>{0xFF});
}

TEST(FrameDecode, LongBodiesAgreeWithTheReference)
{
    // The longest frame, and bodies one pair past it: all hex, or with a non-hex char at the end.
    const std::vector<std::uint8_t> info(pmbus::kMaxInfoChars / 2, 0xA5);
    const std::string f = pmbus::encode(0x21, 0x01, 0x40, 0x00, info.data(), info.size());
    const std::string longest = f.substr(1, f.size() - 2);
    expect_same_as_reference(longest, "longest frame");
    expect_same_as_reference(longest + "00", "one pair too long");
    // The expected verdict is Hex, not Length, so a decoder that gives up on size alone before it
    // has looked at the characters fails here.
    expect_same_as_reference(longest + "0G", "one pair too long, not hex");
    // With F throughout, LENID is 0xFFF, which is odd, so the reference says Length before it
    // comes to either checksum.
    expect_same_as_reference(std::string(pmbus::kMaxBodyChars + 7, 'F'), "far too long");
}

TEST(FrameDecode, CharsToCompleteAFrame)
{
    struct Case {
        const char* so_far;
        std::size_t expected;
    };
    // The count is 12 + LENID + 4 + 1 less what is there. For 21014041E002 that is 19 - 12 = 7.
    // While LENGTH is cut short or not hex, LENID counts as 0, which gives 17 as the total.
    const Case cases[] = {
        {"", 17},                      // the shortest frame: head, CHKSUM, EOI
        {"21014041E0", 7},             // LENGTH not all there yet: the shortest frame
        {"21014041E002", 7},           // LENID 2: two INFO chars, CHKSUM, EOI
        {"21014041E002FFFD1", 2},
        {"21014041E002FFFD10", 1},     // only EOI to come
        {"21014041E00GFF", 3},         // LENGTH not hex: what the shortest frame needs
        {"210140000FFE", 4094 + 4 + 1},  // LENID 4094, promised whether or not LCHKSUM holds
    };
    for (const auto& c : cases) {
        const std::string b = c.so_far;
        EXPECT_EQ(pmbus::chars_to_complete(b.data(), b.size()), c.expected) << c.so_far;
    }
}

TEST(FrameDecode, ReasonsForBrokenFrames)
{
    struct Case {
        const char* body;
        pmbus::FrameError expected;
    };
    // The checks have a fixed order. F002 in place of E002 also puts the character sum off by one,
    // yet the verdict is Lchksum, because LENGTH is judged before CHKSUM.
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

// Bodies and errors are kept in two lists, so the order in which a body and an error follow each
// other is not compared.
struct Collected {
    std::vector<std::string> bodies;
    std::vector<pmbus::FrameError> errors;
};

// The decoder belongs to the caller and keeps its state between calls, so a test can split a frame
// over several feeds. Each body is copied into a string while the callback runs.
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
    // The EOI after xyz and the line feed lie outside a frame, so they produce neither an empty
    // body nor an error.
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
    // The second SOI closes the cut-off frame with a Length error and opens the next one, so no
    // byte of the good frame is lost.
    feed(d, "~2101404~210140510000FDB2\r", c);
    EXPECT_EQ(c.bodies, std::vector<std::string>{"210140510000FDB2"});
    EXPECT_EQ(c.errors, std::vector<pmbus::FrameError>{pmbus::FrameError::Length});
}

TEST(StreamDecoder, OverlongFrameIsDroppedAndTheNextOneStillFound)
{
    pmbus::StreamDecoder d;
    Collected c;
    // The first character over the limit raises Overflow, and the other nine are skipped as noise.
    // The next feed must find the decoder still outside a frame, so its leading EOI yields no
    // body.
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
    // The length limit applies to the body alone; the EOI that follows a full body must still be
    // taken as its end.
    feed(d, f, c);
    ASSERT_EQ(c.bodies.size(), 1U);
    pmbus::Frame out;
    EXPECT_EQ(pmbus::decode_body(c.bodies[0].data(), c.bodies[0].size(), out), pmbus::FrameError::None);
    EXPECT_EQ(out.info.size(), info.size());
}

}  // namespace

namespace {

// The stream rules taken a byte at a time, as the stream decoder's reference.
Collected reference_stream(const std::string& bytes)
{
    Collected out;
    bool in_frame = false;
    std::string body;
    for (const char c : bytes) {
        if (c == pmbus::kSoi) {
            // SOI counts in whatever state the stream is. Two in a row leave an empty body behind,
            // which is not reported as a cut-off frame.
            if (in_frame && !body.empty()) out.errors.push_back(pmbus::FrameError::Length);
            in_frame = true;
            body.clear();
        } else if (!in_frame) {
            continue;
        } else if (c == pmbus::kEoi) {
            in_frame = false;
            // The body is handed on without being judged, even when it is empty, as after ~ and
            // EOI. This branch stands before the limit test so that a body of exactly the longest
            // size gets through.
            out.bodies.push_back(body);
            body.clear();
        } else if (body.size() >= pmbus::kMaxBodyChars) {
            // Leaving the frame here gives one Overflow per frame, however many characters follow.
            in_frame = false;
            body.clear();
            out.errors.push_back(pmbus::FrameError::Overflow);
        } else {
            body += c;
        }
    }
    // A frame still open at the end adds neither a body nor an error.
    return out;
}

TEST(StreamDecoder, AgreesWithTheByteWiseRulesWhateverTheReads)
{
    const std::string longest(pmbus::kMaxBodyChars, 'A');
    // In the cut-off stream the reference finds two Length errors, for 2101 and 21014, and one
    // empty body; the last frame has no EOI and leaves nothing. A full body followed directly by
    // SOI gives Length, not Overflow.
    const struct {
        const char* name;
        std::string bytes;
    } streams[] = {
        {"replies with noise", "\x01\xFFxyz\r~210140510000FDB2\rno~ise\r\n~21014041E002FFFD10\r~~\r"},
        {"cut-off frames", "~2101~~21014~\r~210141410000FDB2"},
        {"longest body, then EOI", "~" + longest + "\r~210140510000FDB2\r"},
        {"one char too long", "~" + longest + "B\r~210140510000FDB2\r"},
        {"too long, SOI right after", "~" + longest + "~210140510000FDB2\r"},
        {"overlong then noise", "~" + longest + longest + "\r~2101\r"},
    };
    for (const auto& s : streams) {
        const Collected want = reference_stream(s.bytes);
        // The reference result is worked out once per stream, because the size of the reads must
        // not change what comes out. Reads of one byte put a boundary at every place in the
        // stream.
        for (const std::size_t read : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                       std::size_t{4096}, s.bytes.size()}) {
            pmbus::StreamDecoder d;
            Collected got;
            for (std::size_t at = 0; at < s.bytes.size(); at += read) feed(d, s.bytes.substr(at, read), got);
            EXPECT_EQ(got.bodies, want.bodies) << s.name << ", reads of " << read;
            EXPECT_EQ(got.errors, want.errors) << s.name << ", reads of " << read;
        }
    }
}

TEST(StreamDecoder, PartialBodyIsWhatAFrameSplitOverReadsHasGathered)
{
    pmbus::StreamDecoder d;
    Collected c;
    feed(d, "~2101404", c);
    EXPECT_TRUE(d.in_frame());
    EXPECT_EQ(d.partial_body(), "2101404");
    feed(d, "1E002FF", c);
    // The 14 characters gathered so far promise LENID 2, a total of 19 with EOI, so five are left:
    // four of CHKSUM and EOI.
    EXPECT_EQ(pmbus::chars_to_complete(d.partial_body().data(), d.partial_body().size()), 5U);
    feed(d, "FD10\r", c);
    EXPECT_FALSE(d.in_frame());
    EXPECT_TRUE(d.partial_body().empty());
    EXPECT_EQ(c.bodies, std::vector<std::string>{"21014041E002FFFD10"});
}

}  // namespace
