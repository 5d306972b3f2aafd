// Value lookup by name and the history image.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ac_fixtures.h"

namespace {

using acfix::Bench;
using acfix::Bytes;

// A value, or the text of the refusal.
struct Answer {
    // Tells a real answer from a refusal; the value alone could not, because it stays 0 on a
    // refusal.
    bool ok = false;
    float value = 0.0F;
    std::string error;
};

// Turns the exception into data so that tables can compare both outcomes. Only std::out_of_range
// counts as a refusal; another exception type would escape and fail the test.
Answer Ask(const KAVEXAC& dev, const std::string& name, unsigned channel = 0)
{
    Answer a;
    try {
        a.value = dev.Get_Value(channel, name);
        a.ok = true;
    } catch (const std::out_of_range& e) {
        a.error = e.what();
    }
    return a;
}

// Two inputs (220 221 219.5 50 and 230 231 229.5 60), currents 10 10.5 11, current states 3 1 2,
// after a completed round.
void TwoInputsReady(Bench& b)
{
    // The replies come first and the round last, because names are not answered until a round has
    // completed.
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog2), 47);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.Alarm("02  00000000 00 08 0000000000000000  00000000 00 08 0000000000000000  03 01 02"), 32);
    ASSERT_EQ(b.Switch(acfix::kSwitch), 5);
    b.dev->RoundDone();
}

// A name with either the value it must give or the exact refusal text.
struct NameCase {
    std::string name;
    float value;        // when error is empty
    const char* error;  // nullptr: answers
};

const char* const kNotProvided = "数据未提供";
const char* const kRange = "通道参数越界";

// The names follow a search for "channel_", digits, an underscore and one selector character.
// Whatever comes before or after is ignored, so "channel_0_freq" selects f and gives 50, and
// "channel_0_a_alert" gives the voltage 220. In "channel_1channel_0_c" the first number has no
// underscore behind it, so the second one matches and gives 219.5.
std::vector<NameCase> NameCases()
{
    // Two rows need care when edited. The U+2028 literal is split because the c of "channel" is a
    // hex digit and would be drawn into the escape. The row with the zero byte passes its length,
    // 12, since a plain C string would end at that byte.
    return {
        {"ia", 10.0F, nullptr},
        {"ib", 10.5F, nullptr},
        {"ic", 11.0F, nullptr},
        {"ia_alert", 3.0F, nullptr},
        {"ib_alert", 1.0F, nullptr},
        {"ic_alert", 2.0F, nullptr},
        {"IA", 0, kNotProvided},
        {"ia ", 0, kNotProvided},
        {"", 0, kNotProvided},
        {"channel_0_a", 220.0F, nullptr},
        {"channel_1_c", 229.5F, nullptr},
        {"channel_01_f", 60.0F, nullptr},
        {"channel_0_freq", 50.0F, nullptr},
        {"channel_0_a_alert", 220.0F, nullptr},
        {"xchannel_0_bz", 221.0F, nullptr},
        {"channel_channel_1_b", 231.0F, nullptr},
        {"channel_1channel_0_c", 219.5F, nullptr},
        {"channel_2_a", 0, kRange},
        {"channel_2_x", 0, kRange},  // the number is checked before the selector
        {"channel_99999999999999999999_a", 0, kRange},
        {"channel_1_x", 0, kNotProvided},
        {"channel_1_", 0, kNotProvided},
        {"channel__1_a", 0, kNotProvided},
        {"Channel_1_a", 0, kNotProvided},
        {"channel_1_A", 0, kNotProvided},
        // '.' does not take a line break, so the search goes on to the next "channel_".
        {"channel_0_\nchannel_1_a", 230.0F, nullptr},
        {"channel_0_\rchannel_1_f", 60.0F, nullptr},
        {"channel_0_\n", 0, kNotProvided},
        // Other bytes are characters of their own: U+2028 is E2 80 A8, and E2 selects nothing.
        {"channel_0_\xE2\x80\xA8" "channel_1_a", 0, kNotProvided},
        {std::string("channel_0_\0a", 12), 0, kNotProvided},
    };
}

