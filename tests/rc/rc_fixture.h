// Shared pieces of the rectifier and solar tests: a device wired to a recording controller, the
// byte fixtures of the replies, and a call helper that hands a parser a buffer of exactly the
// reply's length, so that a read past it shows under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rc/KAVEXRC.h"
#include "support/bytes.h"
#include "support/recording_controller.h"

namespace rcfix {

using Bytes = std::vector<unsigned char>;

// Analog values as the unit sends them, least significant byte first.
const std::string V0 = "00 00 00 00 ";
const std::string V1 = "00 00 80 3F ";    // 1.0
const std::string V2 = "00 00 00 40 ";    // 2.0
const std::string V10 = "00 00 20 41 ";   // 10.0
const std::string V50 = "00 00 48 42 ";   // 50.0
const std::string V53 = "00 00 56 42 ";   // 53.5
const std::string BLANK20 = "20 20 20 20 ";
const std::string BLANKFF = "FF FF FF FF ";

inline std::string rep(const std::string& hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += hex;
    return s;
}

// One module of a 0x41/0x41 or 0x43/0x41 reply with p = 7 values all equal to `value`.
inline std::string analog_module(const std::string& first, const std::string& value)
{
    return first + "07 " + rep(value, 7);
}
// Analog reply: flag, group value, count, modules.
inline std::string analog_reply(int m, const std::string& modules, const std::string& group = V53)
{
    char count[4];
    std::snprintf(count, sizeof count, "%02X ", m);
    return "00 " + group + count + modules;
}
// One module of a state reply: three states, p = 6, six bytes.
inline std::string state_module(const std::string& states, const std::string& six = "01 02 03 04 05 06 ")
{
    return states + "06 " + six;
}
// One module of an alarm reply: fault byte, p = 8, eight bytes.
inline std::string alarm_module(const std::string& fault, const std::string& eight = "00 00 00 00 00 00 00 00 ")
{
    return fault + "08 " + eight;
}
inline std::string counted_reply(int m, const std::string& modules)
{
    char count[4];
    std::snprintf(count, sizeof count, "%02X ", m);
    return std::string("00 ") + count + modules;
}

// A buffer of exactly n bytes on the heap: nothing after it is addressable.
inline std::unique_ptr<unsigned char[]> exact(const Bytes& b, std::size_t n)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[n]);
    if (n > 0) std::memcpy(p.get(), b.data(), n);
    return p;
}

using Parser = int (KAVEXRC::*)(const unsigned char*, int);

inline int call(KAVEXRC& dev, Parser parse, const Bytes& b)
{
    auto buf = exact(b, b.size());
    return (dev.*parse)(buf.get(), static_cast<int>(b.size()));
}
inline int call(KAVEXRC& dev, Parser parse, const std::string& hex) { return call(dev, parse, fixture::hex(hex)); }

// Takes a packed float field by value (a reference to it could be misaligned).
inline float f(float v) { return v; }
inline Bytes bytes_of(const void* p, std::size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

constexpr unsigned int kDataId = 7;

struct RcTest : ::testing::Test {
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<KAVEXRC> dev = std::make_shared<KAVEXRC>();

    void SetUp() override
    {
        dev->InitV(nullptr, kDataId, Json::Value());
        dev->SetController(ctrl);
    }

    // n rectifier modules known (current 10.0, values 1.0).
    void KnowModules(int n)
    {
        if (n == 0) return;
        std::string mods;
        for (int i = 0; i < n; ++i) mods += analog_module(V10, V1);
        ASSERT_EQ(call(*dev, &KAVEXRC::parse41_41, analog_reply(n, mods)), 6 + 33 * n);
    }
    // n solar modules known (current 2.0, values 1.0).
    void KnowSolar(int n)
    {
        if (n == 0) return;
        std::string mods;
        for (int i = 0; i < n; ++i) mods += analog_module(V2, V1);
        ASSERT_EQ(call(*dev, &KAVEXRC::parse43_41, analog_reply(n, mods)), 6 + 33 * n);
    }
};

}  // namespace rcfix
