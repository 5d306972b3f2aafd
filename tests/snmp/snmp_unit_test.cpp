// What the SNMP agent serves, made from snapshots without net-snmp: sensors with their type,
// scale, precision and status, entities inside the chassis, the alarm table and notifications,
// the texts made safe for their SMI types, and the "snmp" settings.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

#include "app/common/errors.h"
#include "app/snmp/mib_view.h"
#include "app/snmp/snmp_settings.h"
#include "host/clock.h"

namespace {

using powermon::AlarmTransition;
using powermon::ChildValues;
using powermon::LineFacts;
using powermon::NamedValue;
using powermon::Snapshot;
using namespace powermon::snmp;

// An answered reading: ok is set and refusal is left alone. refused() below is its counterpart, so
// a fixture mixes the two to get both sensor states.
NamedValue value(const std::string& name, float v, const char* unit)
{
    NamedValue n;
    n.name = name;
    n.ok = true;
    n.value = v;
    n.unit = unit;
    return n;
}

// A reading the child would not give. Neither ok nor value is set here; the view is expected to
// serve such a sensor as 0 with status kUnavailable, as the "DC panel 1002 current" case checks.
NamedValue refused(const std::string& name, const char* unit)
{
    NamedValue n;
    n.name = name;
    n.refusal = "数据已超时";
    n.unit = unit;
    return n;
}

// The signal and texts are the same for every alarm made here, so alarms differ only in the
// arguments. A clear must repeat the id, key and seq of its raise, with raised false, to be
// matched with it.
AlarmTransition alarm(unsigned id, const std::string& key, std::uint32_t seq, std::uint32_t level, double t,
                      bool raised = true)
{
    AlarmTransition a;
    a.data_id = id;
    a.key = key;
    a.seq = seq;
    a.level = level;
    a.time = t;
    a.signal = "06001";
    a.name = "电池熔丝故障告警";
    a.text = "直流4电池熔丝故障告警";
    a.raised = raised;
    return a;
}

// One AC panel (a current, an input), one DC panel with a timed-out current, two rectifiers of
// which the second has its fault byte set.
std::shared_ptr<const Snapshot> site(double t = 1000)
{
    auto s = std::make_shared<Snapshot>();
    s->time = t;
    s->after = "round";
    s->rounds = 7;
    ChildValues ac;
    ac.data_id = 1001;
    ac.type = "kavex-ac";
    ac.values = {value("ia", 10.25F, "A"), value("ia_alert", 2, ""), value("channel_0_a", 230.1F, "V"),
                 value("channel_0_f", 49.99F, "Hz")};
    ChildValues dc;
    dc.data_id = 1002;
    dc.type = "kavex-dc";
    dc.values = {value("v", 53.61F, "V"), refused("i", "A")};
    ChildValues rc;
    rc.data_id = 1000;
    rc.type = "kavex-rc";
    // The order matters: IndexesStayWhenModulesComeAndGo cuts this list to its first three values,
    // which removes rectifier 2 and leaves the shared voltage and rectifier 1.
    rc.values = {value("voltage", 53.6F, "V"), value("rect_0_current", 12.5F, "A"),
                 value("rect_0_fault", 0, ""), value("rect_1_current", 0, "A"),
                 value("rect_1_fault", 1, ""), value("rect_1_value_2", 38.05F, "")};
    // The rectifier child must stay third, because a test below reaches it as children[2].
    s->children = {ac, dc, rc};
    s->link.commands = 70;
    s->link.replies = 69;
    // The half second shows later that an age is cut to whole seconds: 0.5 s here is 10.5 s ten
    // seconds on, and is served as 10.
    s->link.last_reply_age = 0.5;
    return s;
}

// Builds the object id of one table cell: the entry's id, then the column, then the row index.
// col(ent_physical_entry(), 7, 3) is the name of entity 3.
Oid col(const Oid& entry, std::uint32_t column, std::uint32_t index)
{
    Oid o = entry;
    o.push_back(column);
    o.push_back(index);
    return o;
}

// The entity whose entPhysicalName is `name`, or 0.
std::uint32_t entity_named(MibView& v, const std::string& name)
{
    // Rows are probed by index, since indexes may have gaps: a missing row gives a null binding
    // and the search goes on. Only 1 to 99 are tried, so a larger fixture would need a higher
    // bound.
    for (std::uint32_t i = 1; i < 100; ++i) {
        const Binding* b = v.Get(col(ent_physical_entry(), 7, i));
        if (b != nullptr && b->value.octets == name) return i;
    }
    return 0;
}

// Reads a numeric object. A missing one is a non-fatal failure, since ASSERT cannot be used in a
// function that returns a value; -999 then matches none of the values the tests expect.
std::int64_t number(MibView& v, const Oid& o)
{
    const Binding* b = v.Get(o);
    EXPECT_NE(b, nullptr) << oid_text(o);
    return b == nullptr ? -999 : b->value.number;
}

// Feeds the view the line's facts and one snapshot, then checks each expected sensor by name
// through both tables: its class and parent in the physical one, its type, scale, precision, value
// and status in the sensor one.
TEST(SnmpView, EveryValueIsASensorOfItsPanelOrModule)
{
    MibView v({"north", "0.1.0", 1000});
    LineFacts line;
    line.model = "KAVEX               V2.1";  // the model field, then the firmware text
    v.Line(line, 1000);
    v.View(site());
    struct Case {
        const char* entity;
        const char* parent;
        int type, precision;
        std::int64_t value;
        int status;
    };
    // A value is the reading times ten to the precision: 10.25 A with precision 2 is 1025. Names
    // count from 1 where the keys count from 0, so channel_0_a is input 1 and rect_1_fault is
    // rectifier 2. Truth values are 1 for true and 2 for false, so a fault byte of 0 reads 2.
    // Rectifier 2's fault makes its other sensors nonoperational too, yet their values are still
    // served.
    const Case cases[] = {
        {"AC panel 1001 phase A current", "AC panel 1001", sensor_type::kAmperes, 2, 1025, sensor_status::kOk},
        {"AC panel 1001 phase A current state", "AC panel 1001", sensor_type::kOther, 0, 2, sensor_status::kOk},
        {"AC panel 1001 input 1 voltage AB/A", "AC panel 1001", sensor_type::kVoltsAc, 2, 23010, sensor_status::kOk},
        {"AC panel 1001 input 1 frequency", "AC panel 1001", sensor_type::kHertz, 2, 4999, sensor_status::kOk},
        {"DC panel 1002 voltage", "DC panel 1002", sensor_type::kVoltsDc, 2, 5361, sensor_status::kOk},
        {"DC panel 1002 current", "DC panel 1002", sensor_type::kAmperes, 2, 0, sensor_status::kUnavailable},
        {"rectifier voltage", "north", sensor_type::kVoltsDc, 2, 5360, sensor_status::kOk},
        {"rectifier 1 current", "rectifier 1", sensor_type::kAmperes, 2, 1250, sensor_status::kOk},
        {"rectifier 1 fault", "rectifier 1", sensor_type::kTruthValue, 0, 2, sensor_status::kOk},
        {"rectifier 2 fault", "rectifier 2", sensor_type::kTruthValue, 0, 1, sensor_status::kNonoperational},
        {"rectifier 2 current", "rectifier 2", sensor_type::kAmperes, 2, 0, sensor_status::kNonoperational},
        {"rectifier 2 value 2", "rectifier 2", sensor_type::kOther, 2, 3805, sensor_status::kNonoperational},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entity);
        const std::uint32_t i = entity_named(v, c.entity);
        // Stops the test here, because index 0 means the name was not found and the cell lookups
        // below would say nothing useful.
        ASSERT_NE(i, 0U);
        EXPECT_EQ(number(v, col(ent_physical_entry(), 5, i)), entity_class::kSensor);
        // The parent is looked up by name, so the check does not depend on how the view numbers
        // its entities. The shared rectifier voltage belongs to no single module and hangs on the
        // chassis.
        EXPECT_EQ(number(v, col(ent_physical_entry(), 4, i)), entity_named(v, c.parent));
        EXPECT_EQ(number(v, col(ent_sensor_entry(), 1, i)), c.type);
        EXPECT_EQ(number(v, col(ent_sensor_entry(), 2, i)), 9);  // units
        EXPECT_EQ(number(v, col(ent_sensor_entry(), 3, i)), c.precision);
        EXPECT_EQ(number(v, col(ent_sensor_entry(), 4, i)), c.value);
        EXPECT_EQ(number(v, col(ent_sensor_entry(), 5, i)), c.status);
    }
    // The chassis holds the panels and modules; each is a module.
    EXPECT_EQ(entity_named(v, "north"), 1U);
    EXPECT_EQ(number(v, col(ent_physical_entry(), 5, 1)), entity_class::kChassis);
    // The one text from the unit is split in two: the model without its padding here, and the
    // firmware text in the next column checked.
    EXPECT_EQ(v.Get(col(ent_physical_entry(), 13, 1))->value.octets, "KAVEX");
    EXPECT_EQ(v.Get(col(ent_physical_entry(), 9, 1))->value.octets, "V2.1");
    Oid model = powermon_root();
    // The final 0 is the instance of a scalar object, as against the row index that ends a table
    // cell's id.
    model.insert(model.end(), {1, 1, 2, 0});
    EXPECT_EQ(v.Get(model)->value.octets, "KAVEX");
    for (const char* m : {"AC panel 1001", "DC panel 1002", "rectifier 1", "rectifier 2"}) {
        const std::uint32_t i = entity_named(v, m);
        EXPECT_EQ(number(v, col(ent_physical_entry(), 5, i)), entity_class::kModule) << m;
        EXPECT_EQ(number(v, col(ent_physical_entry(), 4, i)), 1) << m;
    }
}

