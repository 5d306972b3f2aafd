// Get_Value of every child kind with arbitrary names, on a device that is data-ready (from a
// restored image built of the input), timed out, or never ready.
//
// Input: unit (0 AC, 1 DC, 2 rectifier), state (0 ready, 1 timed out, 2 never ready), inputs
// (AC: 1 + n % 7 channel records, rectifier: n % 8 modules, DC: absent), the record and channel bytes, then names, each a
// length byte, a channel byte and that many bytes.
//
// The AC answer is compared with the documented meaning of a name: the fixed names, else an
// ECMAScript search for "channel_(\d+)_(.+?)" (std::regex, ac_name_oracle.cpp), the input
// number checked before the selecting character. DC answers only "v" and "i", the rectifier child nothing; the channel
// argument never matters (checked on an input's first name); only the four refusal texts
// may escape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "ac_name_oracle.h"
#include "fuzz_support.h"
#include "units.h"

namespace {

constexpr std::size_t kMaxInputs = 8;
constexpr std::int64_t kStaleSeconds = 61;
constexpr int kMaxNames = 16;

enum class State { Ready, TimedOut, NeverReady };

struct Answer {
    bool ok = false;
    std::uint32_t bits = 0;
    std::string refusal;
    bool operator==(const Answer& o) const { return ok == o.ok && (ok ? bits == o.bits : refusal == o.refusal); }
};

std::uint32_t bits_of(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

Answer value(float f) { return {true, bits_of(f), {}}; }
Answer refused(const char* text) { return {false, 0, text}; }

template <typename Device>
Answer ask(const Device& d, unsigned channel, const std::string& name)
{
    Answer a;
    float v = 0;
    a.ok = fuzz::query(d, channel, name, v, a.refusal);
    if (a.ok) a.bits = bits_of(v);
    return a;
}

// What an AC child must answer for a name while its data is fresh. The record and the channels
// are taken once an input: nothing changes them while names are asked.
class ExpectedAc {
public:
    explicit ExpectedAc(const KAVEXAC& d) : r_(d.Record()), ch_(d.Channels()) {}

    Answer operator()(const std::string& name) const
    {
        if (name == "ia") return value(r_.ia);
        if (name == "ib") return value(r_.ib);
        if (name == "ic") return value(r_.ic);
        if (name == "ia_alert") return value(r_.ia_alert);
        if (name == "ib_alert") return value(r_.ib_alert);
        if (name == "ic_alert") return value(r_.ic_alert);
        fuzz::ChannelName m;
        if (!fuzz::search_channel_name(name, m)) return refused("数据未提供");
        std::size_t n = 0;
        for (const char c : m.number) {
            n = n * 10 + static_cast<std::size_t>(c - '0');
            if (n >= ch_.size()) return refused("通道参数越界");
        }
        if (n >= ch_.size()) return refused("通道参数越界");
        if (m.select == "a") return value(ch_[n].a);
        if (m.select == "b") return value(ch_[n].b);
        if (m.select == "c") return value(ch_[n].c);
        if (m.select == "f") return value(ch_[n].f);
        return refused("数据未提供");
    }

private:
    tele_c_kavex_ac r_;
    std::vector<tele_c_kavex_ac_channel> ch_;
};

class ExpectedDc {
public:
    explicit ExpectedDc(const KAVEXDC& d) : r_(d.Record()) {}

    Answer operator()(const std::string& name) const
    {
        if (name == "v") return value(r_.v);
        if (name == "i") return value(r_.i);
        return refused("数据未就绪");
    }

private:
    tele_c_kavex_dc r_;
};

struct ExpectedRc {
    explicit ExpectedRc(const KAVEXRC&) {}
    Answer operator()(const std::string&) const { return refused("数据未就绪"); }
};

template <typename Unit, typename Expect>
void run(fuzz::Input& in)
{
    auto ctrl = std::make_shared<fuzz::NullController>();
    auto dev = fuzz::make_child<typename Unit::Device>(ctrl);
    const auto state = static_cast<State>(in.u8() % 3);
    // An AC image holds at least one input; a rectifier image may hold no module.
    std::size_t inputs = 0;
    if constexpr (std::is_same_v<Unit, fuzz::AcUnit>) inputs = 1 + in.u8() % (kMaxInputs - 1);
    if constexpr (std::is_same_v<Unit, fuzz::RcUnit>) inputs = in.u8() % kMaxInputs;

    std::vector<std::uint8_t> image = in.bytes(Unit::kRecordSize + Unit::kBlockSize * inputs);
    image.resize(Unit::kRecordSize + Unit::kBlockSize * inputs);
    if constexpr (std::is_same_v<Unit, fuzz::AcUnit>) {
        image[offsetof(tele_c_kavex_ac, channel_count)] = static_cast<std::uint8_t>(inputs);
    } else if constexpr (std::is_same_v<Unit, fuzz::RcUnit>) {
        image[offsetof(tele_c_kavex_rc, channel_count)] = static_cast<std::uint8_t>(inputs);
    }
    if (state != State::NeverReady) {
        const fuzz::ExactBuffer buf(image);
        if (!dev->LoadFromCache(buf.data(), buf.size())) fuzz::fail("well-formed image refused");
    }
    if (state == State::TimedOut) dev->SetLastUpdate(dev->LastUpdate() - kStaleSeconds);
    const Expect expect(*dev);

    for (int i = 0; i < kMaxNames && !in.empty(); ++i) {
        const std::size_t len = in.u8();
        const unsigned channel = in.u8();
        const std::string name = in.text(len);
        const Answer got = ask(*dev, channel, name);
        // A refusal is a thrown exception, the dearest thing here under the sanitizers: the
        // channel argument is checked on the first name of an input, not on every one.
        if (i == 0 && !(got == ask(*dev, 0, name))) fuzz::fail("the channel argument changed the answer", name);
        Answer want;
        switch (state) {
        case State::NeverReady: want = refused("数据未就绪"); break;
        case State::TimedOut: want = refused("数据已超时"); break;
        case State::Ready: want = expect(name); break;
        }
        if (!(got == want)) {
            fuzz::fail("Get_Value answered otherwise than documented",
                       name + " -> " + (got.ok ? std::to_string(got.bits) : got.refusal) + ", want " +
                           (want.ok ? std::to_string(want.bits) : want.refusal));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    switch (in.u8() % 3) {
    case 0: run<fuzz::AcUnit, ExpectedAc>(in); break;
    case 1: run<fuzz::DcUnit, ExpectedDc>(in); break;
    default: run<fuzz::RcUnit, ExpectedRc>(in); break;
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}
