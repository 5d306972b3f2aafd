// Get_Value of every child kind with arbitrary names, on a device that is data-ready (from a
// restored image built of the input), timed out, or never ready.
//
// Input: unit (0 AC, 1 DC, 2 rectifier), state (0 ready, 1 timed out, 2 never ready), inputs
// (AC: 1 + n % 7 channel records, rectifier: n % 8 modules, DC: absent), the record and channel bytes, then names, each a
// length byte, a channel byte and that many bytes.
//
// The AC answer is compared with the documented meaning of a name: the fixed names, else an
// ECMAScript search for "channel_(\d+)_(.+?)" (std::regex), the input number checked before the
// selecting character. DC answers only "v" and "i", the rectifier child nothing; the channel
// argument never matters; only the four refusal texts may escape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "units.h"

namespace {

constexpr std::size_t kMaxInputs = 8;
constexpr std::int64_t kStaleSeconds = 61;
constexpr int kMaxNames = 64;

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

// What an AC child must answer for a name while its data is fresh.
Answer expected_ac(const KAVEXAC& d, const std::string& name)
{
    const tele_c_kavex_ac r = d.Record();
    if (name == "ia") return value(r.ia);
    if (name == "ib") return value(r.ib);
    if (name == "ic") return value(r.ic);
    if (name == "ia_alert") return value(r.ia_alert);
    if (name == "ib_alert") return value(r.ib_alert);
    if (name == "ic_alert") return value(r.ic_alert);
    static const std::regex pattern("channel_(\\d+)_(.+?)", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_search(name, m, pattern)) return refused("数据未提供");
    const std::vector<tele_c_kavex_ac_channel> ch = d.Channels();
    std::size_t n = 0;
    for (const char c : m[1].str()) {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n >= ch.size()) return refused("通道参数越界");
    }
    if (n >= ch.size()) return refused("通道参数越界");
    const std::string sel = m[2].str();
    if (sel == "a") return value(ch[n].a);
    if (sel == "b") return value(ch[n].b);
    if (sel == "c") return value(ch[n].c);
    if (sel == "f") return value(ch[n].f);
    return refused("数据未提供");
}

Answer expected_dc(const KAVEXDC& d, const std::string& name)
{
    const tele_c_kavex_dc r = d.Record();
    if (name == "v") return value(r.v);
    if (name == "i") return value(r.i);
    return refused("数据未就绪");
}

Answer expected_rc(const KAVEXRC&, const std::string&) { return refused("数据未就绪"); }

template <typename Unit, typename Expect>
void run(fuzz::Input& in, Expect expect)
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

    for (int i = 0; i < kMaxNames && !in.empty(); ++i) {
        const std::size_t len = in.u8();
        const unsigned channel = in.u8();
        const std::string name = in.text(len);
        const Answer got = ask(*dev, channel, name);
        if (!(got == ask(*dev, 0, name))) fuzz::fail("the channel argument changed the answer", name);
        Answer want;
        switch (state) {
        case State::NeverReady: want = refused("数据未就绪"); break;
        case State::TimedOut: want = refused("数据已超时"); break;
        case State::Ready: want = expect(*dev, name); break;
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
    case 0: run<fuzz::AcUnit>(in, expected_ac); break;
    case 1: run<fuzz::DcUnit>(in, expected_dc); break;
    default: run<fuzz::RcUnit>(in, expected_rc); break;
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}
