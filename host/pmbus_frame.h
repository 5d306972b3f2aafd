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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Decodes and checks the chars between SOI and EOI (both excluded) in one pass: every char
// through one lookup table for its hex value, the checksum summed on the way, the pairs turned
// into bytes as they come. Hex is accepted in either case. The verdict, first that holds: a char
// that is not hex, a body too short for head and checksum, an odd LENID or one that disagrees
// with the body, LCHKSUM, CHKSUM. The address is not checked here: that is the receiver's
// business. `out` is left as it was when the frame is refused.
FrameError decode_body(const char* body, std::size_t n, Frame& out);

// Chars still to come before the frame that `body_so_far` begins can end, EOI included: what
// its LENGTH field promises once that has arrived, else what the shortest frame needs. At least 1.
std::size_t chars_to_complete(const char* body_so_far, std::size_t n);

// The first SOI or EOI among the n chars at p, or nullptr.
const char* find_delimiter(const char* p, std::size_t n);

// Finds frames in a byte stream: skips bytes outside a frame, restarts on a new SOI inside a
// frame, reassembles frames split over many reads and drops a body that grows past the longest
// possible frame. A frame that lies whole inside one read is handed on where it lies; only a
// frame split over reads is gathered, a read's piece at a time.
class StreamDecoder {
public:
    StreamDecoder() { body_.reserve(kMaxBodyChars); }

    // Calls on_body(const char* body, size_t n) for every complete frame and
    // on_error(FrameError) for a cut-off or overlong one. The body is valid during the call only.
    template <typename OnBody, typename OnError>
    void feed(const std::uint8_t* data, std::size_t n, OnBody&& on_body, OnError&& on_error)
    {
        const char* p = reinterpret_cast<const char*>(data);
        const char* const end = p + n;
        while (p < end) {
            if (!in_frame_) {
                p = enter_frame(p, end);
                if (p == nullptr) return;
                continue;
            }
            // The body may take `room` more chars; the one after them, unless it is EOI or a new
            // SOI, is an overflow.
            const std::size_t room = kMaxBodyChars - body_.size();
            const std::size_t look = std::min(static_cast<std::size_t>(end - p), room + 1);
            const char* stop = find_delimiter(p, look);
            if (stop == nullptr) {
                p = gather_or_drop(p, look, room, on_error);
            } else {
                p = end_body(p, stop, on_body, on_error);
            }
        }
    }

    void clear()
    {
        in_frame_ = false;
        body_.clear();
    }
    bool in_frame() const { return in_frame_; }
    // The chars of a frame split over reads gathered so far (empty when none is in progress).
    const std::string& partial_body() const { return body_; }

private:
    // Just past the SOI that begins the next frame in [p, end), or nullptr when none does.
    const char* enter_frame(const char* p, const char* end)
    {
        // A reply usually starts a read.
        if (*p != kSoi) p = static_cast<const char*>(std::memchr(p, kSoi, static_cast<std::size_t>(end - p)));
        if (p == nullptr) return nullptr;
        in_frame_ = true;
        return p + 1;
    }

    // The `look` chars at p hold no delimiter: they join the body while it has `room` for them;
    // past that the frame is overlong and dropped. Returns where the stream goes on.
    template <typename OnError>
    const char* gather_or_drop(const char* p, std::size_t look, std::size_t room, OnError& on_error)
    {
        if (look <= room) {
            body_.append(p, look);
            return p + look;
        }
        body_.clear();
        in_frame_ = false;
        on_error(FrameError::Overflow);
        return p + room + 1;
    }

    // The body ends at `stop`: at EOI it is handed on, whole in the read or gathered; at a new SOI
    // the frame before was cut off. Returns the char after the delimiter.
    template <typename OnBody, typename OnError>
    const char* end_body(const char* p, const char* stop, OnBody& on_body, OnError& on_error)
    {
        const std::size_t k = static_cast<std::size_t>(stop - p);
        if (*stop == kEoi) {
            in_frame_ = false;
            if (body_.empty()) {
                on_body(p, k);
            } else {
                body_.append(p, k);
                on_body(body_.data(), body_.size());
                body_.clear();
            }
        } else {
            // A body is all hex, so the frame before this SOI was cut off.
            const bool cut = k > 0 || !body_.empty();
            body_.clear();
            if (cut) on_error(FrameError::Length);
        }
        return stop + 1;
    }

    bool in_frame_ = false;
    std::string body_;
};

}  // namespace pmbus
