// The trace lines and numbered rule texts are written without streams or printf; what they print
// must stay byte for byte what `std::ostream <<` and printf printed, on every kind of value the
// line can bring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include "host/trace_line.h"

namespace {

TEST(TraceLine, NumbersAsTheStreamWritesThem)
{
    // The values sit on both sides of the points where the default format of six significant
    // digits changes: 123456 prints whole, 1234567 becomes 1.23457e+06, and 999999.5 rounds up
    // into 1e+06. At the small end 0.0001 stays fixed and 1e-5 turns into 1e-05.
    const float floats[] = {0.0F,        -0.0F,       220.0F,       219.5F,       50.0F,        49.9707F,
                            220.479F,    0.1F,        1e-5F,        1.5e-4F,      123456.0F,    1234567.0F,
                            999999.5F,   -53.52F,     3.40282e38F,  -3.40282e38F, 1.17549e-38F, 1e-45F,
                            100000.0F,   1e6F,        0.0001F,      0.00001234F,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    for (const float v : floats) {
        std::ostringstream want;
        want << v;
        // Comparing the text rather than the number lets NaN be checked at all, and tells -0 from
        // 0.
        EXPECT_EQ(host::TraceLine().Number(v).View(), want.str()) << "float bits of " << want.str();
    }
    // 123456.5 and 9999995.0 are exact ties at the sixth digit, so they check the rounding as well
    // as the layout; the second must carry all the way to 1e+07.
    const double doubles[] = {0.1, 1.0 / 3, 2.5e-300, 1e300, 123456.5, 9999995.0, -0.000123456789};
    for (const double v : doubles) {
        std::ostringstream want;
        want << v;
        EXPECT_EQ(host::TraceLine().Number(v).View(), want.str());
    }
}

TEST(TraceLine, HexAndDecimalAsPrintfWritesThem)
{
    // Lowercase, no prefix and no leading zeros: 0x0A prints as "a". The largest value needs eight
    // digits, well within the buffer.
    for (const unsigned v : {0U, 9U, 0x0AU, 0xFFU, 0x1234U, 0xFFFFFFFFU}) {
        char want[16];
        std::snprintf(want, sizeof want, "%x", v);
        EXPECT_EQ(host::TraceLine().Hex(v).View(), want);
    }
    for (const std::size_t v : {std::size_t{0}, std::size_t{1}, std::size_t{60}, std::size_t{65535},
                                std::numeric_limits<std::size_t>::max()}) {
        // A 64-bit maximum has 20 digits, so 24 bytes hold it with its terminator.
        char want[24];
        std::snprintf(want, sizeof want, "%zu", v);
        EXPECT_EQ(host::TraceLine().Decimal(v).View(), want);
    }
}

TEST(TraceLine, AnAnalogLineAsTheStreamBuiltIt)
{
    const float a = 219.979F, b = 220.479F, c = 217.111F, f = 50.0243F;
    std::ostringstream want;
    want << "a:" << a << " b:" << b << " c:" << c << " f:" << f << '\n';
    // Plain `auto` makes `line` an object of its own, so it stays valid after the temporary that
    // starts the chain is gone.
    const auto line = host::TraceLine().Text("a:").Number(a).Text(" b:").Number(b).Text(" c:").Number(c).Text(" f:").Number(f).Text("\n");
    EXPECT_EQ(line.View(), want.str());
    std::ostringstream out;
    line.WriteTo(out);
    EXPECT_EQ(out.str(), want.str());
}

TEST(TraceLine, AFullLineIsCutNotOverrun)
{
    host::TraceLine line;
    const std::string long_text(host::TraceLine::kCapacity + 10, 'x');
    // The text alone is ten characters over the capacity. The number and the hex value come after
    // the line is full and must add nothing, so the view is exactly the first kCapacity
    // characters.
    line.Text(long_text).Number(1.5).Hex(0xAB);
    EXPECT_EQ(line.View(), long_text.substr(0, host::TraceLine::kCapacity));
}

}  // namespace
