// What the operator is told of an alarm: the journal priority of each alarm line by its level,
// powermon's own alarms of the site raised and cleared through the engine like the unit's, and
// the English names of every alarm, as built in and as docs/alarm-names.md lists them.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/errors.h"
#include "app/controller/powermon_controller.h"
#include "app/outputs/event_writer.h"
#include "app/outputs/logging.h"
#include "app/site/alarm_names.h"
#include "app/store/history_store.h"
#include "app/store/store_sink.h"
#include "temp_db.h"

namespace {

using powermon::AlarmTransition;

// A controller over a real store, its log formatted as the journal reads it.
class SiteRig : public TempDb {
protected:
    void SetUp() override
    {
        TempDb::SetUp();
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        log_->set_formatter(powermon::journal_formatter());
        controller_ = std::make_shared<powermon::PowermonController>(
            events_, std::make_shared<spdlog::logger>("test", log_), nullptr);
        controller_->SetChildren(1000, {});
        // A short wait for the lock, so another writer stands for a store that fails at once.
        store_ = std::make_unique<powermon::StoreSink>(std::make_unique<powermon::HistoryStore>(path_, 20), 30,
                                                       std::make_shared<spdlog::logger>("test", log_),
                                                       [this] { return events_.Now(); });
        controller_->AttachStore(*store_);
    }
    void TearDown() override
    {
        controller_->Shutdown();
        controller_.reset();
        TempDb::TearDown();
    }
    std::vector<std::string> Lines(const std::string& part) const
    {
        std::vector<std::string> out;
        for (auto& l : log_->last_formatted()) {
            while (!l.empty() && l.back() == '\n') l.pop_back();
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    const AlarmTransition* Active(const std::string& key) const
    {
        active_ = controller_->ActiveAlarms();
        for (const auto& a : active_) {
            if (a.key == key) return &a;
        }
        return nullptr;
    }

    powermon::EventWriter events_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
    std::unique_ptr<powermon::StoreSink> store_;  // outlives the controller's Shutdown
    std::shared_ptr<powermon::PowermonController> controller_;
    mutable std::vector<AlarmTransition> active_;
};

rule_value rule(std::uint32_t level, const char* key, const char* name, const char* text, bool active)
{
    rule_value r;
    r.level = level;
    r.key = key;
    r.signal = "06001";
    r.name = name;
    r.text = text;
    r.active = active ? 1 : 0;
    r.seq = level;
    r.data_id = 1002;
    return r;
}

// Raised: level 1 at crit, 2 at err, 3 and 4 at warning; every clearance at notice.
TEST_F(SiteRig, AlarmLinesReachTheJournalAtThePriorityOfTheirLevel)
{
    struct Case {
        std::uint32_t level;
        const char* key;
        const char* text;
        const char* raised;  // the line's start, its priority first
    };
    const Case cases[] = {
        {1, "DC_3", "直流4电池熔丝故障告警",
         "<2>alarm raised: device 1002 DC_3 #1 [level 1 critical] battery fuse 4 blown ("},
        {2, "RC_0", "模块2整流模块故障告警",
         "<3>alarm raised: device 1002 RC_0 #2 [level 2 major] rectifier 2 failed ("},
        {3, "DC_0", "输出电压过低告警", "<4>alarm raised: device 1002 DC_0 #3 [level 3 minor] DC output voltage low ("},
        {4, "VRN22KAC_RC_2", "模块3其他告警",
         "<4>alarm raised: device 1002 VRN22KAC_RC_2 #4 [level 4 warning] rectifier 3: "},
    };
    std::vector<rule_value> up, down;
    for (const auto& c : cases) {
        up.push_back(rule(c.level, c.key, "name", c.text, true));
        down.push_back(rule(c.level, c.key, "name", c.text, false));
    }
    controller_->DoBatchCheckThreshold(1002, up);
    controller_->DoBatchCheckThreshold(1002, down);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto lines = Lines(std::string(" ") + c.key + " #");
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].rfind(c.raised, 0), 0U) << lines[0];
        EXPECT_EQ(lines[1].rfind("<5>alarm cleared: device 1002 " + std::string(c.key), 0), 0U) << lines[1];
    }
}

