// The pieces behind the status page, without a line: the rectifier image decoded into named
// values, the samples kept in the store and read back as a trend, the JSON and metrics texts with
// hostile bytes from the unit, and the page's address option.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/common/errors.h"
#include "app/http/http_render.h"
#include "app/http/http_server.h"
#include "app/site/child_values.h"
#include "app/store/history_store.h"
#include "temp_db.h"

namespace {

using namespace powermon;

void put_float(std::vector<unsigned char>& b, std::size_t at, float v)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(bits >> (8 * i));
}

// A rectifier image: the 146-byte record, then `rect` rectifier and `solar` solar blocks of 53
// bytes. Module k carries the current 10 + k, fault k % 2, states k, k+1, k+2 and values 100k+j.
std::vector<unsigned char> rc_image(unsigned rect, unsigned solar, unsigned char count_byte)
{
    std::vector<unsigned char> b(146 + 53 * (rect + solar), 0);
    put_float(b, 129, 53.5F);  // rectifier group value
    b[133] = count_byte;
    put_float(b, 141, 54.25F);  // solar group value
    b[145] = static_cast<unsigned char>(solar);
    for (unsigned k = 0; k < rect + solar; ++k) {
        const std::size_t m = 146 + 53 * k;
        put_float(b, m, 10.0F + static_cast<float>(k));
        b[m + 4] = 7;
        for (unsigned j = 0; j < 7; ++j) put_float(b, m + 5 + 4 * j, static_cast<float>(100 * k + j));
        b[m + 33] = static_cast<unsigned char>(k);
        b[m + 34] = static_cast<unsigned char>(k + 1);
        b[m + 35] = static_cast<unsigned char>(k + 2);
        b[m + 43] = static_cast<unsigned char>(k % 2);
    }
    return b;
}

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
    EXPECT_EQ(v->values.size(), 2U + 5U * 12U);
    struct Case {
        const char* name;
        float value;
        const char* unit;
    };
    for (const Case& c : {Case{"voltage", 53.5F, "V"}, Case{"solar_voltage", 54.25F, "V"},
                          Case{"rect_0_current", 10, "A"}, Case{"rect_2_current", 12, "A"}, Case{"rect_1_fault", 1, ""},
                          Case{"rect_2_state_3", 4, ""}, Case{"rect_1_value_7", 106, ""},
                          Case{"solar_0_current", 13, "A"}, Case{"solar_1_fault", 0, ""},
                          Case{"solar_1_value_1", 400, ""}}) {
        SCOPED_TRACE(c.name);
        const NamedValue* nv = value_of(*v, c.name);
        ASSERT_NE(nv, nullptr);
        EXPECT_TRUE(nv->ok);
        EXPECT_EQ(nv->value, c.value);
        EXPECT_STREQ(nv->unit, c.unit);
    }
    EXPECT_EQ(value_of(*v, "rect_3_current"), nullptr);
    EXPECT_EQ(value_of(*v, "solar_2_current"), nullptr);
}

TEST(RcImage, LengthsThatAreNotWholeBlocksGiveNoValues)
{
    const auto good = rc_image(3, 2, 3);
    for (const std::size_t len : {std::size_t{0}, std::size_t{145}, std::size_t{147}, good.size() - 1}) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(decode_rc_image(1000, "kavex-rc", good.data(), len));
    }
    EXPECT_FALSE(decode_rc_image(1000, "kavex-rc", nullptr, 146));
    // The record alone: no modules, only the group values.
    const auto bare = rc_image(0, 0, 0);
    const auto v = decode_rc_image(1000, "kavex-rc", bare.data(), bare.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->values.size(), 2U);
}

TEST(RcImage, ACountByteAboveTheBlocksReadsOnlyTheBlocksThere)
{
    // The count byte says 9; the image holds two blocks, both read as rectifiers.
    const auto image = rc_image(2, 0, 9);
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
    NamedValue v;
    v.name = name;
    v.ok = refusal == nullptr;
    v.value = value;
    v.unit = unit;
    if (refusal != nullptr) v.refusal = refusal;
    return v;
}

class Samples : public TempDb {
protected:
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
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::vector<std::pair<long, double>> out;
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
};

