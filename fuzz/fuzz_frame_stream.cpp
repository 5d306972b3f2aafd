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
    std::size_t next()
    {
        state_ = state_ * 1103515245U + 12345U;
        const std::uint32_t r = state_ >> 16;
        return (r % 8 == 0) ? 256 + r % 512 : 1 + r % 64;
    }
    bool tick() { return ((state_ >> 8) & 7U) == 0; }

private:
    std::uint32_t state_;
};

struct Found {
    std::vector<std::string> bodies;
    std::vector<pmbus::FrameError> errors;
    std::vector<int> order;  // 0 body, 1 error, in the order they came
};

void feed(pmbus::StreamDecoder& dec, const std::uint8_t* p, std::size_t n, Found& out)
{
    dec.feed(
        p, n,
        [&](const char* body, std::size_t len) {
            out.bodies.emplace_back(body, len);
            out.order.push_back(0);
        },
        [&](pmbus::FrameError e) {
            out.errors.push_back(e);
            out.order.push_back(1);
        });
}

void check_body(const std::string& body)
{
    if (body.size() > pmbus::kMaxBodyChars) fuzz::fail("body longer than the longest frame");
    if (body.find(pmbus::kSoi) != std::string::npos || body.find(pmbus::kEoi) != std::string::npos) {
        fuzz::fail("body holds SOI or EOI");
    }
    pmbus::Frame f;
    if (pmbus::decode_body(body.data(), body.size(), f) != pmbus::FrameError::None) return;
    const std::string again = pmbus::encode(f);
    pmbus::Frame g;
    if (pmbus::decode_body(again.data() + 1, again.size() - 2, g) != pmbus::FrameError::None) {
        fuzz::fail("re-encoded frame does not decode", again);
    }
    if (g.ver != f.ver || g.adr != f.adr || g.cid1 != f.cid1 || g.cid2 != f.cid2 || g.info != f.info) {
        fuzz::fail("re-encoded frame decodes to other fields", again);
    }
    bool upper = true;
    for (const char c : body) upper = upper && !(c >= 'a' && c <= 'f');
    if (upper && again != pmbus::kSoi + body + pmbus::kEoi) fuzz::fail("upper-case body re-encodes differently", again);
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

    Found whole;
    {
        pmbus::StreamDecoder dec;
        feed(dec, line, n, whole);
    }
    Found chunked;
    {
        pmbus::StreamDecoder dec;
        fuzz::ExactWindow window;
        for (std::size_t at = 0; at < n;) {
            const std::size_t k = std::min(chunker.next(), n - at);
            // Through an exact copy, so the decoder cannot read past the read it was given.
            feed(dec, window.Place(line + at, k), k, chunked);
            at += k;
        }
    }
    if (whole.bodies != chunked.bodies || whole.errors != chunked.errors || whole.order != chunked.order) {
        fuzz::fail("frames found depend on how the bytes were cut");
    }
    for (const auto& b : whole.bodies) check_body(b);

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
    fuzz::ExactWindow window;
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