// The site's own conditions are alarms of the master (data id 1000), raised and cleared through
// the engine and the store like the unit's: the line lost and back, the model not confirmed
// and then confirmed.
TEST_F(SiteRig, SiteConditionsAreAlarmsOfTheMasterRaisedAndCleared)
{
    controller_->LineLost("/dev/ttyUSB0", "Input/output error");
    controller_->DrainWorker();
    const AlarmTransition* lost = Active("site.line_lost");
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->data_id, 1000U);
    EXPECT_EQ(lost->level, 2U);
    EXPECT_EQ(lost->text, "/dev/ttyUSB0: Input/output error");
    EXPECT_EQ(powermon::alarm_label(lost->key, lost->text), "the serial line is lost");
    controller_->LineBack("/dev/ttyUSB0", 12);
    controller_->DrainWorker();
    EXPECT_EQ(Active("site.line_lost"), nullptr);

    // The master polls without the model check until the unit answers its query.
    controller_->OnModelConfirmed(1000, false);
    controller_->DrainWorker();
    ASSERT_NE(Active("site.model_unconfirmed"), nullptr);
    EXPECT_EQ(Active("site.model_unconfirmed")->level, 3U);
    controller_->OnModelConfirmed(1000, true);
    controller_->DrainWorker();
    EXPECT_EQ(Active("site.model_unconfirmed"), nullptr);

    // Each transition is in the alarm log, and said in the log at its level's priority.
    powermon::HistoryReader reader(path_);
    int site_rows = 0;
    for (const auto& t : reader.AlarmLog({})) {
        if (t.key.rfind("site.", 0) == 0) ++site_rows;
    }
    EXPECT_EQ(site_rows, 4);  // each raised and cleared
    EXPECT_EQ(Lines("<3>alarm raised: device 1000 site.line_lost #0 [level 2 major] the serial line is lost: "
                    "/dev/ttyUSB0: Input/output error")
                  .size(),
              1U);
    EXPECT_EQ(Lines("<5>alarm cleared: device 1000 site.line_lost").size(), 1U);
}

// The panel counts the master read from the analog replies, against the site file (no AC or DC
// panel here): a difference raises the site's alarm with the counts, the counts agreeing again
// clear it; the alarm replies' counts are not the site's measure.
TEST_F(SiteRig, PanelCountsTheMasterReadAreWeighedAgainstTheSiteFile)
{
    constexpr unsigned char kAc = 0x40, kDc = 0x42, kAnalog = 0x41, kAlarm = 0x44;
    const struct {
        unsigned char group, type;
        unsigned reported;
        const char* text;  // the alarm's text after it; null: not up
    } steps[] = {
        {kAc, kAnalog, 0, nullptr},
        {kDc, kAlarm, 2, nullptr},
        {kAc, kAnalog, 2, "the unit reports 2 AC panels, the site file lists 0; run powermon probe"},
        {kDc, kAnalog, 1,
         "the unit reports 2 AC panels, the site file lists 0; the unit reports 1 DC panel, the site file lists 0; "
         "run powermon probe"},
        {kAc, kAnalog, 0, "the unit reports 1 DC panel, the site file lists 0; run powermon probe"},
        {kDc, kAnalog, 0, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.group) + "/" + std::to_string(s.type) + ": " + std::to_string(s.reported));
        controller_->OnUnitCount(s.group, s.type, s.reported);
        controller_->DrainWorker();
        const AlarmTransition* up = Active("site.config_mismatch");
        if (s.text == nullptr) {
            EXPECT_EQ(up, nullptr);
            continue;
        }
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->data_id, 1000U);
        EXPECT_EQ(up->text, s.text);
    }
    EXPECT_EQ(Lines("the unit's panels match the site file again").size(), 1U);
}