// Runs the whole table against a device with fresh data, so the refusals seen here depend on the
// name alone.
TEST(AcGetValue, AnswersByName)
{
    Bench b;
    TwoInputsReady(b);
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.name);
        const Answer a = Ask(*b.dev, c.name);
        if (c.error == nullptr) {
            ASSERT_TRUE(a.ok) << a.error;
            EXPECT_FLOAT_EQ(a.value, c.value);
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.error, c.error);
        }
    }
}

// The input is chosen by the number inside the name: channel argument 0 with "channel_1_a" still
// gives input 1's 230.
TEST(AcGetValue, TheChannelArgumentIsNotUsed)
{
    Bench b;
    TwoInputsReady(b);
    EXPECT_FLOAT_EQ(Ask(*b.dev, "ia", 7).value, Ask(*b.dev, "ia", 0).value);
    EXPECT_FLOAT_EQ(Ask(*b.dev, "channel_1_a", 0).value, 230.0F);
}

// The replies have been parsed, but without a round every name gets the not-ready text, malformed
// and out-of-range ones included. Readiness is thus checked before the name is looked at.
TEST(AcGetValue, NothingAnswersBeforeARoundOrARestore)
{
    Bench b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(b.Analog(acfix::kAnalog2), 47);
    testing::internal::GetCapturedStdout();
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(*b.dev, c.name).error, "数据未就绪");
    }
}

// Data 60 seconds old still answers and data 61 seconds old does not. An unknown name gets the
// timeout text too, so the age is checked before the name.
TEST(AcGetValue, TimesOutAt61Seconds)
{
    Bench b;
    TwoInputsReady(b);
    // The age is measured against the clock at the query; retry when a second ticks in between.
    auto ask_at_age = [&](std::int64_t age, const std::string& name) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::int64_t t0 = host::local_seconds_now();
            b.dev->SetLastUpdate(t0 - age);
            const Answer a = Ask(*b.dev, name);
            // The answer counts only if the clock still shows the second that the age was computed
            // from. Otherwise 60 could have become 61 during the query.
            if (host::local_seconds_now() == t0) return a;
        }
        // After five spoiled attempts the result is a refusal with an empty text, which matches
        // none of the expectations below.
        return Answer{};
    };
    EXPECT_TRUE(ask_at_age(60, "ia").ok);
    EXPECT_EQ(ask_at_age(61, "ia").error, "数据已超时");
    EXPECT_EQ(ask_at_age(61, "no such name").error, "数据已超时");
    // A stamp in the future gives a negative age, which counts as fresh.
    EXPECT_TRUE(ask_at_age(-3600, "ia").ok);  // clock set back
}

// std::regex_search overflows the stack on such names; the scan must simply answer them.
TEST(AcGetValue, HugeNamesAreAnsweredWithTheUsualTexts)
{
    Bench b;
    TwoInputsReady(b);
    const std::size_t kMegabyte = 1 << 20;
    // A million leading zeros still give channel 1, a million nines overflow and count as out of
    // range, and a million digits without an underscore behind them are no match at all. In the
    // last row the search has to walk over a million underscores first.
    const struct {
        std::string name;
        Answer expected;
    } cases[] = {
        {"channel_" + std::string(kMegabyte, '0') + "1_c", {true, 229.5F, ""}},
        {"channel_" + std::string(kMegabyte, '9') + "_a", {false, 0, kRange}},
        {"channel_" + std::string(kMegabyte, '1'), {false, 0, kNotProvided}},
        {std::string(kMegabyte, '_') + "channel_0_b", {true, 221.0F, ""}},
    };
    for (const auto& c : cases) {
        const Answer a = Ask(*b.dev, c.name);
        EXPECT_EQ(a.ok, c.expected.ok);
        EXPECT_EQ(a.error, c.expected.error);
        if (a.ok) {
            EXPECT_FLOAT_EQ(a.value, c.expected.value);
        }
    }
    // More than a hundred thousand near matches in a row: each "channel_1" is followed by a c or
    // the end of the name instead of an underscore, so the search has to start again every time
    // and finds nothing.
    std::string repeated;
    for (std::size_t i = 0; repeated.size() < kMegabyte; ++i) repeated += "channel_1";
    EXPECT_EQ(Ask(*b.dev, repeated).error, kNotProvided);
}

