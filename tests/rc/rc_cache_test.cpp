// Construction, InitV, the value query and the restore of a stored history image.
#include <stdexcept>

#include "host/ttime.h"
#include "tests/rc/rc_fixture.h"

namespace {

using namespace rcfix;

// The record is 146 bytes and a module block 53, so an image with three modules takes 146 + 3 * 53
// = 305 bytes.
constexpr int kRecord = KAVEXRC::kRecordSize;
constexpr int kBlock = KAVEXRC::kBlockSize;

// Turns the outcome of a value query into text the tests can compare. Only std::out_of_range is
// caught, so an exception of another type still fails the test, and a query that returns normally
// gives a marker that matches neither expected message.
std::string what_of(const KAVEXRC& dev)
{
    try {
        dev.Get_Value(0, "x");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(answered)";
}

// An image of `len` bytes whose channel-count byte says `count`; every other byte is its offset,
// so a copy that lands one byte off shows.
Bytes image(int len, int count)
{
    // A negative length gives an empty buffer here; the test still passes the negative number
    // itself to the device.
    Bytes b(static_cast<std::size_t>(std::max(len, 0)));
    // The value is i * 7 + 1 cut to a byte, which repeats only after 256 bytes. Blocks lie 53
    // bytes apart, so the same position in the next block differs by 371 mod 256 = 115 and a
    // swapped block shows too.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    // An image too short to reach the count byte goes without one, which keeps the write inside
    // the buffer.
    if (len > static_cast<int>(offsetof(tele_c_kavex_rc, channel_count))) {
        b[offsetof(tele_c_kavex_rc, channel_count)] = static_cast<unsigned char>(count);
    }
    return b;
}

TEST(RcDevice, FreshDevice)
{
    auto dev = std::make_shared<KAVEXRC>();
    EXPECT_EQ(dev->DeviceType(), "kavex-rc");
    const tele_c_kavex_rc rec = dev->Record();
    EXPECT_EQ(bytes_of(&rec, sizeof rec), Bytes(sizeof rec, 0));
    EXPECT_TRUE(dev->Modules().empty());
    EXPECT_TRUE(dev->SolarModules().empty());
    EXPECT_TRUE(dev->Image().empty());
    EXPECT_FALSE(dev->IsDataReady());
}

TEST(RcDevice, InitVStoresDataIdLeastSignificantFirst)
{
    auto dev = std::make_shared<KAVEXRC>();
    EXPECT_TRUE(dev->InitV(nullptr, 0x01020304, Json::Value()));
    EXPECT_EQ(dev->DataId(), 0x01020304U);
    const tele_c_kavex_rc rec = dev->Record();
    // The id fills the first four bytes of the record; comparing raw bytes pins the stored order,
    // which comparing the number would not.
    EXPECT_EQ(bytes_of(&rec, 4), fixture::hex("04 03 02 01"));
}

TEST_F(RcTest, GetValueNeverAnswers)
{
    EXPECT_EQ(what_of(*dev), "数据未就绪");
    dev->SetDataReady(true);
    const std::int64_t now = host::local_seconds_now();
    // The ages sit on both sides of the limit: 60 seconds still gives the not-ready message, 61
    // gives the timeout. Even a ready device with fresh data throws.
    struct {
        std::int64_t age;
        const char* what;
    } const ages[] = {{0, "数据未就绪"}, {30, "数据未就绪"}, {60, "数据未就绪"}, {61, "数据已超时"}, {3600, "数据已超时"}};
    for (const auto& a : ages) {
        dev->SetLastUpdate(now - a.age);
        EXPECT_EQ(what_of(*dev), a.what) << a.age;
    }
}

struct LoadCase {
    const char* name;
    int len;
    int count;
    bool accepted;
    std::string out;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name << ": " << c.len << " bytes, count " << c.count; }

// Acceptance needs the length after the record to equal count * 53 exactly. With 305 bytes 159 are
// left, which fits a count of 3 but not 2 (106); with 411 bytes 265 are left, five blocks against
// a count of 3. Lengths below 146 are refused before the second line is printed.
const LoadCase kLoads[] = {
    {"negative", -1, 0, false, "rc data_len:-1 vs 146\n"},
    {"one_short_of_record", 145, 0, false, "rc data_len:145 vs 146\n"},
    {"record_only", 146, 0, true, "rc data_len:146 vs 146\nrc channelLen 53 and 0 left:0\n"},
    {"three_modules", 305, 3, true, "rc data_len:305 vs 146\nrc channelLen 53 and 3 left:159\n"},
    {"count_disagrees", 305, 2, false, "rc data_len:305 vs 146\nrc channelLen 53 and 2 left:159\n"},
    // The solar blocks of the unit's own image are not restored.
    {"with_solar_blocks", 411, 3, false, "rc data_len:411 vs 146\nrc channelLen 53 and 3 left:265\n"},
};

struct RcLoad : RcTest, ::testing::WithParamInterface<LoadCase> {};

TEST_P(RcLoad, Image)
{
    const LoadCase& c = GetParam();
    // One known module gives a refused image something to damage: the record and the count of 1
    // must both survive.
    KnowModules(1);
    const tele_c_kavex_rc rec_before = dev->Record();
    const Bytes before = bytes_of(&rec_before, sizeof rec_before);
    const Bytes img = image(c.len, c.count);

    ::testing::internal::CaptureStdout();
    // The case's length is passed rather than the vector's size, so that -1 reaches the length
    // check.
    const bool ok = dev->LoadFromCache(img.data(), c.len);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(ok, c.accepted);

    const tele_c_kavex_rc rec = dev->Record();
    const auto mods = dev->Modules();
    if (c.accepted) {
        EXPECT_EQ(bytes_of(&rec, sizeof rec), Bytes(img.begin(), img.begin() + kRecord));
        ASSERT_EQ(mods.size(), static_cast<std::size_t>(c.count));
        for (int k = 0; k < c.count; ++k) {
            // Block k starts at 146 + 53 * k; for k = 2 that is bytes 252 up to 305.
            EXPECT_EQ(bytes_of(&mods[k], kBlock), Bytes(img.begin() + kRecord + kBlock * k, img.begin() + kRecord + kBlock * (k + 1)));
        }
        EXPECT_TRUE(dev->IsDataReady());
        EXPECT_LE(host::local_seconds_now() - dev->LastUpdate(), 1);
    } else {
        // A refused image changes nothing, the module count included.
        EXPECT_EQ(bytes_of(&rec, sizeof rec), before);
        EXPECT_EQ(mods.size(), 1U);
        // The reply that made the module known does not make the data ready; an accepted image
        // does.
        EXPECT_FALSE(dev->IsDataReady());
    }
}

INSTANTIATE_TEST_SUITE_P(Rc, RcLoad, ::testing::ValuesIn(kLoads), [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(RcTest, StringFormLoadsTheSameBytes)
{
    // The pattern holds a zero at offset 73 (73 * 7 + 1 = 512), so the string is built from
    // iterators, which keep the full length.
    const Bytes img = image(kRecord + kBlock, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(dev->LoadFromCache(std::string(img.begin(), img.end())));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->Modules().size(), 1U);
}

// A refused image leaves the module count open; an accepted one holds until the unit reports another.
TEST_F(RcTest, ImageAndTheModuleCount)
{
    const std::string three = analog_reply(3, rep(analog_module(V10, V2), 3));
    const std::string two = analog_reply(2, rep(analog_module(V10, V2), 2));
    ::testing::internal::CaptureStdout();
    // Three blocks with a count byte of 2: had this fixed a count of 2, the reply with three
    // modules below would be held back with -1 instead of giving 6 + 3 * 33 = 105.
    EXPECT_FALSE(dev->LoadFromCache(image(kRecord + 3 * kBlock, 2).data(), kRecord + 3 * kBlock));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dev->Modules().empty());
    EXPECT_EQ(call(*dev, &KAVEXRC::parse41_41, three), 105);

    auto other = std::make_shared<KAVEXRC>();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(other->LoadFromCache(image(kRecord + 3 * kBlock, 3).data(), kRecord + 3 * kBlock));
    ::testing::internal::GetCapturedStdout();
    // The image may be older than the site: the first well-formed reply after it sets the count,
    // and from then on another count needs two replies in a row.
    EXPECT_EQ(call(*other, &KAVEXRC::parse41_41, two), 72);
    EXPECT_EQ(other->Modules().size(), 2U);
    EXPECT_EQ(call(*other, &KAVEXRC::parse41_41, three), -1);
    EXPECT_EQ(call(*other, &KAVEXRC::parse41_41, three), 105);
}

}  // namespace
