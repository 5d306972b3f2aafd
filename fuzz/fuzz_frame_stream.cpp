// The protocol engine's receive side fed arbitrary line bytes in arbitrary chunks.
//
// Input: one byte that seeds the chunking, then the bytes of the line.
//
// Checks, beyond "no crash, no over-read":
// - the frames and errors the stream decoder finds do not depend on how the bytes were cut
//   into reads;
// - no body handed on is longer than the longest frame, or holds SOI or EOI;
// - a body that decodes re-encodes to a frame that decodes to the same fields, and an upper-case
//   body re-encodes to exactly itself;
// - the engine's received-reply buffer always holds the LENID/2 info bytes its length field
//   claims, and a callback runs only for a frame from our address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/PMBusProtocol.h"
#include "host/pmbus_frame.h"

namespace {

constexpr std::uint8_t kAddress = 0x01;
constexpr int kTimeoutMs = 100;

// Chunk sizes from a small generator: 1 to 64 bytes, now and then a long read.
class Chunker {
public:
    explicit Chunker(std::uint8_t seed) : state_(seed * 2654435761U + 1U) {}
    FUZZ_HARNESS std::size_t next()
    {
        state_ = state_ * 1103515245U + 12345U;
        const std::uint32_t r = state_ >> 16;
        return (r % 8 == 0) ? 256 + r % 512 : 1 + r % 64;
    }
    FUZZ_HARNESS bool tick() { return ((state_ >> 8) & 7U) == 0; }

private:
    std::uint32_t state_;
};

// What a decoder found, in the order it came: a body is its length (at most the longest body's),
// an error kError plus its code. The bodies' chars follow one another in `chars`. Kept from
// input to input, so a frame found costs no allocation: storage only, cleared before use.
struct Found {
    static constexpr std::size_t kError = pmbus::kMaxBodyChars + 1;
    std::string chars;
    std::vector<std::size_t> events;

    void clear()
    {
        chars.clear();
        events.clear();
    }
    bool operator==(const Found& o) const { return events == o.events && chars == o.chars; }
};

void feed(pmbus::StreamDecoder& dec, const std::uint8_t* p, std::size_t n, Found& out)
{
    dec.feed(
        p, n,
        [&](const char* body, std::size_t len) {
            out.chars.append(body, len);
            out.events.push_back(len);
        },
        [&](pmbus::FrameError e) { out.events.push_back(Found::kError + static_cast<std::size_t>(e)); });
}

// True when a char of the body is a lower-case hex letter.
FUZZ_HARNESS bool has_lower_hex(const char* body, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (body[i] >= 'a' && body[i] <= 'f') return true;
    }
    return false;
}

void check_body(const char* body, std::size_t n)
{
    if (n > pmbus::kMaxBodyChars) fuzz::fail("body longer than the longest frame");
    if (std::memchr(body, pmbus::kSoi, n) != nullptr || std::memchr(body, pmbus::kEoi, n) != nullptr) {
        fuzz::fail("body holds SOI or EOI");
    }
    // Storage kept from body to body; every use starts from what the decoder or encoder writes.
    static pmbus::Frame f;
    static pmbus::Frame g;
    static std::string again;
    if (pmbus::decode_body(body, n, f) != pmbus::FrameError::None) return;
    pmbus::encode_into(again, f.ver, f.adr, f.cid1, f.cid2, f.info.data(), f.info.size());
    if (pmbus::decode_body(again.data() + 1, again.size() - 2, g) != pmbus::FrameError::None) {
        fuzz::fail("re-encoded frame does not decode", again);
    }
    if (g.ver != f.ver || g.adr != f.adr || g.cid1 != f.cid1 || g.cid2 != f.cid2 || g.info != f.info) {
        fuzz::fail("re-encoded frame decodes to other fields", again);
    }
    const bool same = again.size() == n + 2 && again.front() == pmbus::kSoi && again.back() == pmbus::kEoi &&
        std::memcmp(again.data() + 1, body, n) == 0;
    if (!has_lower_hex(body, n) && !same) fuzz::fail("upper-case body re-encodes differently", again);
}

// The engine with callbacks that check the received-reply buffer and ask again at once, so
// that every valid reply in the stream is taken.
class ProbeEngine : public PMBusProtocol {
public:
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    int process_payload() override { return Check(); }
    int process_error() override { return Check(); }
    void Ask() { write_pmbus_cmd(0x40, 0x41, &kAllUnits, 1); }

private:
    static constexpr unsigned char kAllUnits = 0xFF;
    std::vector<unsigned char> scratch_;

    int Check()
    {
        const std::vector<unsigned char>& r = Reply();
        if (r.size() < kReplyInfo) fuzz::fail("reply buffer shorter than its head");
        const std::size_t lenid = r[kReplyLength] | (r[kReplyLength + 1] << 8);
        if (lenid % 2 != 0 || r.size() < kReplyInfo + lenid / 2) fuzz::fail("reply buffer shorter than its LENID");
        if (r[kReplyAdr] != Address()) fuzz::fail("reply from a foreign address handed on");
        // Touch every info byte the length promises, in one checked copy.
        const std::size_t info = lenid / 2;
        if (scratch_.size() < info) scratch_.resize(info);
        if (info > 0) std::memcpy(scratch_.data(), r.data() + kReplyInfo, info);
        Ask();
        return info > 0 ? scratch_[info - 1] & 1 : 0;  // ends the sequence now and then
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    Chunker chunker(data[0]);
    const std::uint8_t* line = data + 1;
    const std::size_t n = size - 1;

    static Found whole;
    whole.clear();
    {
        pmbus::StreamDecoder dec;
        feed(dec, line, n, whole);
    }
    static Found chunked;
    chunked.clear();
    {
        pmbus::StreamDecoder dec;
        static fuzz::ExactWindow cut;
        for (std::size_t at = 0; at < n;) {
            const std::size_t k = std::min(chunker.next(), n - at);
            // Through an exact copy, so the decoder cannot read past the read it was given.
            feed(dec, cut.Place(line + at, k), k, chunked);
            at += k;
        }
    }
    if (!(whole == chunked)) fuzz::fail("frames found depend on how the bytes were cut");
    std::size_t body_at = 0;
    for (const std::size_t e : whole.events) {
        if (e >= Found::kError) continue;
        check_body(whole.chars.data() + body_at, e);
        body_at += e;
    }

    static const Json::Value setting = [] {
        Json::Value s(Json::objectValue);
        s["address"] = kAddress;
        s["timeout_ms"] = kTimeoutMs;
        return s;
    }();
    ProbeEngine engine;
    std::int64_t now_ms = 0;
    engine.InitSetting(setting);
    engine.SetClock([&now_ms] { return now_ms; });
    engine.SetWriter([](const unsigned char*, unsigned int len) { return static_cast<int>(len); });
    engine.Ask();
    Chunker again(data[0]);
    static fuzz::ExactWindow window;  // storage only: every read is placed anew
    for (std::size_t at = 0; at < n;) {
        const std::size_t k = std::min(again.next(), n - at);
        engine.process(window.Place(line + at, k), static_cast<unsigned int>(k));
        at += k;
        if (again.tick()) {
            // A pause on the line longer than the reply timeout.
            now_ms += kTimeoutMs + 1;
            engine.Tick();
            if (!engine.IsProcessing()) engine.Ask();
        }
    }
    return 0;
}