// Managers keep entity indexes between polls, so a module that disappears must not renumber the
// entities that remain.
TEST(SnmpView, IndexesStayWhenModulesComeAndGo)
{
    MibView v({"north", "0.1.0", 1000});
    v.View(site());
    const std::uint32_t dc = entity_named(v, "DC panel 1002 voltage");
    // site() returns a const snapshot, so a copy is made to be changed.
    auto fewer = std::make_shared<Snapshot>(*site(1003));
    fewer->children[2].values.resize(3);  // rectifier 2 gone
    v.View(fewer);
    EXPECT_EQ(entity_named(v, "rectifier 2 current"), 0U);
    EXPECT_EQ(entity_named(v, "DC panel 1002 voltage"), dc);
    v.View(site(1006));
    EXPECT_EQ(entity_named(v, "DC panel 1002 voltage"), dc);
    // Only its presence is required after the return; the test does not ask for the index it had
    // before.
    EXPECT_NE(entity_named(v, "rectifier 2 current"), 0U);
}

// Repeats what a GETNEXT walk does: each answer's id is the starting point of the next request,
// until the subtree is exhausted and Next returns null.
TEST(SnmpView, WalkVisitsEveryObjectOnceInOrder)
{
    MibView v({"north", "0.1.0", 1000});
    v.View(site());
    for (const Oid& subtree : served_subtrees()) {
        Oid at = subtree;
        std::size_t n = 0;
        while (const Binding* b = v.Next(at, subtree)) {
            // Strict growth proves order and uniqueness at once. It must be an ASSERT: an id that
            // came back twice would keep this loop going for ever.
            ASSERT_LT(at, b->oid);
            at = b->oid;
            ++n;
        }
        EXPECT_GT(n, 0U) << oid_text(subtree);
    }
    // Nothing is answered outside the subtree asked about.
    EXPECT_EQ(v.Next(ent_sensor_entry(), ent_physical_entry()), nullptr);
}

