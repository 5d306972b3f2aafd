// The input-name scan against std::regex_search of the same ECMAScript expression.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ac/channel_name.h"

namespace {

// The hand-written search agrees with std::regex_search of the same expression.
TEST(AcChannelName, AgreesWithTheEcmaScriptSearch)
{
    // The explicit lengths 11 and 12 keep the embedded zero bytes, which a plain literal would end
    // at.
    std::vector<std::string> names = {
        "channel_0_a", "channel_12_b", "channel_007_f", "xx channel_3_cab", "channel_", "channel_1", "channel_1_",
        "channel__", "channel__1_a", "channel_1__", "channel_1_\n", "channel_1_\r", "channel_1_\na",
        "channel_1_\nchannel_2_b", "channel_1_\rchannel_2_b", "channel_1_\xE2\x80\xA8", "channel_1_\xE2\x80\xA9x",
        "channel_1_\x85", "channel_channel_4_c", "channel_1channel_2_a", "cchannel_5_a", "channel_-1_a",
        "channel_1_ ", "channel_ 1_a", "channel_1 _a", "CHANNEL_1_a", "channel_1_a channel_2_b", "ia",
        "", "channel_\t1_a", "_channel_1_a_", "channel_٣_a", "channel_1_\xFF",
        std::string("channel_1_\0", 11), std::string("\0channel_2_c", 12),
        "channel_" + std::string(200, '9') + "_a", "channel_" + std::string(200, '1'),
    };
    // The lazy group stops after one character, so "xx channel_3_cab" gives 3 and c. The dot does
    // not match a line feed, so in "channel_1_\nchannel_2_b" the search moves on to 2 and b.
    const std::regex re("channel_(\\d+)_(.+?)");
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        std::smatch m;
        const bool expected = std::regex_search(name, m, re);
        const ac::ChannelName got = ac::find_channel_name(name);
        ASSERT_EQ(got.found, expected);
        if (!expected) continue;
        // Compared as text, so the zeros of 007 count and 200 nines need not fit an integer.
        EXPECT_EQ(std::string(got.digits), m[1].str());
        // Guards the [0] below and confirms that the expression captures a single byte.
        ASSERT_EQ(m[2].length(), 1);
        EXPECT_EQ(got.selector, m[2].str()[0]);
    }
}

}  // namespace
