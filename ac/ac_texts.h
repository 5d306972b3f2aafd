// Every text the AC unit writes: value-query refusals, the parsers' log lines (rendered by
// InfoLog, "{}" takes the next argument, the data id first) and the rule keys, signal ids and
// alarm texts of its threshold rules. The controller's alarm engine and the site's log tooling
// match on these, so they are kept byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/unit_common.h"

namespace ac_text {

// --- Value queries ---
inline constexpr const char* kNotReady = host::kValueNotReady;
inline constexpr const char* kTimedOut = host::kValueTimedOut;
inline constexpr const char* kChannelRange = "通道参数越界";
inline constexpr const char* kNotProvided = "数据未提供";

// --- Parsers ---
inline constexpr const char* kP40_41 = "PMBusPowerAC:ProcotolError {} read 40_41 p is {} not {}";
inline constexpr const char* kOverflow40_41 = "PMBusPowerAC:ProcotolError {} read 40_41 read overflow {} - {}";
// This one is printf-style on purpose: the line is handed to the log unchanged.
inline constexpr const char* kM40_43 = "ProcotolError %u read 40_43 m is %d max %d";
inline constexpr const char* kP40_43 = "PMBusPowerAC:ProcotolError P{} read 40_43 p is {} not {}";
inline constexpr const char* kOverflow40_43 = "PMBusPowerAC:ProcotolError {} read 40_43 read overflow {} - {}";
inline constexpr const char* kM40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 m is {}";
inline constexpr const char* kP40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 p is {} not {}";
inline constexpr const char* kOverflow40_44 = "PMBusPowerAC:ProcotolError {} read 40_44 read overflow {} - {}";
// (data id, the input count known so far, the count taken from the unit)
inline constexpr const char* kInputsChanged = "PMBusPowerAC {} ac inputs {} -> {}";

// --- Threshold rules of the round completion ---

// Alarm states of voltages, frequency and currents.
constexpr std::uint8_t kStateLow = 1;
constexpr std::uint8_t kStateHigh = 2;
constexpr std::uint8_t kStateMissing = 3;

inline constexpr std::string_view kPanelPrefix = "交流屏";  // followed by the 1-based input number

enum class InputField { A, B, C, F };

struct InputRule {
    std::string_view key;
    std::string_view signal;
    int level;
    std::string_view name;
    std::string_view text;  // after the panel prefix
    InputField field;
    std::uint8_t state;
};

// Per input, in this order.
inline constexpr InputRule kInputRules[] = {
    {"AC_0", "06015", 3, "交流输入电压过低告警", "输入线/相电压AB/A", InputField::A, kStateLow},
    {"AC_1", "06015", 3, "交流输入电压过低告警", "输入线/相电压BC/B", InputField::B, kStateLow},
    {"AC_2", "06015", 3, "交流输入电压过低告警", "输入线/相电压CA/C", InputField::C, kStateLow},
    {"AC_3", "06019", 3, "交流输入频率过低告警", "频率", InputField::F, kStateLow},
    {"AC_4", "06014", 2, "交流输入电压过高告警", "输入线/相电压AB/A", InputField::A, kStateHigh},
    {"AC_5", "06014", 2, "交流输入电压过高告警", "输入线/相电压BC/B", InputField::B, kStateHigh},
    {"AC_6", "06014", 2, "交流输入电压过高告警", "输入线/相电压CA/C", InputField::C, kStateHigh},
    {"AC_7", "06018", 2, "交流输入频率过高告警", "频率", InputField::F, kStateHigh},
    {"AC_8", "06017", 2, "交流输入缺相告警", "输入线/相电压AB/A", InputField::A, kStateMissing},
    {"AC_9", "06017", 2, "交流输入缺相告警", "输入线/相电压BC/B", InputField::B, kStateMissing},
    {"AC_10", "06017", 2, "交流输入缺相告警", "输入线/相电压CA/C", InputField::C, kStateMissing},
};

enum class PhaseField { A, B, C };

struct PanelRule {
    std::string_view key;
    std::string_view name;
    PhaseField field;
    std::uint8_t state;
};

// Once per panel, after the per-input rules. There is no AC_11.
inline constexpr std::string_view kPanelRuleSignal = "06029";
constexpr int kPanelRuleLevel = 3;
inline constexpr std::string_view kPanelRuleText = "其他告警";
inline constexpr PanelRule kPanelRules[] = {
    {"AC_12", "A相输入电流低于下限", PhaseField::A, kStateLow},
    {"AC_13", "B相输入电流低于下限", PhaseField::B, kStateLow},
    {"AC_14", "C相输入电流低于下限", PhaseField::C, kStateLow},
    {"AC_15", "A相输入电流高于上限", PhaseField::A, kStateHigh},
    {"AC_16", "B相输入电流高于上限", PhaseField::B, kStateHigh},
    {"AC_17", "C相输入电流高于上限", PhaseField::C, kStateHigh},
    {"AC_18", "A相输入电流缺项", PhaseField::A, kStateMissing},
    {"AC_19", "B相输入电流缺项", PhaseField::B, kStateMissing},
    {"AC_20", "C相输入电流缺项", PhaseField::C, kStateMissing},
};

}  // namespace ac_text
