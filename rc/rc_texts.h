// Every text the rectifier and solar units write: log lines (rendered by InfoLog, "{}" takes the
// next argument, the data id first) and the rule keys, signal ids and alarm texts handed to the
// alarm engine. The controller's alarm engine and the site's log tooling match on these, so the
// fixed ones are kept byte for byte.
#pragma once

#include <string_view>

#include "host/unit_common.h"

namespace rc_text {

// --- Rectifier and parameter parsers ---
inline constexpr const char* kP41_41 = "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_41 p is {} not {}";
inline constexpr const char* kP41_43 = "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_43 p is {}, not {}";
inline constexpr const char* kP41_44 = "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_44 p is {}, not {}";
inline constexpr const char* kCount41_44 =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} parse p41_44 channel_count not equal {} != {} ";
inline constexpr const char* kP42_46 = "VRN22K:ProcotolError parse42_46 {} p:{} != {}";
// (data id, bytes the layout needed up to the end of the part that ran past the data, size)
inline constexpr const char* kOverflow41_41 =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_41 read overflow {} - {}";
inline constexpr const char* kOverflow41_43 =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_43 read overflow {} - {}";
inline constexpr const char* kOverflow41_44 =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read 41_44 read overflow {} - {}";
// (data id, the module count known so far, the count taken from the unit)
inline constexpr const char* kModulesChanged = "PMBusPowerRC {} rectifier modules {} -> {}";
inline constexpr const char* kSolarModulesChanged = "KAVEXRC {} solar modules {} -> {}";
// (data id, reply name, size, head length)
inline constexpr const char* kShortHeadRc =
    "PMBusPowerRC<TeleRC,TeleRCChannel,RT_RC>:ProcotolError {} read {} data of {} bytes is shorter than its head of {}";

// --- Solar parsers ---
inline constexpr const char* kP43_41 = "KAVEXRC:ProcotolError {} read 43_41 p is {} not 7";
inline constexpr const char* kOverflow43_41 = "PKAVEXRC {} read 43_41 in channel overflow {} - {}";
inline constexpr const char* kP43_43 = "KAVEXRC:ProcotolError {} read 43_43 p is {}, not 6";
inline constexpr const char* kOverflow43_43 = "KAVEXRC {} read 43_43 read overflow {} - {}";
inline constexpr const char* kCount43_44 = "KAVEXRC {} parse p43_44 channel_count not equal {} != {} ";
inline constexpr const char* kP43_44 = "KAVEXRC {} read 43_44 p is {}, not 8";
inline constexpr const char* kOverflow43_44 = "KAVEXRC {} read 43_44 read overflow {} - {}";
inline constexpr const char* kShortHeadSolar = "KAVEXRC:ProcotolError {} read {} data of {} bytes is shorter than its head of {}";

// --- Data queries ---
inline constexpr const char* kNotReady = host::kValueNotReady;
inline constexpr const char* kTimedOut = host::kValueTimedOut;

// --- Module fault rules of the round completion ---
inline constexpr int kFaultLevel = 2;
inline constexpr std::string_view kFaultSignal = "06024";
inline constexpr std::string_view kFaultName = "整流模块故障告警";
inline constexpr std::string_view kRcFaultKey = "RC_0";
inline constexpr std::string_view kRcFaultPrefix = "模块";
inline constexpr std::string_view kSolarFaultKey = "SOLR_RC_0";
inline constexpr std::string_view kSolarFaultPrefix = "太阳能模块";

// --- Per-module alarm rules of the KAVEX unit ---
inline constexpr std::string_view kAlarmTextPrefix = "模块";

}  // namespace rc_text
