// No parser reads outside what it was given: data shorter than a reply's fixed head is refused
// before anything is read, every cut of a well-formed reply stays inside the cut, and so does
// arbitrary data with arbitrary counts. Each call gets a heap buffer of exactly its length, so
// a stray read shows under AddressSanitizer.
#include <climits>
#include <random>

#include "tests/rc/rc_fixture.h"

namespace {

using namespace rcfix;

struct ParserInfo {
    const char* name;
    Parser parse;
    int head;
    std::string well_formed;  // for a device with 2 rectifier and 2 solar modules
};

void PrintTo(const ParserInfo& p, std::ostream* os) { *os << "parse" << p.name; }

const std::vector<ParserInfo>& parsers()
{
    static const std::vector<ParserInfo> table = {
        {"41_41", &KAVEXRC::parse41_41, KAVEXRC::kHead41_41, analog_reply(2, rep(analog_module(V10, V2), 2))},
        {"41_43", &KAVEXRC::parse41_43, KAVEXRC::kHead41_43, counted_reply(2, rep(state_module("01 02 03 "), 2))},
        {"41_44", &KAVEXRC::parse41_44, KAVEXRC::kHead41_44, counted_reply(2, rep(alarm_module("01 "), 2))},
        {"40_46", &KAVEXRC::parse40_46, KAVEXRC::kHead40_46, rep(V1, 5) + "00"},
        {"42_46", &KAVEXRC::parse42_46, KAVEXRC::kHead42_46, V50 + V1 + "18 " + rep("22 ", 96)},
        {"43_41", &KAVEXRC::parse43_41, KAVEXRC::kHead43_41, analog_reply(2, rep(analog_module(V10, V2), 2))},
        {"43_43", &KAVEXRC::parse43_43, KAVEXRC::kHead43_43, counted_reply(2, rep(state_module("01 02 03 "), 2))},
        {"43_44", &KAVEXRC::parse43_44, KAVEXRC::kHead43_44, counted_reply(2, rep(alarm_module("01 "), 2))},
    };
    return table;
}

struct RcBounds : RcTest, ::testing::WithParamInterface<ParserInfo> {
    void SetUp() override
    {
        RcTest::SetUp();
        KnowModules(2);
        KnowSolar(2);
        ctrl->logs.clear();
    }
    Bytes RecordBytes() const
    {
        const tele_c_kavex_rc rec = dev->Record();
        return bytes_of(&rec, sizeof rec);
    }
};

TEST_P(RcBounds, ShortHeadRefusedBeforeReading)
{
    const ParserInfo& p = GetParam();
    const Bytes full = fixture::hex(p.well_formed);
    const Bytes before = RecordBytes();
    const bool solar = p.name[1] == '3';
    const std::string unit = solar ? "KAVEXRC" : "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>";
    for (int size : {INT_MIN, -1, 0, p.head - 1}) {
        SCOPED_TRACE(size);
        ctrl->logs.clear();
        auto buf = exact(full, static_cast<std::size_t>(std::max(size, 0)));
        EXPECT_EQ((dev.get()->*p.parse)(buf.get(), size), -1);
        ASSERT_EQ(ctrl->logs.size(), 1U);
        EXPECT_EQ(ctrl->logs[0], unit + ":ProcotolError 7 read " + p.name + " data of " + std::to_string(size) +
                                     " bytes is shorter than its head of " + std::to_string(p.head));
        EXPECT_EQ(RecordBytes(), before);
    }
}

TEST_P(RcBounds, EveryCutStaysInside)
{
    const ParserInfo& p = GetParam();
    const Bytes full = fixture::hex(p.well_formed);
    EXPECT_EQ(call(*dev, p.parse, full), static_cast<int>(full.size()));
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        auto buf = exact(full, n);
        const int r = (dev.get()->*p.parse)(buf.get(), static_cast<int>(n));
        if (static_cast<int>(n) < p.head) {
            EXPECT_EQ(r, -1);
        } else if (p.parse != &KAVEXRC::parse42_46) {
            // 0x42/0x46 takes a cut of its user-defined values as far as they go.
            EXPECT_EQ(r, -1);
        } else {
            EXPECT_EQ(r, static_cast<int>(n));
        }
    }
}

// Arbitrary bytes, counts included, on a device whose module counts are fixed. Results past the
// data are those the master checks for: counted, never read.
TEST_P(RcBounds, ArbitraryDataStaysInside)
{
    const ParserInfo& p = GetParam();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(0, 120);
    std::uniform_int_distribution<int> byte(0, 255);
    const bool may_count_past = p.parse == &KAVEXRC::parse40_46 || p.parse == &KAVEXRC::parse42_46 ||
                                p.parse == &KAVEXRC::parse43_41;
    for (int round = 0; round < 3000; ++round) {
        Bytes data(static_cast<std::size_t>(len(rng)));
        for (auto& b : data) b = static_cast<unsigned char>(byte(rng));
        // Now and then the module count the device knows, so the module walk runs.
        if (data.size() > 5 && round % 2 == 0) data[p.name[4] == '1' ? 5 : 1] = 2;
        const int r = call(*dev, p.parse, data);
        EXPECT_GE(r, -1);
        if (!may_count_past) {
            EXPECT_LE(r, static_cast<int>(data.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rc, RcBounds, ::testing::ValuesIn(parsers()), [](const auto& tp) {
    std::string n = std::string("parse") + tp.param.name;
    n.erase(n.find('_'), 1);
    return n;
});

}  // namespace