// Follows one alarm through a raise, a snapshot that lists it, and a clear. Its row number has to
// stay the same, so that a manager can pair the two notifications.
TEST(SnmpView, AlarmsKeepTheirNumberFromRaiseToClear)
{
    MibView v({"north", "0.1.0", 1000});
    auto s = std::make_shared<Snapshot>(*site());
    // DC_3 is already active in the first snapshot and takes number 1, so the alarm raised next is
    // expected to get 2.
    s->alarms = {alarm(1002, "DC_3", 6, 1, 990)};
    v.View(s);
    const Notification raised = v.Transition(alarm(1001, "AC_0", 1, 3, 995));
    // snmpTrapOID.0 names the notification; the row's fields follow under the alarm's number.
    ASSERT_EQ(raised.size(), 10U);
    EXPECT_EQ(raised[0].oid, snmp_trap_oid());
    Oid trap = powermon_root();
    trap.insert(trap.end(), {0, 1});
    EXPECT_EQ(raised[0].value.oid, trap);
    // The last arc of a row object's id is the alarm's number in the table.
    const std::uint32_t index = raised[1].oid.back();
    EXPECT_EQ(index, 2U);
    EXPECT_EQ(raised[2].value.octets, "AC_0");
    EXPECT_EQ(raised[4].value.number, 3);  // minor

    Oid count = powermon_root();
    count.insert(count.end(), {1, 3, 1, 0});
    // One alarm came from the snapshot and one from the transition: the table takes a transition
    // in at once, without waiting for the next snapshot.
    EXPECT_EQ(number(v, count), 2);
    auto both = std::make_shared<Snapshot>(*site());
    // AC_0 is now listed first. A view that numbered alarms by their place in the list would give
    // it 1 and fail the check on the clear.
    both->alarms = {alarm(1001, "AC_0", 1, 3, 995), alarm(1002, "DC_3", 6, 1, 990)};
    v.View(both);
    const Notification cleared = v.Transition(alarm(1001, "AC_0", 1, 3, 1010, false));
    // The last arc tells the two notifications apart: 1 for a raise, 2 for a clear.
    EXPECT_EQ(cleared[0].value.oid.back(), 2U);
    EXPECT_EQ(cleared[1].oid.back(), index);
    // The clear says when the alarm was raised.
    EXPECT_EQ(cleared[9].value.octets, date_and_time(995));
    EXPECT_EQ(number(v, count), 1);
    Oid critical = powermon_root();
    critical.insert(critical.end(), {1, 3, 2, 0});
    // The alarm left is DC_3 with level 1, which counts as critical.
    EXPECT_EQ(number(v, critical), 1);
}

