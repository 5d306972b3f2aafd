// Every text the DC unit writes: the parsers' log lines (rendered by InfoLog, "{}" takes the next
// argument, the data id first) and the rule keys, signal ids and alarm texts of its rules. The
// controller's alarm engine and the site's log tooling match on these, so they are kept byte for
// byte.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/unit_common.h"

namespace dc_text {

// --- Value queries ---
inline constexpr const char* kNotReady = host::kValueNotReady;
inline constexpr const char* kTimedOut = host::kValueTimedOut;

// --- Parsers ---
inline constexpr const char* kM42_41 = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_m is {}, MAX_M is {}";
inline constexpr const char* kN42_41 = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_n is {}, MAX_N is {}";
inline constexpr const char* kP42_41 =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read p_count is {}, support user_p max is {}";
inline constexpr const char* kP42_44 = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read 42_44 p is {},  alert_p is {}";
// A block that runs past the bytes the reply had left: (data id, bytes the block needs, given).
inline constexpr const char* kShort42_41 =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} parse 42_41 block needs {} bytes, {} given";
inline constexpr const char* kShort42_44 =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} parse 42_44 block needs {} bytes, {} given";

// --- Rules of the round completion ---
constexpr std::uint8_t kVoltageLow = 1;   // v_alert
constexpr std::uint8_t kVoltageHigh = 2;  // v_alert
constexpr std::uint8_t kFuseFault = 3;    // fuse_alert
struct VoltageRule {
    std::string_view key;
    int level;
    std::string_view signal;
    std::string_view name;  // also the alarm text
    std::uint8_t state;
};
inline constexpr VoltageRule kVoltageRules[] = {
    {"DC_0", 3, "06008", "输出电压过低告警", kVoltageLow},
    {"DC_1", 3, "06009", "输出电压过高告警", kVoltageHigh},
};
inline constexpr std::string_view kFuseKey = "DC_3";
constexpr int kFuseLevel = 1;
inline constexpr std::string_view kFuseSignal = "06001";
inline constexpr std::string_view kFuseName = "电池熔丝故障告警";
inline constexpr std::string_view kFuseTextHead = "直流";  // then the fuse number, then kFuseName

}  // namespace dc_text
