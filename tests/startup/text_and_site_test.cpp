// Escaping of wire texts for JSON and the terminal, the control option, and the site file checks.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/outputs/event_writer.h"
#include "app/startup/options.h"
#include "app/startup/site_config.h"

namespace {

using powermon::json_quote;
using powermon::terminal_text;

// What a JSON reader gets back from the quoted text.
std::string read_back(const std::string& quoted)
{
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    // The literal becomes the one element of an array, so the reader takes it as a value inside a
    // whole document and `v[0]` is its decoded text.
    const std::string doc = "[" + quoted + "]";
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and so don't compile
    // in a function that returns a string. After a failed parse the failure is recorded and the
    // function still returns.
    EXPECT_TRUE(r->parse(doc.data(), doc.data() + doc.size(), &v, &err)) << quoted << ": " << err;
    // `asString` builds the string with its length, so the zero byte of the "nul" case survives
    // and the comparison covers what follows it.
    return v[0].asString();
}

// One input with both of its expected forms. The `json` text includes the surrounding quotes, the
// `terminal` text has none. `bytes` is a std::string rather than a C string so that a case can
// hold a zero byte in its middle.
struct EscapeCase {
    const char* name;
    std::string bytes;
    std::string json;      // expected literal
    std::string terminal;  // expected terminal text
    bool utf8;             // well-formed: a JSON reader gets the same bytes back
};

TEST(TextEscape, JsonAndTerminalForAnyByte)
{
    const EscapeCase cases[] = {
        {"plain", "KAVEX", "\"KAVEX\"", "KAVEX", true},
        {"printable ascii", "channel_0_a /<>~ ", "\"channel_0_a /<>~ \"", "channel_0_a /<>~ ", true},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c", true},
        {"controls", std::string("\r\n\t\x01\x7f", 5), "\"\\r\\n\\t\\u0001\\u007F\"", "\\x0D\\x0A\\x09\\x01\\x7F",
         true},
        {"chinese kept", "数据已超时", "\"数据已超时\"", "数据已超时", true},
        {"stray byte",
         "A\xff"
         "B",
         "\"A\\u00FFB\"", "A\\xFFB", false},
        {"cut sequence", "\xe6\x95", "\"\\u00E6\\u0095\"", "\\xE6\\x95", false},
        {"overlong slash", "\xc0\xaf", "\"\\u00C0\\u00AF\"", "\\xC0\\xAF", false},
        {"surrogate", "\xed\xa0\x80", "\"\\u00ED\\u00A0\\u0080\"", "\\xED\\xA0\\x80", false},
        {"nul", std::string("a\0b", 3), "\"a\\u0000b\"", "a\\x00b", true},
        {"terminal escape", "\x1b[2J", "\"\\u001B[2J\"", "\\x1B[2J", true},
        {"C1 control", "\xc2\x9b", "\"\xc2\x9b\"", "\\xC2\\x9B", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_quote(c.bytes), c.json);
        EXPECT_EQ(terminal_text(c.bytes), c.terminal);
        // Whatever came in, a JSON reader takes it.
        const std::string back = read_back(json_quote(c.bytes));
        if (c.utf8) {
            EXPECT_EQ(back, c.bytes);
        }
    }
}

TEST(TextEscape, HexAndNumbers)
{
    const unsigned char bytes[] = {0x00, 0x0a, 0xff, 0x7e};
    EXPECT_EQ(powermon::hex_upper(bytes, sizeof bytes), "000AFF7E");
    EXPECT_EQ(powermon::hex_upper(bytes, 0), "");
    EXPECT_EQ(powermon::json_number(220.5F), "220.5");
    // 0.1F widened to a double is about 0.100000001490116, so "0.1" shows that the shortest form
    // is chosen at float precision.
    EXPECT_EQ(powermon::json_number(0.1F), "0.1");
    // JSON has no literal for NaN or an infinity; null keeps the document readable.
    EXPECT_EQ(powermon::json_number(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(powermon::json_number(-std::numeric_limits<float>::infinity()), "null");
    // Every byte through the hex table.
    std::string all;
    // The counter is wider than a byte: an unsigned char would wrap from 255 to 0 and the loop
    // would never end.
    for (unsigned b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        all += powermon::hex_upper(&c, 1);
    }
    EXPECT_EQ(all.substr(0, 6), "000102");
    // Each byte adds two digits, so byte b starts at 2 * b: A5 is 165, found at offset 330.
    EXPECT_EQ(all.substr(2 * 0xA5, 2), "A5");
    // With no count, `substr` runs to the end, so this also shows that nothing follows the last
    // byte's digits.
    EXPECT_EQ(all.substr(2 * 255), "FF");
}

// An event's seconds, written from the count of milliseconds, read as the shortest form of the
// rounded double would: the places, the zeros and the switch to the exponent form alike.
TEST(TextEscape, MillisAsTheShortestNumber)
{
    // The reference form: the count divided as a double, then written by the general number
    // writer. `fast` must give the same text for the same count.
    const auto slow = [](long long ms) { return powermon::json_number(static_cast<double>(ms) / 1000.0); };
    const auto fast = [](long long ms) {
        std::string out;
        powermon::append_json_millis(out, ms);
        return out;
    };
    // Up to the last count written in place (2^43 - 1) and past it, and below zero.
    // clang-format off
    const long long cases[] = {0,         1,           4,            10,           100,          999,
                               1000,      1001,        1230,         12345,        99999,        100000,
                               100001,    1000000,     1200000,      10000000,     100000000,    123456789,
                               86400000,  1000000000,  2592000000,   31536000000,  100000000000, 120000000000,
                               -1,        -1500,       4398046511104, 8796093022207, 8796093022208};
    // clang-format on
    for (const long long ms : cases) EXPECT_EQ(fast(ms), slow(ms)) << ms;
    // Fixed texts as well as the comparison, so that both writers can't drift together. 100000000
    // ms is 100000 s, and "1e+05" is one character shorter than "100000".
    EXPECT_EQ(fast(100000000), "1e+05");
    // The zeros after the point belong to the value: 4 ms must not become 0.4.
    EXPECT_EQ(fast(4), "0.004");
    // 12340 ms is 12.340 s; the last zero is dropped.
    EXPECT_EQ(fast(12340), "12.34");
    // A month of seconds in steps that reach every number of places and of digits.
    for (long long ms = 0; ms < 2592000000; ms = ms * 3 / 2 + 7) EXPECT_EQ(fast(ms), slow(ms)) << ms;
}

// The events' wall-clock stamp: local time, milliseconds and the offset, whatever the zone.
TEST(EventTime, Iso8601WithMillisecondsAndOffset)
{
    struct Case {
        const char* tz;
        long long ms;  // since 1970, UTC
        const char* text;
    };
    // A POSIX TZ offset counts westward, so "IST-5:30" is stamped +05:30 and "EST5" is stamped
    // -05:00. The second and third cases share a second but not a zone, so a time of day kept from
    // the one must not serve the other. At -1 ms the second is rounded down, to 23:59:59 with 999
    // ms, not toward zero. The last case steps back from second 102 to 101.
    const Case cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00.000+00:00"},
        {"UTC0", 1766087101999, "2025-12-18T19:45:01.999+00:00"},
        {"IST-5:30", 1766087101007, "2025-12-19T01:15:01.007+05:30"},
        {"EST5", 0, "1969-12-31T19:00:00.000-05:00"},
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
        // Within one second and across its turn: the time of day is made once a second.
        {"UTC0", 1766087101000, "2025-12-18T19:45:01.000+00:00"},
        {"UTC0", 1766087101540, "2025-12-18T19:45:01.540+00:00"},
        {"UTC0", 1766087102001, "2025-12-18T19:45:02.001+00:00"},
        {"UTC0", 1766087101999, "2025-12-18T19:45:01.999+00:00"},
    };
    const char* before = std::getenv("TZ");
    // Copied before the loop, because the pointer from `getenv` may no longer be valid once
    // `setenv` has changed the variable.
    const std::string saved = before != nullptr ? before : "";
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library read the new TZ now; `localtime_r` isn't required to do that by
        // itself.
        tzset();
        const std::chrono::system_clock::time_point at{std::chrono::milliseconds(c.ms)};
        EXPECT_EQ(powermon::iso8601_millis(at), c.text) << c.tz << " " << c.ms;
    }
    if (before != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // An unset TZ isn't the same as an empty one, so a variable that wasn't there is removed
        // rather than set to "".
        unsetenv("TZ");
    }
    // The zone is state of the whole process; without this, later tests would run in the last
    // case's zone.
    tzset();
}

TEST(ControlOption, CodeAndByte)
{
    // The code is decimal here and the byte after the colon is hex; the next call gives the byte
    // in decimal.
    const auto r = powermon::parse_control("106:0x05");
    EXPECT_EQ(r.code, 106);
    EXPECT_TRUE(r.has_byte);
    EXPECT_EQ(r.byte, 5);
    EXPECT_EQ(powermon::parse_control("110:255").byte, 255);
    // Without a colon there is a code and no byte, which `has_byte` tells apart from a byte of 0.
    EXPECT_FALSE(powermon::parse_control("100").has_byte);
    // A colon must be followed by exactly one byte: nothing, a bare "0x", a second colon, 256 and
    // -1 are all refused, as is a code in exponent form.
    for (const char* bad : {"", "abc", "100:", "100:256", "100:-1", "100:0x", "1e3", "100:5:6"}) {
        EXPECT_THROW(powermon::parse_control(bad), powermon::ConfigError) << bad;
    }
}

// A site file's text that must be refused, and words its error must hold.
struct SiteCase {
    const char* name;
    const char* text;
    const char* message;  // part of the one-line message
};

TEST(SiteFile, RefusedWithTheKeyNamed)
{
    // The messages give the path to the key, such as "acSetting"[0]."data_id", with list positions
    // counted from 0. 4294967296 is 2^32, one past the largest 32-bit id. A panel without a data
    // id counts as 0, so two such panels clash like two that name the same id. Misspelt keys are
    // refused with the nearest known key, not ignored.
    const SiteCase cases[] = {
        {"not json", "{\"data_id\": 1", "is not valid JSON"},
        {"trailing text", "{\"rcSetting\": {}} x", "is not valid JSON"},
        {"duplicate key", "{\"rcSetting\": {}, \"rcSetting\": {}}", "is not valid JSON"},
        {"not an object", "[1, 2]", "top level must be an object"},
        {"negative data id", "{\"data_id\": -5, \"rcSetting\": {}}", "\"data_id\" must be a whole number from 0"},
        {"word data id", "{\"data_id\": \"abc\", \"rcSetting\": {}}", "got \"abc\""},
        {"fraction data id", "{\"data_id\": 1.5, \"rcSetting\": {}}", "\"data_id\" must be a whole number"},
        {"huge data id", "{\"data_id\": 4294967296, \"rcSetting\": {}}", "\"data_id\" must be a whole number"},
        {"child negative id", "{\"acSetting\": [{\"data_id\": -1}], \"rcSetting\": {}}",
         "\"acSetting\"[0].\"data_id\" must be"},
        {"child word id", "{\"dcSetting\": [{}, {\"data_id\": \"x\"}], \"rcSetting\": {}}",
         "\"dcSetting\"[1].\"data_id\""},
        {"list of the wrong type", "{\"acSetting\": {\"data_id\": 1}, \"rcSetting\": {}}",
         "\"acSetting\" must be a list of objects"},
        {"child not an object", "{\"dcSetting\": [3], \"rcSetting\": {}}", "\"dcSetting\"[0] must be an object"},
        {"app setting of the wrong type", "{\"acSetting\": [{\"appSetting\": {\"diff_v\": [1]}}], \"rcSetting\": {}}",
         "\"diff_v\" must be a number"},
        {"no rcSetting", "{\"data_id\": 1}", "\"rcSetting\" is missing"},
        {"rcSetting not an object", "{\"rcSetting\": 5}", "\"rcSetting\" must be an object"},
        {"port not text", "{\"port\": 5, \"rcSetting\": {}}", "\"port\" must be the path"},
        {"odd baud", "{\"baud\": 9601, \"rcSetting\": {}}", "\"baud\" is not a baud rate"},
        {"address too big", "{\"address\": 256, \"rcSetting\": {}}", "\"address\" must be from 0 to 255"},
        {"version word", "{\"version\": \"zz\", \"rcSetting\": {}}", "\"version\" must be a number or a hex string"},
        {"timeout zero", "{\"timeout_ms\": 0, \"rcSetting\": {}}", "\"timeout_ms\" must be from 1"},
        {"two panels under one data id",
         "{\"acSetting\": [{\"data_id\": 7}], \"dcSetting\": [{\"data_id\": 7}], \"rcSetting\": {\"data_id\": 1}}",
         "\"dcSetting\"[0].\"data_id\" is 7, as is that of \"acSetting\"[0]"},
        {"a panel under the rectifiers' data id",
         "{\"dcSetting\": [{\"data_id\": 1}], \"rcSetting\": {\"data_id\": 1}}",
         "\"rcSetting\".\"data_id\" is 1, as is that of \"dcSetting\"[0]"},
        {"two panels without a data id", "{\"acSetting\": [{}, {}], \"rcSetting\": {\"data_id\": 1}}",
         "\"acSetting\"[1].\"data_id\" is 0"},
        {"unknown top-level key", "{\"timeout\": 5, \"rcSetting\": {}}",
         "\"timeout\" is not a key of the site file (the nearest is \"timeout_ms\")"},
        {"unknown panel key", "{\"acSetting\": [{\"dataid\": 3}], \"rcSetting\": {}}",
         "\"acSetting\"[0].\"dataid\" is not a key of a panel (the nearest is \"data_id\")"},
        {"unknown app setting", "{\"dcSetting\": [{\"appSetting\": {\"diff_u\": 1}}], \"rcSetting\": {}}",
         "(the nearest is \"diff_v\")"},
        {"threshold that is not a number",
         "{\"acSetting\": [{\"appSetting\": {\"diff_v\": \"x\"}}], \"rcSetting\": {}}",
         "\"diff_v\" must be a number, got \"x\""},
        {"threshold in hex", "{\"acSetting\": [{\"appSetting\": {\"diff_i\": \"0x5\"}}], \"rcSetting\": {}}",
         "\"diff_i\" must be a number"},
        {"unknown tls key", "{\"mqtt\": {\"host\": \"b\", \"tls\": {\"ca\": \"x\"}}, \"rcSetting\": {}}",
         "\"mqtt\".\"tls\".\"ca\" is not a key of \"tls\" (the nearest is"},
        {"http not an object", "{\"http\": 8080, \"rcSetting\": {}}", "\"http\" must be an object"},
        {"http without a port", "{\"http\": {\"address\": \"127.0.0.1\"}, \"rcSetting\": {}}",
         "\"http\" needs \"port\""},
        {"http port too big", "{\"http\": {\"port\": 65536}, \"rcSetting\": {}}", "\"http\".\"port\" must be from 0"},
        {"http unknown key", "{\"http\": {\"port\": 1, \"tokenfile\": \"x\"}, \"rcSetting\": {}}",
         "\"http\".\"tokenfile\" is not a key of \"http\" (the nearest is \"token_file\")"},
        {"http hosts not a list", "{\"http\": {\"port\": 1, \"hosts\": \"a\"}, \"rcSetting\": {}}",
         "\"http\".\"hosts\" must be a list of host names"},
        {"http switch not a bool", "{\"http\": {\"port\": 1, \"legacy_metrics\": 1}, \"rcSetting\": {}}",
         "\"legacy_metrics\" must be true or false"},
        {"discovery of another kind", "{\"mqtt\": {\"host\": \"h\", \"discovery\": \"openhab\"}, \"rcSetting\": {}}",
         "\"mqtt\".\"discovery\" must be \"homeassistant\""},
        {"discovery prefix with a wildcard",
         "{\"mqtt\": {\"host\": \"h\", \"discovery\": \"homeassistant\", \"discovery_prefix\": \"ha/#\"}, "
         "\"rcSetting\": {}}",
         "\"discovery_prefix\" holds a wildcard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            powermon::parse_site_text(c.text, "s.json");
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would return from
            // the test.
            ADD_FAILURE() << "accepted";
        } catch (const powermon::ConfigError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
            // `rfind` from position 0 can only match at the start, so this checks that the message
            // begins with the file's name.
            EXPECT_EQ(m.rfind("site file s.json", 0), 0U) << m;
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            EXPECT_EQ(e.code(), powermon::ExitCode::Usage);
        }
    }
}

TEST(SiteFile, DefaultsAndForms)
{
    // An empty "rcSetting" is enough for a file to be accepted; what is checked below are the
    // defaults.
    const auto d = powermon::parse_site_text("{\"rcSetting\": {}}", "s");
    EXPECT_EQ(d.data_id, 0U);
    EXPECT_EQ(d.baud, 9600);
    EXPECT_EQ(d.address, 1);
    EXPECT_EQ(d.version, 0x21);
    EXPECT_EQ(d.timeout_ms, 2000);
    EXPECT_TRUE(d.port.empty());

    // The site and "rcSetting" may share data id 7, though a panel may not share one with
    // "rcSetting". A threshold given as decimal text, "5", is accepted here, while "0x5" is
    // refused above.
    const auto s = powermon::parse_site_text(
        "{\"data_id\": 7, \"port\": \"/dev/ttyS1\", \"baud\": 19200, \"address\": 2, \"version\": \"20\", "
        "\"timeout_ms\": 500, \"acSetting\": [{\"data_id\": 8, \"appSetting\": {\"diff_v\": \"5\"}}], "
        "\"rcSetting\": {\"data_id\": 7}}",
        "s");
    EXPECT_EQ(s.data_id, 7U);
    EXPECT_EQ(s.port, "/dev/ttyS1");
    EXPECT_EQ(s.baud, 19200);
    EXPECT_EQ(s.address, 2);
    // A version given as text is read as hex, so "20" is 0x20, which is 32; given as a number it
    // is taken as it stands, as the line with 32 shows.
    EXPECT_EQ(s.version, 0x20);
    EXPECT_EQ(s.timeout_ms, 500);
    EXPECT_EQ(powermon::parse_site_text("{\"version\": 32, \"rcSetting\": {}}", "s").version, 32);
    EXPECT_FALSE(d.http);

    const auto h = powermon::parse_site_text(
        "{\"http\": {\"address\": \"::1\", \"port\": 9100, \"token_file\": \"/etc/t\", \"legacy_metrics\": true}, "
        "\"mqtt\": {\"host\": \"h\", \"discovery\": \"homeassistant\"}, \"rcSetting\": {}}",
        "s");
    // ASSERT, because the lines after it dereference `http` and must not run without it.
    ASSERT_TRUE(h.http);
    EXPECT_EQ(h.http->address, "::1");
    EXPECT_EQ(h.http->port, 9100);
    EXPECT_EQ(h.http->token_file, "/etc/t");
    EXPECT_TRUE(h.http->legacy_metrics);
    ASSERT_TRUE(h.mqtt);
    EXPECT_TRUE(h.mqtt->discovery);
    // The file names no prefix, so this is the default.
    EXPECT_EQ(h.mqtt->discovery_prefix, "homeassistant");
    // Port 0 is the lowest accepted, and without an address the loopback one is used.
    const auto p = powermon::parse_site_text("{\"http\": {\"port\": 0}, \"rcSetting\": {}}", "s");
    EXPECT_EQ(p.http->address, "127.0.0.1");
    EXPECT_FALSE(p.http->legacy_metrics);
}

TEST(SiteFile, MissingFileNamed)
{
    try {
        // The path doesn't exist, so the error must come from reading the file, before any JSON is
        // parsed.
        powermon::load_site_file("/nonexistent/site.json");
        FAIL() << "accepted";
    } catch (const powermon::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read site file /nonexistent/site.json"), std::string::npos);
    }
}

}  // namespace