// A store that fails raises the site's alarm (not written while the store fails: that write
// would fail too); once it takes a write again the raising and the clearance are both logged.
TEST_F(SiteRig, AFailingStoreIsAnAlarmLoggedOnceTheStoreWorksAgain)
{
    const unsigned char image[] = {1, 2, 3};
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image);
    controller_->DrainWorker();
    const AlarmTransition* up = Active("site.store_failing");
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->level, 2U);
    EXPECT_NE(up->text.find("h.db: "), std::string::npos) << up->text;
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    controller_->SaveDeviceHistory(1001, "kavex-ac", image, sizeof image);
    controller_->DrainWorker();
    EXPECT_EQ(Active("site.store_failing"), nullptr);

    powermon::HistoryReader reader(path_);
    const auto log = reader.AlarmLog({});
    std::vector<std::string> states;
    for (const auto& t : log) {
        if (t.key == "site.store_failing") states.push_back(t.raised ? "raised" : "cleared");
    }
    EXPECT_EQ(states, (std::vector<std::string>{"cleared", "raised"}));  // newest first
    EXPECT_EQ(
        Lines("<3>alarm raised: device 1000 site.store_failing #0 [level 2 major] the history store fails: ").size(),
        1U);
}

// Every name is built in from the table and docs/alarm-names.md is that table; the input, fuse
// or module number comes from the unit's text.
TEST(AlarmNames, BuiltInDocumentedAndNumberedFromTheText)
{
    // POWERMON_WRITE_DOCS=1 writes the file anew from the table.
    if (std::getenv("POWERMON_WRITE_DOCS") != nullptr)
        std::ofstream(POWERMON_ALARM_NAMES_DOC) << powermon::alarm_names_markdown();
    std::ifstream doc(POWERMON_ALARM_NAMES_DOC);
    std::stringstream text;
    text << doc.rdbuf();
    EXPECT_EQ(text.str(), powermon::alarm_names_markdown())
        << "docs/alarm-names.md is not the built-in table: POWERMON_WRITE_DOCS=1 ctest -R AlarmNames writes it";

    struct Case {
        const char* key;
        const char* text;
        const char* label;
    };
    const Case cases[] = {
        {"DC_3", "直流10电池熔丝故障告警", "battery fuse 10 blown"},
        {"AC_8", "交流屏3输入线/相电压AB/A", "AC input 3: phase AB/A lost"},
        {"SOLR_RC_0", "太阳能模块2整流模块故障告警", "solar module 2 failed"},
        {"VRN22KAC_RC_7", "模块12模块过温告警状态", "rectifier 12 over-temperature"},
        {"KAVEX_AC_6", "市电切换失败", "mains switch-over failed"},
        {"AC_12", "其他告警", "phase A current below its lower limit"},
        {"DC_3", "电池熔丝故障告警", "battery fuse ? blown"},  // no number in the text
        {"no_such_rule", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(powermon::alarm_label(c.key, c.text), c.label) << c.key;
    // Every rule key of the unit's devices has a row, and every level is one of the four.
    std::size_t unit_rows = 0;
    for (const auto& n : powermon::alarm_names()) {
        EXPECT_GE(n.level, 1) << n.key;
        EXPECT_LE(n.level, 4) << n.key;
        if (!n.ours) ++unit_rows;
    }
    EXPECT_EQ(unit_rows, 11U + 9U + 8U + 3U + 2U + 8U + 1U);  // AC, AC panel, KAVEX_AC, DC, RC, VRN, model
    EXPECT_EQ(
        powermon::alarm_line_text("DC_3", "电池熔丝故障告警", "直流4电池熔丝故障告警", powermon::AlarmLanguage::Unit),
        "电池熔丝故障告警 直流4电池熔丝故障告警 (battery fuse 4 blown)");
    EXPECT_THROW(powermon::parse_alarm_language("zh"), powermon::ConfigError);
}

}  // namespace
