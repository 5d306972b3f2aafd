// The broker side without a broker: the "mqtt" settings and --mqtt, control requests as they
// come off the command topic, the messages, and the store's outbox.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/errors.h"
#include "app/mqtt/mqtt_discovery.h"
#include "app/mqtt/mqtt_messages.h"
#include "app/mqtt/mqtt_settings.h"
#include "app/startup/site_config.h"
#include "app/store/history_store.h"
#include "broker.h"
#include "process.h"

namespace {

using powermon::ConfigError;

std::string site_with(const std::string& mqtt)
{
    return R"({"data_id": 1000, "rcSetting": {"data_id": 1000}, "mqtt": )" + mqtt + "}";
}

// --- Settings ------------------------------------------------------------------------------

TEST(MqttSettings, SiteFileKeysAreCheckedWithOneLine)
{
    apptest::Scratch s;
    apptest::write_file(s / "ca.crt", "x");
    const std::string ca = s / "ca.crt";
    struct Case {
        std::string mqtt;
        const char* error;  // nullptr: accepted
    };
    const std::string long_key_error = "\"mqtt\".\"" + std::string(39, 'k') + "... is not a key of \"mqtt\"";
    const std::vector<Case> cases = {
        {R"({"host": "broker.example", "port": 8883, "site": "north-7", "keepalive": 30})", nullptr},
        {R"({"host": "b", "topic_prefix": "acme/power", "commands": true})", nullptr},
        {R"({"host": "b", "tls": {"ca_file": ")" + ca + R"("}})", nullptr},
        {R"("broker")", "\"mqtt\" must be an object"},
        {R"({"host": ""})", "\"mqtt\".\"host\" must be a non-empty string"},
        {R"({"host": "b", "port": 0})", "\"mqtt\".\"port\" must be from 1 to 65535"},
        {R"({"host": "b", "port": "1883"})", "\"mqtt\".\"port\" must be a whole number"},
        {R"({"host": "b", "site": "a/b"})", "\"mqtt\".\"site\" holds a '/'"},
        {R"({"host": "b", "site": "north+"})", "\"mqtt\".\"site\" holds a wildcard"},
        {R"({"host": "b", "topic_prefix": "$SYS"})", "\"mqtt\".\"topic_prefix\" starts with '$'"},
        {R"({"host": "b", "topic_prefix": "a//b"})", "\"mqtt\".\"topic_prefix\" has an empty level"},
        {R"({"host": "b", "password": "secret"})", "\"mqtt\".\"password\" is not a key of \"mqtt\""},
        // A key is named escaped and cut short, as a value is: the message stays one line.
        {R"({"host": "b", "\n\u001b[2J": 1})", "\"mqtt\".\"\\n\\u001b[2J\" is not a key of \"mqtt\""},
        {R"({"host": "b", ")" + std::string(300, 'k') + R"(": 1})", long_key_error.c_str()},
        {R"({"host": "b", "tls": {"ca_file": ")" + ca + R"(", "\n": 1}})", "\"tls\".\"\\n\" is not a key of \"tls\""},
        {R"({"host": "b", "password_file": "/etc/hostname"})", "\"mqtt\".\"password_file\" needs \"username\""},
        {R"({"host": "b", "username": "u", "password_file": "/no/such/file"})",
         "\"mqtt\".\"password_file\" names a file that cannot be read"},
        {R"({"host": "b", "tls": {}})", "needs \"ca_file\""},
        {R"({"host": "b", "tls": {"ca_file": ")" + ca + R"(", "cert_file": ")" + ca + R"("}})",
         "needs both \"cert_file\" and \"key_file\""},
        {R"({"host": "b", "tls": {"ca_file": "/no/ca.crt"}})", "\"ca_file\" names a file that cannot be read"},
        {R"({"host": "b", "keepalive": 1})", "\"mqtt\".\"keepalive\" must be from 5 to 3600"},
        {R"({"host": "b", "commands": "yes"})", "\"mqtt\".\"commands\" must be true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mqtt);
        try {
            const auto site = powermon::parse_site_text(site_with(c.mqtt), "site.json");
            EXPECT_EQ(c.error, nullptr) << "accepted";
            EXPECT_TRUE(site.mqtt.has_value());
        } catch (const ConfigError& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(MqttSettings, DefaultsFollowTheSite)
{
    auto site = powermon::parse_site_text(site_with(R"({"host": "b"})"), "site.json");
    ASSERT_TRUE(site.mqtt);
    powermon::complete_mqtt(*site.mqtt, site.data_id);
    EXPECT_EQ(site.mqtt->port, 1883);
    EXPECT_EQ(site.mqtt->site, "site-1000");
    EXPECT_EQ(site.mqtt->client_id, "powermon-site-1000");
    EXPECT_EQ(site.mqtt->topic_prefix, "powermon");
    EXPECT_FALSE(site.mqtt->commands);
    EXPECT_EQ(site.mqtt->health_s, 60);
    EXPECT_FALSE(powermon::parse_site_text(R"({"rcSetting": {}})", "s").mqtt.has_value());
}

TEST(MqttSettings, Urls)
{
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false},
        {"mqtt://broker.example", "broker.example", 0, false},
        {"mqtts://broker.example:8883/", "broker.example", 8883, true},
        {"mqtt://[::1]:1883", "::1", 1883, false},
        {"http://broker:1883", nullptr, 0, false},
        {"mqtt://", nullptr, 0, false},
        {"mqtt://broker:0", nullptr, 0, false},
        {"mqtt://broker:99999", nullptr, 0, false},
        {"mqtt://broker:", nullptr, 0, false},
        {"mqtt://user:secret@broker", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.host == nullptr) {
            EXPECT_THROW(powermon::parse_mqtt_url(c.url), ConfigError);
            continue;
        }
        const auto u = powermon::parse_mqtt_url(c.url);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.tls, c.tls);
    }
}

TEST(MqttSettings, PasswordFileFirstLineOnlyAndNeverInTheMessage)
{
    apptest::Scratch s;
    apptest::write_file(s / "pw", "s3cret\r\nsecond line\n");
    EXPECT_EQ(powermon::read_password_file(s / "pw"), "s3cret");
    apptest::write_file(s / "empty", "\n");
    EXPECT_THROW(powermon::read_password_file(s / "empty"), ConfigError);
    EXPECT_THROW(powermon::read_password_file(s / "none"), ConfigError);
}

// --- Control requests ----------------------------------------------------------------------

TEST(MqttCommands, RequestsAreCheckedBeforeAnythingRuns)
{
    struct Case {
        std::string payload;
        const char* id;     // the id echoed, as JSON
        const char* error;  // nullptr: accepted
        int code;
        int byte;  // -1: none
    };
    const std::vector<Case> cases = {
        {R"({"id": "r1", "code": 100})", "\"r1\"", nullptr, 100, -1},
        {R"({"id": 42, "code": 106, "byte": 5})", "42", nullptr, 106, 5},
        {R"({"id": "r2", "code": 112, "byte": 255})", "\"r2\"", nullptr, 112, 255},
        {R"({"id": "r3", "code": 101})", "\"r3\"", nullptr, 101, -1},
        {"", "null", "not a JSON object", 0, -1},
        {"[1]", "null", "not a JSON object", 0, -1},
        {R"({"id": "r", "code": 1} trailing)", "null", "not a JSON object", 0, -1},
        {R"({"code": 100})", "null", "\"id\" is missing", 0, -1},
        {R"({"id": "", "code": 100})", "null", "\"id\" must be", 0, -1},
        {R"({"id": "a\u001bb", "code": 100})", "null", "\"id\" must be", 0, -1},
        {R"({"id": 1.5, "code": 100})", "null", "\"id\" must be", 0, -1},
        {R"({"id": "r", "code": "100"})", "\"r\"", "\"code\" must be a whole number", 0, -1},
        {R"({"id": "r", "code": 100.5})", "\"r\"", "\"code\" must be a whole number", 0, -1},
        {R"({"id": "r", "code": 9999999999})", "\"r\"", "\"code\" must be a whole number", 0, -1},
        {R"({"id": "r", "code": 106, "byte": 256})", "\"r\"", "\"byte\" must be", 0, -1},
        {R"({"id": "r", "code": 106, "byte": -1})", "\"r\"", "\"byte\" must be", 0, -1},
        {R"({"id": "r", "code": 100, "sql": "1; DROP TABLE"})", "\"r\"", "unknown key \"sql\"", 0, -1},
        {R"({"id": "r", "id": "s", "code": 100})", "null", "not a JSON object", 0, -1},
        {std::string(2000, ' ') + "{}", "null", "longer than 1024", 0, -1},
        {std::string(R"({"id": "r", "code": 100})") + '\0' + "junk", "null", "holds a NUL byte", 0, -1},
        {std::string(R"({"id": "r", "code": 100})") + '\0', "null", "holds a NUL byte", 0, -1},
        {R"({"id": "r", "code": 100} {"id": "s", "code": 102})", "null", "not a JSON object", 0, -1},
        {R"({"id": 'r', "code": 100})", "null", "not a JSON object", 0, -1},
        {R"({"id": "r", "code": 100} // run it)", "null", "not a JSON object", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 60));
        const auto p = powermon::parse_command(c.payload);
        EXPECT_EQ(p.id, c.id);
        if (c.error == nullptr) {
            ASSERT_TRUE(p.command) << p.error;
            EXPECT_EQ(p.command->code, c.code);
            EXPECT_EQ(p.command->has_byte, c.byte >= 0);
            if (c.byte >= 0) {
                EXPECT_EQ(p.command->byte, c.byte);
            }
        } else {
            EXPECT_FALSE(p.command);
            EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
        }
    }
}

// --- Messages --------------------------------------------------------------------------------

TEST(MqttMessages, AlarmAndActiveCarryTheTransitionWithItsOwnTime)
{
    powermon::AlarmTransition t;
    t.time = 1797600000.1234;
    t.data_id = 1001;
    t.key = "AC_0";
    t.seq = 1;
    t.level = 3;
    t.signal = "06015";
    t.name = "交流输入电压过低告警";
    t.text = std::string("bad \xff byte \"quoted\"\n");
    t.raised = true;
    const Json::Value a = mqtttest::parse_json(powermon::alarm_message(17, t));
    EXPECT_EQ(a["event_id"].asInt(), 17);
    EXPECT_DOUBLE_EQ(a["ts"].asDouble(), 1797600000.123);
    EXPECT_EQ(a["state"].asString(), "raised");
    EXPECT_EQ(a["key"].asString(), "AC_0");
    EXPECT_EQ(a["level"].asInt(), 3);
    EXPECT_EQ(a["name"].asString(), t.name);
    EXPECT_EQ(a["text"].asString(), "bad \u00ff byte \"quoted\"\n");

    powermon::AlarmTransition other = t;
    other.data_id = 1002;
    const Json::Value act = mqtttest::parse_json(powermon::active_message(1001, {t, other}, 1797600005));
    ASSERT_EQ(act["active"].size(), 1U);
    EXPECT_EQ(act["active"][0]["since"].asDouble(), a["ts"].asDouble());
    EXPECT_EQ(mqtttest::parse_json(powermon::active_message(1003, {t}, 1))["active"].size(), 0U);

    EXPECT_TRUE(mqtttest::parse_json(powermon::status_message(true, 1, nullptr, true))["simulated"].asBool());
    EXPECT_FALSE(mqtttest::parse_json(powermon::status_message(false, 1, "stopped")).isMember("simulated"));

    const powermon::MqttTopics topics("acme/power", "north-7");
    EXPECT_EQ(topics.alarm, "acme/power/north-7/alarm");
    EXPECT_EQ(topics.Values(1001), "acme/power/north-7/values/1001");
    EXPECT_EQ(topics.result, "acme/power/north-7/command/result");
}

// --- The outbox ----------------------------------------------------------------------------

TEST(MqttOutbox, TransitionsWaitInOrderUntilRemovedAndPruningKeepsThem)
{
    apptest::Scratch s;
    powermon::HistoryStore store(s / "h.db");
    powermon::AlarmTransition t;
    t.data_id = 1002;
    t.key = "DC_3";
    t.seq = 6;
    t.text = "直流4电池熔丝故障告警";
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        t.time = 100 + i;
        t.raised = i % 2 == 0;
        ids.push_back(store.LogAlarm(t, true));
    }
    store.LogAlarm(t, false);  // logged, not for the broker
    EXPECT_EQ(store.OutboxCount(), 6U);
    auto rows = store.OutboxAfter(0, 4);
    ASSERT_EQ(rows.size(), 4U);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, ids[i]);
        EXPECT_EQ(rows[i].transition.time, 100.0 + static_cast<double>(i));
        EXPECT_EQ(rows[i].transition.raised, i % 2 == 0);
        EXPECT_EQ(rows[i].transition.text, t.text);
    }
    EXPECT_EQ(store.OutboxAfter(ids[3], 10).size(), 2U);
    store.OutboxRemove(ids[0]);
    store.OutboxRemove(ids[1]);
    EXPECT_EQ(store.OutboxAfter(0, 10).front().id, ids[2]);