TEST(SnmpView, TextsFitTheirTypes)
{
    EXPECT_EQ(utf8_text("直流4"), "直流4");
    // The literal is split because b is a hexadecimal digit: written in one piece, \xffb would be
    // read as a single escape.
    EXPECT_EQ(utf8_text("a\xff"
                        "b\x01"),
              "a\\xFFb\\x01");
    EXPECT_EQ(utf8_text("\xe7\x9b"), "\\xE7\\x9B");  // a character cut short
    // Cut at a character boundary, never inside one.
    EXPECT_EQ(utf8_text("ab直", 4), "ab");
    EXPECT_EQ(ascii_text("KAVEX\x80"), "KAVEX\\x80");
    // A text with no firmware part gives an empty second half.
    EXPECT_EQ(split_model("KAVEX"), std::make_pair(std::string("KAVEX"), std::string()));
    const std::string d = date_and_time(0);
    ASSERT_EQ(d.size(), 11U);
    // The year is held in two octets, high one first: 7 * 256 + 178 = 1970.
    EXPECT_EQ(static_cast<unsigned char>(d[0]) * 256 + static_cast<unsigned char>(d[1]), 1970);
    EXPECT_EQ(d[8], '+');
}

// Served takes the stored value, the time now and the master's uptime in hundredths of a second.
// Ages and time stamps are worked out there, so they move on between snapshots.
TEST(SnmpView, AgesAndTimeStampsAreReckonedWhenRead)
{
    MibView v({"north", "0.1.0", 1000});
    v.View(site(1000));
    Oid age = powermon_root();
    age.insert(age.end(), {1, 2, 7, 0});
    const Binding* b = v.Get(age);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MibView::Served(b->value, 1010, 0).number, 10);  // 0.5 s at the snapshot, 10.5 s now
    // The line's facts, newer than the snapshot, are what the link objects say.
    LineFacts line;
    line.link.last_reply_age = 2;
    line.link.commands = 99;
    v.Line(line, 1020);
    // The line said 2 s at time 1020, so at 1030 the age is 12. Had the snapshot of time 1000
    // still counted, it would be 30.
    EXPECT_EQ(MibView::Served(v.Get(age)->value, 1030, 0).number, 12);
    Oid commands = powermon_root();
    commands.insert(commands.end(), {1, 2, 3, 0});
    EXPECT_EQ(number(v, commands), 99);
    const std::uint32_t i = entity_named(v, "DC panel 1002 voltage");
    const Binding* stamp = v.Get(col(ent_sensor_entry(), 7, i));
    ASSERT_NE(stamp, nullptr);
    // Two seconds since the round are 200 hundredths, and 5000 - 200 = 4800.
    EXPECT_EQ(MibView::Served(stamp->value, 1002, 5000).number, 4800);
    // A round older than the master's uptime (snmpd restarted since) reads as 0.
    EXPECT_EQ(MibView::Served(stamp->value, 1100, 5000).number, 0);
    // On a clock run 100 times fast the 2 s since the round are 2 hundredths of the master's
    // uptime, which is real time.
    struct RealSpeedAfter {
        // The clock's speed is shared by the whole process. The destructor puts it back even when
        // the ASSERT below leaves the test early.
        ~RealSpeedAfter() { host::clock::SetSpeed(1); }
    } real_after;
    ASSERT_TRUE(host::clock::SetSpeed(100));
    EXPECT_EQ(MibView::Served(stamp->value, 1002, 5000).number, 4998);
}

