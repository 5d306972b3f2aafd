// The power-monitoring line's ASCII framing, both ways.
//
//   ~ 21 01 40 41 E002 FF FD10 \r
//   | |  |  |  |  |    |  |    EOI
//   | |  |  |  |  |    |  CHKSUM: -(sum of the chars between SOI and CHKSUM) mod 65536
//   | |  |  |  |  |    INFO: LENID hex chars, two a byte
//   | |  |  |  |  LENGTH: LCHKSUM nibble + 12-bit LENID
//   | |  |  |  CID2 (command type, or the reply's RTN)
//   | |  |  CID1 (command group)
//   | |  ADR
//   | VER
//   SOI
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pmbus {

constexpr char kSoi = '~';
constexpr char kEoi = '\r';
constexpr std::size_t kHeadChars = 12;       // VER ADR CID1 CID2 LENGTH
constexpr std::size_t kChksumChars = 4;
constexpr std::size_t kMaxInfoChars = 4095;  // 12-bit LENID
// Chars between SOI and EOI of the longest frame the length field can describe.
constexpr std::size_t kMaxBodyChars = kHeadChars + kMaxInfoChars + kChksumChars;

enum class FrameError { None, Chksum, Lchksum, Hex, Length, Address, Overflow };

// The reason names the events use: "chksum", "lchksum", "hex", "length", "address", "overflow".
const char* reason_name(FrameError e);

struct Frame {
    std::uint8_t ver = 0;
    std::uint8_t adr = 0;
    std::uint8_t cid1 = 0;
    std::uint8_t cid2 = 0;  // command type, or RTN in a reply
    std::vector<std::uint8_t> info;
};

// LENGTH word for a LENID: LCHKSUM in the high nibble.
std::uint16_t length_word(unsigned lenid);
// CHKSUM of the chars between SOI and CHKSUM.
std::uint16_t checksum(const char* chars, std::size_t n);

// A whole frame, SOI to EOI, with upper-case hex, written into `out` (its storage is reused).
void encode_into(std::string& out, std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
                 const std::uint8_t* info, std::size_t info_len);
// The same as a new string.
std::string encode(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
                   const std::uint8_t* info, std::size_t info_len);
inline std::string encode(const Frame& f) { return encode(f.ver, f.adr, f.cid1, f.cid2, f.info.data(), f.info.size()); }

// Decodes and checks the chars between SOI and EOI (both excluded). Hex is accepted in either
// case. The address is not checked here: that is the receiver's business.
FrameError decode_body(const char* body, std::size_t n, Frame& out);

// Finds frames in a byte stream: skips bytes outside a frame, restarts on a new SOI inside a
// frame, reassembles frames split over many reads and drops a body that grows past the longest
// possible frame.
class StreamDecoder {
public:
    StreamDecoder() { body_.reserve(kMaxBodyChars); }

    // Calls on_body(const char* body, size_t n) for every complete frame and
    // on_error(FrameError) for a cut-off or overlong one.
    template <typename OnBody, typename OnError>
    void feed(const std::uint8_t* data, std::size_t n, OnBody&& on_body, OnError&& on_error)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(data[i]);
            if (c == kSoi) {
                if (in_frame_ && !body_.empty()) on_error(FrameError::Length);
                in_frame_ = true;
                body_.clear();
            } else if (!in_frame_) {
                continue;
            } else if (c == kEoi) {
                in_frame_ = false;
                on_body(body_.data(), body_.size());
                body_.clear();
            } else if (body_.size() >= kMaxBodyChars) {
                in_frame_ = false;
                body_.clear();
                on_error(FrameError::Overflow);
            } else {
                body_.push_back(c);
            }
        }
    }

    void clear()
    {
        in_frame_ = false;
        body_.clear();
    }
    bool in_frame() const { return in_frame_; }

private:
    bool in_frame_ = false;
    std::string body_;
};

}  // namespace pmbus