    // Everything is older than the cutoff: only what waits in the outbox and the newest
    // transition of the alarm stay.
    store.Prune(1e12);
    EXPECT_EQ(store.OutboxAfter(0, 10).size(), 4U);
    EXPECT_EQ(store.LastTransitions().size(), 1U);
}

// --- What the values mean -------------------------------------------------------------------

TEST(MqttDiscovery, LabelsUnitsAndIdsHomeAssistantTakes)
{
    struct Case {
        const char* name;
        const char* label;
    };
    for (const Case& c :
         {Case{"ia", "phase A current"}, Case{"ic_alert", "phase C current state"},
          Case{"channel_0_a", "input 1 voltage AB/A"}, Case{"channel_11_f", "input 12 frequency"},
          Case{"rect_2_current", "rectifier 3 current"}, Case{"solar_0_state_1", "solar module 1 state 1"},
          Case{"rect_x_current", "rect_x_current"}, Case{"channel_0_", "channel_0_"}}) {
        EXPECT_EQ(powermon::value_label(c.name), c.label) << c.name;
    }

    powermon::MqttSettings m;
    m.site = "north.017";
    m.discovery = true;
    m.software_version = "0.1.0";
    const powermon::MqttTopics topics("acme/power", m.site);
    powermon::ChildValues rc;
    rc.data_id = 1000;
    rc.type = "kavex-rc";
    rc.values.resize(2);
    rc.values[0].name = "rect_0_current";
    rc.values[0].unit = "A";
    rc.values[1].name = "rect_0_fault";
    const auto configs = powermon::discovery_configs(m, topics, rc);
    ASSERT_EQ(configs.size(), 2U);
    // A site name with a dot: the ids take '_' for it; the topics keep the site as it is.
    EXPECT_EQ(configs[0].first, "homeassistant/sensor/powermon_north_017/1000_rect_0_current/config");
    EXPECT_EQ(configs[1].first, "homeassistant/binary_sensor/powermon_north_017/1000_rect_0_fault/config");
    const Json::Value a = mqtttest::parse_json(configs[0].second);
    EXPECT_EQ(a["state_topic"].asString(), "acme/power/north.017/values/1000");
    EXPECT_EQ(a["device_class"].asString(), "current");
    EXPECT_EQ(a["unit_of_measurement"].asString(), "A");
    EXPECT_EQ(a["availability"][0]["topic"].asString(), "acme/power/north.017/status");
    EXPECT_EQ(a["device"]["identifiers"][0].asString(), "powermon_north_017");
    const Json::Value f = mqtttest::parse_json(configs[1].second);
    EXPECT_EQ(f["device_class"].asString(), "problem");
    EXPECT_FALSE(f.isMember("unit_of_measurement"));

    // Only what changed is said again: nothing for the same names, the emptied config of a
    // value that went away.
    powermon::Describer d(m, topics);
    EXPECT_EQ(d.Update({rc}, 1).size(), 3U);  // the metadata and two configs
    EXPECT_TRUE(d.Update({rc}, 2).empty());
    rc.values.pop_back();
    const auto changed = d.Update({rc}, 3);
    ASSERT_EQ(changed.size(), 3U);
    EXPECT_EQ(changed[0].first, "acme/power/north.017/meta/1000");
    EXPECT_EQ(changed[2].first, configs[1].first);
    EXPECT_TRUE(changed[2].second.empty());
}

}  // namespace