// --- History image ---

std::vector<unsigned char> ImageOf(const tele_c_kavex_ac& rec, const std::vector<tele_c_kavex_ac_channel>& ch)
{
    std::vector<unsigned char> out(sizeof rec + sizeof(tele_c_kavex_ac_channel) * ch.size());
    std::memcpy(out.data(), &rec, sizeof rec);
    if (!ch.empty()) std::memcpy(out.data() + sizeof rec, ch.data(), sizeof(tele_c_kavex_ac_channel) * ch.size());
    return out;
}

TEST(AcImage, RoundImageRestoresTheSameValuesOnAFreshDevice)
{
    Bench b;
    TwoInputsReady(b);
    ASSERT_EQ(b.ctrl->published.size(), 1U);
    const std::vector<unsigned char> image = b.ctrl->published[0].image;
    ASSERT_EQ(image.size(), 32U + 30U * 2U);
    EXPECT_EQ(image[16], 2);
    EXPECT_EQ(image, ImageOf(b.dev->Record(), b.dev->Channels()));
    // The host lists as many inputs as the device says it holds.
    EXPECT_EQ(b.dev->ValueInputs(), 2U);

    Bench fresh;
    EXPECT_TRUE(fresh.dev->LoadFromCache(std::string(image.begin(), image.end())));
    EXPECT_TRUE(fresh.dev->IsDataReady());
    EXPECT_EQ(ImageOf(fresh.dev->Record(), fresh.dev->Channels()), image);
    EXPECT_EQ(fresh.dev->ValueInputs(), 2U);
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.name);
        const Answer want = Ask(*b.dev, c.name);
        const Answer got = Ask(*fresh.dev, c.name);
        EXPECT_EQ(got.ok, want.ok);
        EXPECT_EQ(got.error, want.error);
        EXPECT_EQ(got.value, want.value);
    }
    // The image may be older than the site: the first well-formed reply after it sets the count.
    // From then on another count needs two replies in a row.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fresh.Analog(acfix::kAnalog1), 30);
    EXPECT_EQ(fresh.dev->Channels().size(), 1U);
    EXPECT_EQ(fresh.dev->ValueInputs(), 1U);
    EXPECT_EQ(fresh.Analog(acfix::kAnalog2), -1);
    EXPECT_EQ(fresh.dev->ValueInputs(), 1U);
    EXPECT_EQ(fresh.Analog(acfix::kAnalog2), 47);
    EXPECT_EQ(fresh.dev->ValueInputs(), 2U);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh.ctrl->logs, (std::vector<std::string>{"PMBusPowerAC 7 ac inputs 2 -> 1",
                                                            "PMBusPowerAC 7 ac inputs 1 -> 2"}));
}