TEST_F(Samples, KeptOnChangeAndOnceAMinuteAndReadAsOneQuery)
{
    {
        HistoryStore store(path_);
        store.SaveSamples(1000.4, {dc(53.5F)});
        store.SaveSamples(1002, {dc(53.5F)});   // unchanged: no row
        store.SaveSamples(1004, {dc(53.25F)});  // changed
        store.SaveSamples(1006, {dc(0, false)});  // refused: no row
        // Readings no power system gives (a hostile unit's) are not kept either.
        store.SaveSamples(1008, {dc(3e38F)});
        store.SaveSamples(1010, {dc(std::numeric_limits<float>::quiet_NaN())});
        store.SaveSamples(1064, {dc(53.25F)});  // unchanged but the last row is a minute old
    }
    const auto rows = Query("SELECT t, value FROM sample_values WHERE data_id = 1002 AND name = 'v' ORDER BY t");
    const std::vector<std::pair<long, double>> want{{1000, 53.5}, {1004, 53.25}, {1064, 53.25}};
    EXPECT_EQ(rows, want);

    // A restart carries on from the last row: an unchanged value is not written again.
    {
        HistoryStore store(path_);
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
        for (int k = 0; k < 100; ++k) store.SaveSamples(2000 + 2 * k, {dc(static_cast<float>(k % 2))});
    }
    HistoryReader reader(path_);
    const auto all = reader.Trend(1002, "v", 2000, 2200, 1000);
    EXPECT_EQ(all.size(), 100U);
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
    EXPECT_EQ(store.Prune(250), 2);
    EXPECT_EQ(Query("SELECT t, milli FROM samples").size(), 1U);
}

Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err << ": " << text;
    return v;
}

// A model name from a hostile unit inside an alarm text: markup, a quote, a line feed, a
// backslash and bytes that are not UTF-8.
const std::string kHostile = std::string("<script>\"x\"\n\\") + "\xff\xc3";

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
    c.values = {named("v", 53.5F, "V"), named("i", 0, "A", "数据已超时")};
    s.children.push_back(c);
    AlarmTransition a;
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
    EXPECT_TRUE(v["devices"][0]["values"][1]["value"].isNull());
    EXPECT_EQ(v["devices"][0]["values"][1]["refusal"].asString(), "数据已超时");
    // Bytes that are not UTF-8 come through as the characters of the same number.
    EXPECT_EQ(v["alarms"][0]["text"].asString(), "检测型号:<script>\"x\"\n\\\u00ff\u00c3");
    EXPECT_EQ(v["alarms"][0]["since"].asDouble(), 1797599990.5);
    EXPECT_FALSE(v["link"]["up"].asBool());
    EXPECT_TRUE(v["link"]["comm_alarm"].asBool());
    EXPECT_EQ(v["link"]["stalls"].asInt(), 7);
    const Json::Value waiting = parse(status_json(nullptr, 5));
    EXPECT_TRUE(waiting["waiting"].asBool());
    EXPECT_EQ(waiting["devices"].size(), 0U);
}

TEST(Metrics, LabelsEscapedAndRefusedValuesLeftOut)
{
    const Snapshot s = hostile_snapshot();
    const std::string m = metrics_text(&s);
    EXPECT_NE(m.find("powermon_value{device=\"1002\",type=\"kavex-dc\",name=\"v\",unit=\"V\"} 53.5\n"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find(",text=\"检测型号:<script>\\\"x\\\"\\n\\\\\u00ff\u00c3\"} 1\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("name=\"i\""), std::string::npos) << "a refused value is exported";
    EXPECT_NE(m.find("powermon_alarms_active 1\n"), std::string::npos);
    EXPECT_NE(m.find("powermon_rounds_total 4\n"), std::string::npos);
    EXPECT_NE(m.find("powermon_stalls_total 7\n"), std::string::npos);
    EXPECT_NE(m.find("powermon_link_up 0\n"), std::string::npos);
    EXPECT_NE(m.find("powermon_comm_alarm 1\n"), std::string::npos);
    // Every line is a comment or a sample, none broken by a line feed from the unit.
    std::size_t start = 0;
    while (start < m.size()) {
        const std::size_t end = m.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = m.substr(start, end - start);
        EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("powermon_", 0) == 0) << line;
        start = end + 1;
    }
}

TEST(HttpAddress, ParsedWithLoopbackByDefault)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    for (const Case& c : {Case{"8080", "127.0.0.1", 8080}, Case{":8080", "127.0.0.1", 8080},
                          Case{"0.0.0.0:80", "0.0.0.0", 80}, Case{"[::1]:9000", "::1", 9000},
                          Case{"127.0.0.1:0", "127.0.0.1", 0}}) {
        SCOPED_TRACE(c.text);
        const HttpAddress a = parse_http_address(c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
    }
    for (const char* bad : {"", "x", "127.0.0.1:", "127.0.0.1:65536", "1:-1", "1:80x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_http_address(bad), ConfigError);
    }
}

}  // namespace
