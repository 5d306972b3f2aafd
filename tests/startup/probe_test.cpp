// What powermon reads from a unit's analog replies about its make-up, and the site file the
// probe writes from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/common/errors.h"
#include "app/controller/alarm_engine.h"
#include "app/outputs/display.h"
#include "app/site/unit_counts.h"
#include "app/startup/probe.h"
#include "app/startup/site_config.h"
#include "bytes.h"

namespace {

using fixture::hex;

// The INFO of a captured AC analog reply: flag 11, 1 panel, 1 input 220.0/221.0/219.5 V,
// 50.0 Hz, no user values, currents 10.0/10.5/11.0 A.
const std::string kOnePanel = "11 01 01 00005C43 00005D43 00805B43 00004842 00 00002041 00002841 00003041";
// The panel block of the same reply without the head (flag, count).
const std::string kPanel = "01 00005C43 00005D43 00805B43 00004842 00 00002041 00002841 00003041";

TEST(UnitCounts, AcPanelsAndInputsReadWithEveryLengthChecked)
{
    struct Case {
        const char* name;
        std::string info;
        int panels;  // -1: not told
        std::vector<unsigned> inputs;
    };
    const Case cases[] = {
        {"captured reply", kOnePanel, 1, {1}},
        {"two panels, second with two inputs and two user values",
         "00 02 " + kPanel + " 02" + " 00000000 00000000 00000000 00000000 00" +
             " 00000000 00000000 00000000 00000000 02 00000000 00000000" + " 00000000 00000000 00000000",
         2,
         {1, 2}},
        {"cut inside the currents", kOnePanel.substr(0, kOnePanel.size() - 9), 1, {}},
        {"count claims more panels than follow", "11 03 " + kPanel, 3, {1}},
        {"user value count runs past the end", "11 01 01 00005C43 00005D43 00805B43 00004842 FF 00002041", 1, {}},
        {"no panels", "00 00", 0, {}},
        {"flag only", "11", -1, {}},
        {"empty", "", -1, {}},
    };
    for (const auto& c : cases) {
        const auto info = hex(c.info);
        const auto panels = powermon::panels_in_reply(info.data(), info.size());
        EXPECT_EQ(panels ? static_cast<int>(*panels) : -1, c.panels) << c.name;
        EXPECT_EQ(powermon::ac_inputs_in_reply(info.data(), info.size()), c.inputs) << c.name;
    }
}

TEST(UnitCounts, ModulesAtByteFiveAndPlainWords)
{
    const auto reply = hex("00 00004842 04 00002041 00");
    EXPECT_EQ(powermon::modules_in_reply(reply.data(), reply.size()), 4U);
    EXPECT_FALSE(powermon::modules_in_reply(reply.data(), 5).has_value());
    EXPECT_EQ(powermon::panel_mismatch(2, 2, "AC panel"), "");
    EXPECT_EQ(powermon::panel_mismatch(1, 2, "AC panel"), "the unit reports 1 AC panel, the site file lists 2");
    EXPECT_EQ(powermon::panel_mismatch(0, 1, "DC panel"), "the unit reports 0 DC panels, the site file lists 1");
}

TEST(ProbeSite, ListsThePanelsWithFreshIdsAndPowermonAcceptsIt)
{
    powermon::ProbeResult r;
    r.port = "/dev/ttyUSB0";
    r.line.baud = 19200;
    r.line.address = 7;
    r.line.version = 0x20;
    r.ac_panels = 2;
    r.dc_panels = 0;
    const std::string text = powermon::probe_site(r, 5000);
    const powermon::SiteConfig site = powermon::parse_site_text(text, "probed");
    EXPECT_EQ(site.port, "/dev/ttyUSB0");
    EXPECT_EQ(site.baud, 19200);
    EXPECT_EQ(site.address, 7);
    EXPECT_EQ(site.version, 0x20);
    EXPECT_EQ(site.data_id, 5000U);
    ASSERT_EQ(site.root["acSetting"].size(), 2U);
    EXPECT_EQ(site.root["acSetting"][0]["data_id"].asUInt(), 5001U);
    EXPECT_EQ(site.root["acSetting"][1]["data_id"].asUInt(), 5002U);
    EXPECT_EQ(site.root["dcSetting"].size(), 0U);
    EXPECT_EQ(site.root["rcSetting"]["data_id"].asUInt(), 5000U);

    r.built_in = true;
    EXPECT_FALSE(powermon::parse_site_text(powermon::probe_site(r, 1), "probed").root.isMember("port"))
        << "a built-in unit's terminal is not worth keeping";

    r.dc_panels.reset();
    EXPECT_THROW(powermon::probe_site(r, 1), powermon::ConfigError) << "a count not told is not guessed";
}

// A DC panel's battery fuse alarm, as the view lists it.
powermon::AlarmTransition battery_fuse_alarm()
{
    powermon::AlarmTransition fuse;
    fuse.data_id = 1002;
    fuse.key = "DC_3";
    fuse.seq = 6;
    fuse.level = 1;
    fuse.name = "电池熔丝故障告警";
    fuse.text = "直流4电池熔丝故障告警";
    return fuse;
}

// A view with every kind of line and field: restored, a site problem, the page, a silence; an AC
// panel with two inputs (one value refused with a control byte in its text, one phase current
// state out of the list), a DC panel that lacks its current, rectifiers and a solar module with
// every fault byte reading; two alarms and the recent log. Names the view does not look for, or
// only after a gap, and a second value of a name are not shown.
powermon::Snapshot full_view_snapshot()
{
    using powermon::NamedValue;
    auto num = [](const std::string& n, float v) { return NamedValue{n, true, v, ""}; };
    auto refused = [](const std::string& n, const char* why) { return NamedValue{n, false, 0, why}; };
    powermon::Snapshot s;
    s.port = "/dev/ttyUSB0";
    s.page = "http://127.0.0.1:8080/";
    s.rounds = 12;
    s.after = "restore";
    s.silent_seconds = 7.4;
    s.site_problem = "the unit reports 2 AC panels, the site file lists 1; run powermon probe";
    powermon::ChildValues ac{1001, "kavex-ac", {}};
    ac.values = {num("ia", 15.25F),           num("ib", -0.04F),
                 num("ic", 1234.56F),         num("ia_alert", 1),
                 num("ib_alert", 2.5F),       refused("ic_alert", "数据已超时"),
                 num("channel_0_a", 220.04F), num("channel_0_b", 0),
                 num("channel_0_c", 219.5F),  num("channel_0_f", 49.987F),
                 num("channel_1_a", 380.15F), refused("channel_1_b", "bad\x1b[2Jtext"),
                 num("channel_1_c", 1e9F),    num("channel_1_f", 60.005F),
                 num("channel_3_a", 1),       num("ia", 99),
                 num("channel_01_a", 1)};
    powermon::ChildValues dc{1002, "kavex-dc", {num("v", 53.456F)}};
    powermon::ChildValues other{1003, "kavex-xx", {num("v", 1)}};
    powermon::ChildValues rc{1000, "kavex\x07-rc", {num("voltage", 53.5F), refused("solar_voltage", "数据已超时")}};
    const float faults[] = {0, 1, 2.5F};
    for (int k = 0; k < 3; ++k) {
        const std::string p = "rect_" + std::to_string(k) + "_";
        rc.values.push_back(num(p + "current", 8.06F * static_cast<float>(k)));
        rc.values.push_back(num(p + "fault", faults[k]));
        for (int j = 1; j <= 3; ++j)
            rc.values.push_back(num(p + "state_" + std::to_string(j), static_cast<float>(j * k)));
        for (int j = 1; j <= 7; ++j) rc.values.push_back(num(p + "value_" + std::to_string(j), 1.5F));
    }
    rc.values.push_back(refused("solar_0_current", "数据已超时"));
    rc.values.push_back(num("solar_0_fault", 0));
    rc.values.push_back(num("solar_0_state_1", 1));
    rc.values.push_back(num("solar_0_state_3", 3));
    rc.values.push_back(num("rect_01_current", 5));
    rc.values.push_back(num("rect_4_current", 5));
    rc.values.push_back(num("rect_0_fault", 1));
    s.children = {ac, dc, other, rc};
    const powermon::AlarmTransition fuse = battery_fuse_alarm();
    powermon::AlarmTransition odd = fuse;
    odd.level = 7;
    odd.key = "k\x1b";
    // Older than the fuse, but less urgent: shown after it.
    powermon::AlarmTransition low = fuse;
    low.data_id = 1001;
    low.key = "AC_0";
    low.seq = 12;
    low.level = 3;
    low.name = "交流输入电压过低告警";
    low.text = "交流屏2输入线/相电压AB/A";
    low.time = fuse.time - 60;
    s.alarms = {low, fuse, odd};
    s.simulated = true;
    s.model = "KAVEX\x1b";
    s.recent_log = {"2026-12-19 03:34:21.856 info master 1000", "warn \x1b[31mred"};
    return s;
}

// The view as a person reads it, byte for byte, from the line under the clock on.
TEST(View, EveryLineAndFieldAsWritten)
{
    const std::string view = powermon::Display::Render(full_view_snapshot());
    const std::string head = "completed rounds: 12 (restored from the history store)\n";
    ASSERT_NE(view.find(head), std::string::npos) << view;
    EXPECT_EQ(view.substr(view.find(head) + head.size()),
              R"(  SIMULATED: the built-in simulated unit is polled; its values are invented
  model KAVEX\x1B
  the unit reports 2 AC panels, the site file lists 1; run powermon probe
  status page http://127.0.0.1:8080/
  no reply from the unit for 7 s
AC panel 1 (data id 1001, kavex-ac)
  phase currents        A 15.2 A  B -0.0 A  C 1234.6 A
  phase current alarms  A low  B state 2.5  C 数据已超时
  input 1  line/phase voltage AB/A 220.0 V  BC/B 0.0 V  CA/C 219.5 V  frequency 49.99 Hz
  input 2  line/phase voltage AB/A 380.1 V  BC/B bad\x1B[2Jtext  CA/C 1000000000.0 V  frequency 60.01 Hz
DC panel 1 (data id 1002, kavex-dc)
  output voltage 53.46 V  load current -
rectifier and solar modules (data id 1000, kavex\x07-rc)
  rectifier group voltage 53.50 V  solar group voltage 数据已超时
  rectifier 1  current 0.0 A  fault no  states 0/0/0
  rectifier 2  current 8.1 A  fault FAULT  states 1/2/3
  rectifier 3  current 16.1 A  fault state 2.5  states 2/4/6
  solar module 1  current 数据已超时  fault no  states 1/-/3
active alarms: 3 (levels: 1 critical, 2 major, 3 minor, 4 warning)
  level 1 critical device 1002 DC_3 #6: battery fuse 4 blown (电池熔丝故障告警 直流4电池熔丝故障告警)
  level 3 minor    device 1001 AC_0 #12: AC input 2: voltage AB/A low (交流输入电压过低告警 交流屏2输入线/相电压AB/A)
  level 7          device 1002 k\x1B #6: 电池熔丝故障告警 直流4电池熔丝故障告警
recent log:
  2026-12-19 03:34:21.856 info master 1000
  warn \x1B[31mred
)") << view;
}

// The view writes its figures as the formatter writes "{:.Nf}": halves of the last place go to
// the even digit, a negative value that rounds to zero keeps its sign, and what is not finite or
// too large for an integer is written all the same.
TEST(View, FiguresRoundAsTheFormatterRoundsThem)
{
    for (const float f : {0.25F, 0.35F, 2.5F, 3.5F, -0.04F, -0.0F, 0.005F, 0.015F, 60.005F, 1e15F, 4.6e13F, 1e30F,
                          -1e30F, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()}) {
        SCOPED_TRACE(fmt::format("{}", f));
        powermon::Snapshot s;
        powermon::ChildValues dc{1002, "kavex-dc", {{"v", true, f, ""}, {"i", true, f, ""}}};
        powermon::ChildValues rc{1000, "kavex-rc", {{"rect_0_current", true, f, ""}, {"rect_0_state_1", true, f, ""}}};
        s.children = {dc, rc};
        const std::string view = powermon::Display::Render(s);
        EXPECT_NE(view.find(fmt::format("  output voltage {:.2f} V  load current {:.1f} A\n", f, f)), std::string::npos)
            << view;
        EXPECT_NE(view.find(fmt::format("  rectifier 1  current {:.1f} A  fault -  states {:.0f}/-/-\n", f, f)),
                  std::string::npos)
            << view;
    }
}

// Only the null device itself counts as the place where the view would be lost: another
// character device, a pipe or a file gets every view.
TEST(View, DrawnForNobodyOnlyOnTheNullDevice)
{
    struct Case {
        const char* what;
        std::FILE* out;
        bool null;
    };
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* pipe_end = ::fdopen(fds[1], "w");
    const Case cases[] = {{"/dev/null", std::fopen("/dev/null", "w"), true},
                          {"/dev/zero", std::fopen("/dev/zero", "w"), false},
                          {"a pipe", pipe_end, false},
                          {"a file", std::tmpfile(), false}};
    for (const Case& c : cases) {
        ASSERT_NE(c.out, nullptr) << c.what;
        EXPECT_EQ(powermon::null_device(c.out), c.null) << c.what;
        std::fclose(c.out);
    }
    ::close(fds[0]);
}

// The view names what each figure is, its unit, the phase current states and the alarm levels.
TEST(View, EveryFigureLabelledAndTheAlarmLevelsNamed)
{
    powermon::Snapshot s;
    s.port = "/dev/ttyUSB0";
    s.rounds = 3;
    s.site_problem = "the unit reports 2 AC panels, the site file lists 1; run powermon probe";
    powermon::ChildValues ac;
    ac.data_id = 1001;
    ac.type = "kavex-ac";
    auto num = [](const char* n, float v) { return powermon::NamedValue{n, true, v, ""}; };
    ac.values = {num("ia", 15.25F), num("ib", 0), num("ic", 14), num("ia_alert", 0), num("ib_alert", 3),
                 num("ic_alert", 9), num("channel_0_a", 220.04F), num("channel_0_b", 0), num("channel_0_c", 219.5F),
                 num("channel_0_f", 49.987F)};
    powermon::ChildValues dc;
    dc.data_id = 1002;
    dc.type = "kavex-dc";
    dc.values = {powermon::NamedValue{"v", false, 0, "数据已超时"}, num("i", 40.06F)};
    s.children = {ac, dc};
    const powermon::AlarmTransition fuse = battery_fuse_alarm();
    powermon::AlarmTransition odd = fuse;
    odd.level = 7;
    s.alarms = {fuse, odd};

    const std::string view = powermon::Display::Render(s);
    for (const char* part : {
             "completed rounds: 3",
             "  the unit reports 2 AC panels, the site file lists 1; run powermon probe\n",
             "phase currents        A 15.2 A  B 0.0 A  C 14.0 A",
             "phase current alarms  A normal  B missing  C state 9",
             "input 1  line/phase voltage AB/A 220.0 V  BC/B 0.0 V  CA/C 219.5 V  frequency 49.99 Hz",
             "output voltage 数据已超时  load current 40.1 A",
             "active alarms: 2 (levels: 1 critical, 2 major, 3 minor, 4 warning)",
             "level 1 critical device 1002 DC_3 #6: battery fuse 4 blown (电池熔丝故障告警 直流4电池熔丝故障告警)\n",
             "level 7          device 1002",
         }) {
        EXPECT_NE(view.find(part), std::string::npos) << part << " in\n" << view;
    }
    // --lang unit: the unit's own texts first.
    s.lang = powermon::AlarmLanguage::Unit;
    EXPECT_NE(
        powermon::Display::Render(s).find(
            "level 1 critical device 1002 DC_3 #6: 电池熔丝故障告警 直流4电池熔丝故障告警 (battery fuse 4 blown)\n"),
        std::string::npos);
    EXPECT_EQ(powermon::alarm_level_name(4), "warning");
    EXPECT_EQ(powermon::alarm_level_name(0), "");
}

}  // namespace