TEST(AcImage, RefusedImagesChangeNothing)
{
    tele_c_kavex_ac rec{};
    rec.data_id = 99;
    rec.ia = 5.0F;
    rec.channel_count = 2;
    const std::vector<tele_c_kavex_ac_channel> two(2);
    const std::vector<unsigned char> good = ImageOf(rec, two);

    std::vector<unsigned char> count_says_3 = good;
    count_says_3[16] = 3;
    std::vector<unsigned char> count_says_1 = good;
    count_says_1[16] = 1;
    const struct {
        const char* what;
        std::vector<unsigned char> image;
        int len;
    } cases[] = {
        {"empty", {}, 0},
        {"negative length", good, -5},
        {"record only", std::vector<unsigned char>(good.begin(), good.begin() + 32), 32},
        {"one short", good, static_cast<int>(good.size()) - 1},
        {"count above the channels", count_says_3, static_cast<int>(good.size())},
        {"count below the channels", count_says_1, static_cast<int>(good.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        EXPECT_FALSE(b.dev->LoadFromCache(c.image.data(), c.len));
        EXPECT_FALSE(b.dev->IsDataReady());
        EXPECT_EQ(b.dev->Record().data_id, acfix::kDataId);
        EXPECT_EQ(b.dev->Record().channel_count, 0);
        EXPECT_TRUE(b.dev->Channels().empty());
        EXPECT_EQ(b.dev->ValueInputs(), 0U);
        // The unit's true count is still taken by the next analog reply.
        testing::internal::CaptureStdout();
        EXPECT_EQ(b.Analog(acfix::kAnalog1), 30);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.dev->ValueInputs(), 1U);
    }
}

// A refusal must leave earlier restored data as it was, byte for byte. The record's time stamp is
// all zero and "channel_0_f" is still answered, so the age of restored data is not judged by the
// stamp in the image.
TEST(AcImage, RefusedImageKeepsAnEarlierRestore)
{
    Bench b;
    tele_c_kavex_ac rec{};
    rec.channel_count = 1;
    rec.ic = 4.0F;
    std::vector<tele_c_kavex_ac_channel> one(1);
    one[0].f = 49.5F;
    const std::vector<unsigned char> good = ImageOf(rec, one);
    ASSERT_TRUE(b.dev->LoadFromCache(good.data(), static_cast<int>(good.size())));
    std::vector<unsigned char> bad = good;
    bad[16] = 4;
    EXPECT_FALSE(b.dev->LoadFromCache(bad.data(), static_cast<int>(bad.size())));
    EXPECT_EQ(ImageOf(b.dev->Record(), b.dev->Channels()), good);
    EXPECT_FLOAT_EQ(Ask(*b.dev, "channel_0_f").value, 49.5F);
}

// Queries on another thread while the serial loop parses and completes rounds. Each reply set
// keeps a = b = c = f and ia = ib = ic, so a query that mixed two replies would see it.
TEST(AcConcurrency, QueriesRunBesideParsingAndRounds)
{
    Bench b;
    b.ctrl->run_tasks_at_once = true;
    testing::internal::CaptureStdout();
    // The first round is finished before the reader starts. Get_Value throws until then, and an
    // exception that leaves a thread function ends the whole program.
    ASSERT_EQ(b.Analog(acfix::kAnalog1), 30);
    b.dev->RoundDone();
    const char* const replies[] = {
        "01 00005C43 00005C43 00005C43 00005C43 00 00002041 00002041 00002041",
        "01 00006643 00006643 00006643 00006643 00 00003041 00003041 00003041",
    };
    // The two values are fetched by separate calls, and a round may complete between them. Each is
    // therefore checked against its own two possible values, not against the other.
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            const float a = b.dev->Get_Value(0, "channel_0_a");
            const float ia = b.dev->Get_Value(0, "ia");
            EXPECT_TRUE(a == 220.0F || a == 230.0F);
            EXPECT_TRUE(ia == 10.0F || ia == 11.0F);
        }
    });
    for (int i = 0; i < 200; ++i) {
        b.Analog(replies[i % 2]);
        b.dev->RoundDone();
    }
    // The reader uses the bench and must have ended before the bench goes out of scope.
    reader.join();
    testing::internal::GetCapturedStdout();
    // The round before the loop and the 200 inside it; each ran its store task at once.
    EXPECT_EQ(b.ctrl->stored.size(), 201U);
}

}  // namespace