Json::Value json(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// The third argument stands for a socket given outside the site file. It wins over the file's
// "agentx", while "ping_seconds" still comes from the file. Without a "snmp" object and with an
// empty argument the result is empty.
TEST(SnmpSettings, OffUnlessAskedFor)
{
    EXPECT_FALSE(snmp_settings(json(R"({"data_id": 1})"), "site.json", ""));
    const auto s = snmp_settings(json(R"({"snmp": {}})"), "site.json", "");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->agentx, kDefaultAgentxSocket);
    EXPECT_EQ(s->ping_s, kDefaultPingSeconds);
    const auto o =
        snmp_settings(json(R"({"snmp": {"agentx": "/run/a", "ping_seconds": 2}})"), "site.json", "tcp:127.0.0.1:705");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->agentx, "tcp:127.0.0.1:705");
    EXPECT_EQ(o->ping_s, 2);
}

TEST(SnmpSettings, BadSettingsNameTheKey)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"snmp": 1})", "\"snmp\" must be an object"},
        {R"({"snmp": {"community": "public"}})", "\"community\" is not a key of \"snmp\""},
        {R"({"snmp": {"agentx": "relative/path"}})", "must be the absolute path"},
        {R"({"snmp": {"agentx": "tcp:192.0.2.1:705"}})", "loopback"},
        {R"({"snmp": {"ping_seconds": 0}})", "from 1 to 3600"},
        {R"({"snmp": {"name": ""}})", "non-empty"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            // The result is dropped: only the exception counts, and ADD_FAILURE reports a setting
            // that was taken.
            snmp_settings(json(text), "site.json", "");
            ADD_FAILURE() << "accepted";
        } catch (const powermon::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // The argument is checked as well, even when the site has no "snmp" object. The path here is
    // 201 characters, more than a Unix socket address can hold.
    EXPECT_THROW(snmp_settings(json("{}"), "site.json", "/" + std::string(200, 'a')), powermon::ConfigError);
}

}  // namespace
