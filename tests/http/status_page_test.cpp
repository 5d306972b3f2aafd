// The pieces behind the status page, without a line: the rectifier image decoded into named
// values, the samples kept in the store and read back as a trend, the JSON and metrics texts with
// hostile bytes from the unit, and the page's address option.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/common/errors.h"
#include "app/http/http_render.h"
#include "app/http/http_server.h"
#include "app/http/metrics_render.h"
#include "app/site/child_values.h"
#include "app/store/history_store.h"
#include "temp_db.h"

namespace {

using namespace powermon;

// Writes the four bytes lowest first whatever the host's byte order, so the images come out the
// same on any machine. There is no bounds check: at + 3 must lie inside b.
void put_float(std::vector<unsigned char>& b, std::size_t at, float v)
{
    // Copying the bytes gives the float's bit pattern without reading it through a pointer of
    // another type, which the language leaves undefined.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(bits >> (8 * i));
}

// A rectifier image: the 146-byte record, then `rect` rectifier and `solar` solar blocks of 53
// bytes. Module k carries the current 10 + k, fault k % 2, states k, k+1, k+2 and values 100k+j.
std::vector<unsigned char> rc_image(unsigned rect, unsigned solar, unsigned char count_byte)
{
    // All bytes start at zero, so a field no line below sets reads as 0. Three rectifiers and two
    // solar modules give 146 + 53 * 5 = 411 bytes.
    std::vector<unsigned char> b(146 + 53 * (rect + solar), 0);
    put_float(b, 129, 53.5F);  // rectifier group value
    // Taken from its own argument rather than from rect, so that a test can make the record claim
    // more rectifiers than there are blocks.
    b[133] = count_byte;
    put_float(b, 141, 54.25F);  // solar group value
    b[145] = static_cast<unsigned char>(solar);
    for (unsigned k = 0; k < rect + solar; ++k) {
        // Rectifiers and solar modules share one run of k. With three rectifiers, the first solar
        // module is k = 3 and starts at 146 + 159 = 305.
        const std::size_t m = 146 + 53 * k;
        put_float(b, m, 10.0F + static_cast<float>(k));
        b[m + 4] = 7;
        // Seven floats fill m + 5 to m + 32 and end just before the states at m + 33. The decoded
        // names count from 1, so j = 6 of module 1, which is 106, comes back as rect_1_value_7.
        for (unsigned j = 0; j < 7; ++j) put_float(b, m + 5 + 4 * j, static_cast<float>(100 * k + j));
        b[m + 33] = static_cast<unsigned char>(k);
        b[m + 34] = static_cast<unsigned char>(k + 1);
        b[m + 35] = static_cast<unsigned char>(k + 2);
        b[m + 43] = static_cast<unsigned char>(k % 2);
    }
    return b;
}

// Gives the first value of that name, or null if there is none. The pointer leads into c.values,
// so it holds only while c lives and its vector is left alone.
const NamedValue* value_of(const ChildValues& c, const std::string& name)
{
    for (const auto& v : c.values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

TEST(RcImage, NamesEveryModuleWithUnits)
{
    const auto image = rc_image(3, 2, 3);
    const auto v = decode_rc_image(1000, "kavex-rc", image.data(), image.size());
    ASSERT_TRUE(v);
    // Two group voltages, then twelve values for each of the five modules: a current, a fault,
    // three states and seven numbers.
    EXPECT_EQ(v->values.size(), 2U + 5U * 12U);
    struct Case {
        const char* name;
        float value;
        const char* unit;
    };
    // Solar names start again from 0 although the blocks run on: solar_0 is k = 3 with current 13,
    // and solar_1 is k = 4 with fault 4 % 2 = 0 and first value 400. State 3 of rect_2 is k + 2 =
    // 4.
    for (const Case& c : {Case{"voltage", 53.5F, "V"}, Case{"solar_voltage", 54.25F, "V"},
                          Case{"rect_0_current", 10, "A"}, Case{"rect_2_current", 12, "A"}, Case{"rect_1_fault", 1, ""},
                          Case{"rect_2_state_3", 4, ""}, Case{"rect_1_value_7", 106, ""},
                          Case{"solar_0_current", 13, "A"}, Case{"solar_1_fault", 0, ""},
                          Case{"solar_1_value_1", 400, ""}}) {
        SCOPED_TRACE(c.name);
        const NamedValue* nv = value_of(*v, c.name);
        // Must stop the test here, since the checks below read through the pointer.
        ASSERT_NE(nv, nullptr);
        EXPECT_TRUE(nv->ok);
        // Exact comparison works because these numbers have exact float forms and the decoder is
        // expected to hand over the stored bits unchanged.
        EXPECT_EQ(nv->value, c.value);
        EXPECT_STREQ(nv->unit, c.unit);
    }
    // The first index past each kind: a wrong split between rectifiers and solar modules would
    // make one of these two names appear.
    EXPECT_EQ(value_of(*v, "rect_3_current"), nullptr);
    EXPECT_EQ(value_of(*v, "solar_2_current"), nullptr);
}

TEST(RcImage, LengthsThatAreNotWholeBlocksGiveNoValues)
{
    const auto good = rc_image(3, 2, 3);
    // Nothing at all, one byte short of the record, one byte past it, and 410 bytes, one short of
    // five whole blocks. Each length stays within the 411 bytes of the buffer, so a decoder that
    // got it wrong would still read valid memory and fail on the result.
    for (const std::size_t len : {std::size_t{0}, std::size_t{145}, std::size_t{147}, good.size() - 1}) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(decode_rc_image(1000, "kavex-rc", good.data(), len));
    }
    // The length is a good one here, so the null pointer alone has to be the ground for refusing.
    EXPECT_FALSE(decode_rc_image(1000, "kavex-rc", nullptr, 146));
    // The record alone: no modules, only the group values.
    const auto bare = rc_image(0, 0, 0);
    const auto v = decode_rc_image(1000, "kavex-rc", bare.data(), bare.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->values.size(), 2U);
}

// Decoded into the values of the image before: the same as a decoding afresh, whatever changed
// between the two (the numbers, the split between rectifiers and solar modules, the blocks),
// and an image that yields no values leaves them as they were.
TEST(RcImage, DecodedIntoTheValuesBeforeAsIfAfresh)
{
    // Flattens the device, type, names, numbers and units into one string, in the order they are
    // held, so one comparison covers content and order alike. It leaves out ok and refusal, and
    // numbers show six decimals only.
    const auto names_and_values = [](const ChildValues& c) {
        std::string out = std::to_string(c.data_id) + " " + c.type;
        for (const auto& v : c.values) out += " " + v.name + "=" + std::to_string(v.value) + v.unit;
        return out;
    };
    auto moved = rc_image(3, 2, 3);
    // Adds one to each byte after the record, so the module numbers change while the counts in the
    // record, and with them the names, stay the same.
    for (std::size_t at = 146; at < moved.size(); ++at) moved[at] = static_cast<unsigned char>(moved[at] + 1);
    const struct {
        const char* what;
        std::vector<unsigned char> image;
        unsigned data_id;
    } cases[] = {
        {"the first", rc_image(3, 2, 3), 1000},
        {"new numbers", moved, 1000},
        {"one rectifier fewer, one solar module more", rc_image(2, 3, 2), 1000},
        {"more blocks", rc_image(4, 3, 4), 1000},
        {"another device", rc_image(4, 3, 4), 1001},
    };
    // Shared by all the cases and never cleared, so each case decodes over what the one before it
    // left. The order of the table is therefore part of the test. Its third case has five blocks
    // like the second, so the length is no sign of the change: block 2 must turn from rect_2 into
    // solar_0.
    ChildValues into;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(powermon::decode_rc_image_into(into, c.data_id, "kavex-rc", c.image.data(), c.image.size()));
        // The reference result starts from nothing, so a name, number or device number left over
        // in the reused object shows up as a difference.
        const auto fresh = decode_rc_image(c.data_id, "kavex-rc", c.image.data(), c.image.size());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(names_and_values(into), names_and_values(*fresh));
    }
    const std::string before = names_and_values(into);
    // One byte short of five whole blocks, while the object still holds the seven blocks of the
    // last case. The refusal has to come before anything is overwritten.
    EXPECT_FALSE(powermon::decode_rc_image_into(into, 1001, "kavex-rc", moved.data(), moved.size() - 1));
    EXPECT_EQ(names_and_values(into), before);
}

TEST(RcImage, ACountByteAboveTheBlocksReadsOnlyTheBlocksThere)
{
    // The count byte says 9; the image holds two blocks, both read as rectifiers.
    const auto image = rc_image(2, 0, 9);
    // The image is 146 + 106 = 252 bytes long. A decoder that believed the count would look for
    // block 2 at offset 252, just past the end.
    const auto v = decode_rc_image(1000, "kavex-rc", image.data(), image.size());
    ASSERT_TRUE(v);
    EXPECT_NE(value_of(*v, "rect_1_current"), nullptr);
    EXPECT_EQ(value_of(*v, "rect_2_current"), nullptr);
    EXPECT_EQ(value_of(*v, "solar_0_current"), nullptr);
}

TEST(ValueUnits, ByKindAndName)
{
    struct Case {
        ChildKind kind;
        const char* name;
        const char* unit;
    };
    // The unit hangs on the whole name and not on its beginning: ia is a current while ia_alert is
    // a bare state. For channels the last letter decides, and the number before it may have two
    // digits, as in channel_12_c.
    for (const Case& c : {Case{ChildKind::Ac, "ia", "A"}, Case{ChildKind::Ac, "ia_alert", ""},
                          Case{ChildKind::Ac, "channel_0_a", "V"}, Case{ChildKind::Ac, "channel_12_c", "V"},
                          Case{ChildKind::Ac, "channel_2_f", "Hz"}, Case{ChildKind::Dc, "v", "V"},
                          Case{ChildKind::Dc, "i", "A"}, Case{ChildKind::Rc, "rect_0_current", "A"},
                          Case{ChildKind::Rc, "rect_0_fault", ""}, Case{ChildKind::Rc, "solar_voltage", "V"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(unit_of(c.kind, c.name), c.unit);
    }
}

// A value as a child answers it, or (refusal given) its refusal.
NamedValue named(const char* name, float value, const char* unit, const char* refusal = nullptr)
{
    // A refusal is what makes the value not ok. The number is stored in both cases, so a reader
    // must look at ok before using it.
    NamedValue v;
    v.name = name;
    v.ok = refusal == nullptr;
    v.value = value;
    v.unit = unit;
    if (refusal != nullptr) v.refusal = refusal;
    return v;
}

// Writes through HistoryStore but looks at the rows through a connection of its own, so what is
// checked is the content of the database file rather than the store's account of it.
class Samples : public TempDb {
protected:
    // One reading of device 1002 with the single value v. With ok false it carries a refusal
    // saying that the data has timed out.
    static ChildValues dc(float v, bool ok = true)
    {
        ChildValues c;
        c.data_id = 1002;
        c.type = "kavex-dc";
        c.values.push_back(named("v", v, "V", ok ? nullptr : "数据已超时"));
        return c;
    }
    // What `sqlite3` would print for the one query a trend takes.
    std::vector<std::pair<long, double>> Query(const char* sql)
    {
        // Opened read-only, so a check can neither create a missing file nor change the rows it
        // looks at. The statement must give two columns, a whole number first. A failed open or
        // prepare is reported and then yields no rows, since the calls below accept a null
        // statement.
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::vector<std::pair<long, double>> out;
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
        // The statement has to go first: sqlite3_close refuses to close a connection that still
        // has one open.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
};

TEST_F(Samples, KeptOnChangeAndOnceAMinuteAndReadAsOneQuery)
{
    {
        // The store lives in this block alone, so the second store further down has to learn the
        // last row from the file, as after a restart.
        HistoryStore store(path_);
        // The fraction is dropped: the row is expected at 1000.
        store.SaveSamples(1000.4, {dc(53.5F)});
        store.SaveSamples(1002, {dc(53.5F)});   // unchanged: no row
        store.SaveSamples(1004, {dc(53.25F)});  // changed
        store.SaveSamples(1006, {dc(0, false)});  // refused: no row
        // Readings no power system gives (a hostile unit's) are not kept either.
        store.SaveSamples(1008, {dc(3e38F)});
        store.SaveSamples(1010, {dc(std::numeric_limits<float>::quiet_NaN())});
        // Measured from the last row kept, at 1004, and not from the last call. Exactly 60 seconds
        // is enough, and the refused and rejected readings between do not count.
        store.SaveSamples(1064, {dc(53.25F)});  // unchanged but the last row is a minute old
    }
    const auto rows = Query("SELECT t, value FROM sample_values WHERE data_id = 1002 AND name = 'v' ORDER BY t");
    const std::vector<std::pair<long, double>> want{{1000, 53.5}, {1004, 53.25}, {1064, 53.25}};
    EXPECT_EQ(rows, want);

    // A restart carries on from the last row: an unchanged value is not written again.
    {
        HistoryStore store(path_);
        // Two seconds after the row at 1064 and with the same value. A store that began with no
        // memory of that row would write a fourth one.
        store.SaveSamples(1066, {dc(53.25F)});
    }
    EXPECT_EQ(Query("SELECT t, milli FROM samples").size(), 3U);

    HistoryReader reader(path_);
    EXPECT_EQ(reader.UnitOf(1002, "v"), std::optional<std::string>("V"));
    EXPECT_FALSE(reader.UnitOf(1002, "x"));
    // The window starts with the value that held at its start.
    const auto trend = reader.Trend(1002, "v", 1002, 1100, 100);
    ASSERT_EQ(trend.size(), 3U);
    EXPECT_EQ(trend[0].time, 1000);
    EXPECT_EQ(trend[1].time, 1004);
    EXPECT_TRUE(reader.Trend(1003, "v", 0, 5000, 100).empty());
}

TEST_F(Samples, ALongWindowIsAveragedDownToThePointsAsked)
{
    {
        HistoryStore store(path_);
        // The value flips between 0 and 1 at each step, so each of the 100 samples is a change and
        // gets its row.
        for (int k = 0; k < 100; ++k) store.SaveSamples(2000 + 2 * k, {dc(static_cast<float>(k % 2))});
    }
    HistoryReader reader(path_);
    const auto all = reader.Trend(1002, "v", 2000, 2200, 1000);
    EXPECT_EQ(all.size(), 100U);
    // The 200 seconds split into ten stretches of 20 seconds. Each holds ten samples, five of 0
    // and five of 1, so every point must be 0.5. Picking single samples instead of averaging would
    // give 0 or 1.
    const auto few = reader.Trend(1002, "v", 2000, 2200, 10);
    ASSERT_EQ(few.size(), 10U);
    for (const auto& p : few) EXPECT_DOUBLE_EQ(p.value, 0.5);
}

TEST_F(Samples, PrunedWithTheRetention)
{
    HistoryStore store(path_);
    store.SaveSamples(100, {dc(1)});
    store.SaveSamples(200, {dc(2)});
    store.SaveSamples(300, {dc(3)});
    // The return value is the number of rows removed: those at 100 and 200 lie before 250, and the
    // one at 300 stays.
    EXPECT_EQ(store.Prune(250), 2);
    EXPECT_EQ(Query("SELECT t, milli FROM samples").size(), 1U);
}

// Checks that the text is valid JSON as well as reading it. On a parse error the test fails with
// the parser's message and the text, but goes on with whatever was read.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder b;
    // newCharReader hands over an object the caller must delete.
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err << ": " << text;
    return v;
}

// A model name from a hostile unit inside an alarm text: markup, a quote, a line feed, a
// backslash and bytes that are not UTF-8.
const std::string kHostile = std::string("<script>\"x\"\n\\") + "\xff\xc3";

// Also the base of site_snapshot, so the metrics tests see the same alarm, link and child values.
// Changing a number here changes what both groups of tests expect.
Snapshot hostile_snapshot()
{
    Snapshot s;
    s.time = 1797600000;
    s.port = "/dev/pts/1";
    s.rounds = 4;
    s.after = "round";
    s.link.up = false;
    s.link.comm_alarm = true;
    s.link.stalls = 7;
    ChildValues c;
    c.data_id = 1002;
    c.type = "kavex-dc";
    // The second value is refused and its number is 0, so an output that ignored the refusal would
    // show a believable zero current.
    c.values = {named("v", 53.5F, "V"), named("i", 0, "A", "数据已超时")};
    s.children.push_back(c);
    AlarmTransition a;
    // The half second lets the tests see that the fraction of the time survives into both outputs.
    a.time = 1797599990.5;
    a.data_id = 1000;
    a.key = "device_model";
    a.level = 3;
    a.signal = "70319";
    a.name = "设备配置检测";
    a.text = "检测型号:" + kHostile;
    a.raised = true;
    s.alarms.push_back(a);
    return s;
}

TEST(StatusJson, HostileTextsStayTextAndValid)
{
    const Snapshot s = hostile_snapshot();
    const Json::Value v = parse(status_json(&s, 1797600001));
    EXPECT_FALSE(v["waiting"].asBool());
    EXPECT_EQ(v["devices"][0]["kind"].asString(), "dc");
    EXPECT_EQ(v["devices"][0]["values"][0]["value"].asFloat(), 53.5F);
    // A refused value comes out as null with the reason beside it, so a reader cannot take it for
    // a measured 0.
    EXPECT_TRUE(v["devices"][0]["values"][1]["value"].isNull());
    EXPECT_EQ(v["devices"][0]["values"][1]["refusal"].asString(), "数据已超时");
    // Bytes that are not UTF-8 come through as the characters of the same number.
    EXPECT_EQ(v["alarms"][0]["text"].asString(), "检测型号:<script>\"x\"\n\\\u00ff\u00c3");
    EXPECT_EQ(v["alarms"][0]["since"].asDouble(), 1797599990.5);
    EXPECT_FALSE(v["link"]["up"].asBool());
    EXPECT_TRUE(v["link"]["comm_alarm"].asBool());
    EXPECT_EQ(v["link"]["stalls"].asInt(), 7);
    // With no snapshot yet the text must still be complete JSON, with waiting set and no devices.
    const Json::Value waiting = parse(status_json(nullptr, 5));
    EXPECT_TRUE(waiting["waiting"].asBool());
    EXPECT_EQ(waiting["devices"].size(), 0U);
}

// The records a site of one AC panel (one input), one DC panel and two rectifiers and one
// solar module publishes, as the metrics read them.
Snapshot site_snapshot()
{
    // Keeps the alarm and child values of the base and adds raw records. Device 1002 thus appears
    // twice, and the two disagree on purpose-built points: the child refuses i while the record
    // below holds a load current of 40.
    Snapshot s = hostile_snapshot();
    PublishedRecord ac{1001, "kavex-ac", std::vector<unsigned char>(32 + 30, 0), true};
    // One input, matching the single 30-byte block after the first 32 bytes. Its three phase
    // voltages and the frequency are set from offset 32 on.
    ac.image[16] = 1;
    put_float(ac.image, 4, 15.25F);  // ia
    const std::vector<unsigned char> blank = {0xCD, 0xCC, 0xCC, 0xBD};  // ib: no measurement
    std::copy(blank.begin(), blank.end(), ac.image.begin() + 8);
    put_float(ac.image, 12, 14.5F);  // ic
    ac.image[24] = 3;  // ic_alert: missing
    put_float(ac.image, 32, 220.5F);
    put_float(ac.image, 36, 221.0F);
    put_float(ac.image, 40, 219.0F);
    put_float(ac.image, 44, 50.0F);
    PublishedRecord dc{1002, "kavex-dc", std::vector<unsigned char>(238, 0), true};
    put_float(dc.image, 4, 53.5F);
    put_float(dc.image, 8, 40.0F);
    // Only the floats at 13 and 17 are filled. The metrics must stop at the second battery and not
    // follow the count to a third.
    dc.image[12] = 3;  // three groups reported, two kept
    put_float(dc.image, 13, -4.5F);
    put_float(dc.image, 17, 1.25F);
    dc.image[22] = 1;
    put_float(dc.image, 23, 25.0F);
    dc.image[131] = 1;  // voltage too low
    // Two fuses, whose states follow at 133 and 134. The first stays 0, and the state 3 of the
    // second must come out as a plain fault of 1.
    dc.image[132] = 2;
    dc.image[134] = 3;  // fuse 2 blown
    dc.image[143] = 1;
    // The highest bit is set, so the byte must be read as unsigned: 128, where a signed read would
    // give -128.
    dc.image[144] = 0x80;
    PublishedRecord rc{1000, "kavex-rc", rc_image(2, 1, 2), true};
    put_float(rc.image, 4, 280.0F);  // first AC parameter
    put_float(rc.image, 24, 57.5F);  // first DC parameter
    rc.image[32] = 24;
    // The last of the 24 floats takes bytes 125 to 128 and ends right before the rectifier group
    // value at 129, so a reader off by one entry would hit a neighbouring field.
    put_float(rc.image, 33 + 4 * 23, 7.5F);  // the 24th user-defined DC parameter
    s.records = {ac, dc, rc};
    return s;
}

// The counts all differ, so a metric fed from the wrong field shows. The link is down while the
// line is up, which keeps those two metrics apart.
LineFacts line_facts()
{
    LineFacts l;
    l.link.commands = 120;
    l.link.replies = 118;
    l.link.stalls = 7;
    l.link.comm_alarm = true;
    l.link.up = false;
    l.rounds = 4;
    l.last_round = 1797599998.5;
    l.line_up = true;
    l.site_mismatch = true;
    l.model = "KAVEX";
    return l;
}

SiteFacts site_facts(bool legacy)
{
    SiteFacts f;
    f.site = "north-017";
    f.version = "0.1.0";
    f.simulated = true;
    f.legacy_metrics = legacy;
    return f;
}

// Every line is a comment or a sample, none broken by a line feed from the unit.
void expect_lines_whole(const std::string& m)
{
    std::size_t start = 0;
    while (start < m.size()) {
        const std::size_t end = m.find('\n', start);
        // Also demands that the last line ends in a line feed. A failure here leaves this helper
        // only; the calling test goes on.
        ASSERT_NE(end, std::string::npos);
        const std::string line = m.substr(start, end - start);
        // rfind with position 0 asks whether the line starts with the text. A raw line feed inside
        // a label would leave a remainder that starts with neither.
        EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("powermon_", 0) == 0) << line;
        start = end + 1;
    }
}

TEST(Metrics, OneMetricPerQuantityWithUnitsAndLabels)
{
    const Snapshot s = site_snapshot();
    const std::string m = metrics_text(&s, line_facts(), site_facts(false));
    // Labels count from 1 where the decoded names count from 0: rectifier module 2 is block 1,
    // with current 11, fault 1 and seventh value 106, and solar module 1 is block 2, with current
    // 12. Each sample ends in its line feed so that a longer number, such as 220.55 for 220.5,
    // does not match.
    for (const char* line : {
             "powermon_ac_input_voltage_volts{panel=\"1001\",input=\"1\",phase=\"A\"} 220.5\n",
             "powermon_ac_input_voltage_volts{panel=\"1001\",input=\"1\",phase=\"C\"} 219\n",
             "powermon_ac_input_frequency_hertz{panel=\"1001\",input=\"1\"} 50\n",
             "powermon_ac_phase_current_amperes{panel=\"1001\",phase=\"A\"} 15.25\n",
             "powermon_ac_phase_current_alarm_state{panel=\"1001\",phase=\"C\"} 3\n",
             "powermon_dc_bus_voltage_volts{panel=\"1002\"} 53.5\n",
             "powermon_dc_load_current_amperes{panel=\"1002\"} 40\n",
             "powermon_dc_bus_voltage_alarm_state{panel=\"1002\"} 1\n",
             "powermon_battery_current_amperes{panel=\"1002\",battery=\"1\"} -4.5\n",
             "powermon_battery_current_amperes{panel=\"1002\",battery=\"2\"} 1.25\n",
             "powermon_dc_fuse_fault{panel=\"1002\",fuse=\"2\"} 1\n",
             "powermon_dc_fuse_fault{panel=\"1002\",fuse=\"1\"} 0\n",
             "powermon_dc_user_value_raw{panel=\"1002\",index=\"1\"} 25\n",
             "powermon_dc_user_alarm_raw{panel=\"1002\",index=\"1\"} 128\n",
             "powermon_rectifier_group_voltage_volts 53.5\n",
             "powermon_rectifier_output_current_amperes{module=\"2\"} 11\n",
             "powermon_rectifier_fault{module=\"2\"} 1\n",
             "powermon_rectifier_fault{module=\"1\"} 0\n",
             "powermon_rectifier_state_raw{module=\"1\",state=\"3\"} 2\n",
             "powermon_rectifier_value_raw{module=\"2\",index=\"7\"} 106\n",
             "powermon_solar_output_current_amperes{module=\"1\"} 12\n",
             "powermon_solar_fault{module=\"1\"} 0\n",
             "powermon_ac_parameter_raw{index=\"1\"} 280\n",
             "powermon_dc_parameter_raw{index=\"1\"} 57.5\n",
             "powermon_dc_user_parameter_raw{index=\"24\"} 7.5\n",
             "powermon_site_info{site=\"north-017\",model=\"KAVEX\",version=\"0.1.0\",simulated=\"true\"} 1\n",
             "powermon_build_info{version=\"0.1.0\"} 1\n",
             "powermon_up 1\n",
             "powermon_last_round_timestamp_seconds 1797599998.5\n",
             "powermon_rounds_total 4\n",
             "powermon_commands_total 120\n",
             "powermon_stalls_total 7\n",
             "powermon_link_up 0\n",
             "powermon_line_up 1\n",
             "powermon_comm_alarm 1\n",
             "powermon_site_mismatch 1\n",
             "powermon_alarm_active{device=\"1000\",key=\"device_model\",seq=\"0\",severity=\"minor\"} 1\n",
             "powermon_alarm_raised_timestamp_seconds{device=\"1000\",key=\"device_model\",seq=\"0\"} 1797599990.5\n",
             "powermon_alarms_active{severity=\"minor\"} 1\n",
             "powermon_alarms_active{severity=\"critical\"} 0\n",
             "# TYPE powermon_rounds_total counter\n",
             "# TYPE powermon_ac_input_voltage_volts gauge\n",
         }) {
        EXPECT_NE(m.find(line), std::string::npos) << line << "\nnot in\n" << m;
    }
    // The texts are in the info metric only, escaped; the blank phase current is no value; the
    // third battery group is beyond what the record keeps; the old family is off.
    EXPECT_NE(
        m.find("powermon_alarm_info{device=\"1000\",key=\"device_model\",seq=\"0\",severity=\"minor\",level=\"3\","
               "signal=\"70319\",name=\"设备配置检测\",text=\"检测型号:<script>\\\"x\\\"\\n\\\\\u00ff\u00c3\","
               "label=\"the unit is not the model the plug-in drives\"} 1\n"),
        std::string::npos)
        << m;
    // Read as an ordinary float, the blank bytes of phase B would print as a current of -0.1.
    EXPECT_EQ(m.find("phase=\"B\"} -0.1"), std::string::npos) << m;
    EXPECT_EQ(m.find("battery=\"3\""), std::string::npos) << m;
    EXPECT_EQ(m.find("powermon_value"), std::string::npos) << m;
    expect_lines_whole(m);
}

TEST(Metrics, LegacyFamilyBehindTheSwitchStaleRecordsLeftOutCountersWhileWaiting)
{
    Snapshot s = site_snapshot();
    // Only the DC panel's record is marked stale; the AC panel and the rectifiers stay fresh.
    for (auto& r : s.records) r.fresh = r.data_id != 1002;
    const std::string m = metrics_text(&s, line_facts(), site_facts(true));
    // The old family is fed from the child values and not from the records, so v of device 1002 is
    // still there although its record is stale.
    EXPECT_NE(m.find("powermon_value{device=\"1002\",type=\"kavex-dc\",name=\"v\",unit=\"V\"} 53.5\n"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("name=\"i\""), std::string::npos) << "a refused value is exported";
    EXPECT_NE(m.find("going away"), std::string::npos);
    EXPECT_EQ(m.find("powermon_dc_bus_voltage_volts"), std::string::npos) << "a stale record is exported";
    EXPECT_NE(m.find("powermon_ac_input_frequency_hertz"), std::string::npos);
    expect_lines_whole(m);

    // Before the first snapshot: the counters, the site and powermon_up 0, nothing else.
    LineFacts waiting = line_facts();
    waiting.rounds = 0;
    // A negative time stands for no round yet. The metric must then be missing altogether and not
    // show -1 as a moment in time.
    waiting.last_round = -1;
    waiting.model.clear();
    const std::string w = metrics_text(nullptr, waiting, site_facts(false));
    EXPECT_NE(w.find("powermon_up 0\n"), std::string::npos) << w;
    // The counters come from the line facts, so they are exported even when there is no snapshot.
    EXPECT_NE(w.find("powermon_commands_total 120\n"), std::string::npos) << w;
    EXPECT_NE(w.find("powermon_site_info{site=\"north-017\",model=\"\","), std::string::npos) << w;
    EXPECT_EQ(w.find("powermon_last_round_timestamp_seconds"), std::string::npos) << w;
    // The search text is the beginning of every alarm metric's name, so it covers the info, active
    // and total families together. powermon_comm_alarm does not contain it.
    EXPECT_EQ(w.find("powermon_alarm"), std::string::npos) << w;
}

TEST_F(TempDb, TokenFileMayBeReadByItsOwnerAlone)
{
    const std::string path = dir_ + "/token";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789abcdef0123\n", f);
    std::fclose(f);
    // Set explicitly because the mode fopen gives a new file depends on the umask of whoever runs
    // the test.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    try {
        read_token_file(path);
        ADD_FAILURE() << "a token others may read was taken";
    } catch (const ConfigError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("other users may read it (mode 0644)"), std::string::npos) << m;
        // Looks for the first sixteen characters only, so a message that quoted the token cut
        // short would fail as well.
        EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos) << "the message gives the token away: " << m;
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // The same file is accepted once the mode is owner-only, and the line feed at its end is not
    // part of the token.
    EXPECT_EQ(read_token_file(path), "0123456789abcdef0123");
}

TEST(HttpAddress, ParsedWithLoopbackByDefault)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // A port with or without a leading colon gives the loopback host. The brackets around an IPv6
    // host are needed to tell its colons from the one before the port, and they are not kept in
    // the result. Port 0 is accepted; on binding, it asks the system for a free port.
    for (const Case& c : {Case{"8080", "127.0.0.1", 8080}, Case{":8080", "127.0.0.1", 8080},
                          Case{"0.0.0.0:80", "0.0.0.0", 80}, Case{"[::1]:9000", "::1", 9000},
                          Case{"127.0.0.1:0", "127.0.0.1", 0}}) {
        SCOPED_TRACE(c.text);
        const HttpAddress a = parse_http_address(c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
    }
    // Nothing, no number, no port after the colon, one above the highest port 65535, a negative
    // port, and digits with a letter after them. The last must not pass as 80, so the whole text
    // has to be used up by the number.
    for (const char* bad : {"", "x", "127.0.0.1:", "127.0.0.1:65536", "1:-1", "1:80x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_http_address(bad), ConfigError);
    }
}

}  // namespace
