#include "ac/KAVEXAC.h"

#include <string_view>
#include <vector>

namespace {

// The unit's values in the user-defined alarm bytes.
constexpr std::uint8_t kTripped = 0x05;  // tripped air switch, broken surge protector
constexpr std::uint8_t kPowerFailure = 0xE1;
constexpr std::uint8_t kCommLost = 0xE2;
constexpr std::uint8_t kSwitchOverFailed = 0xE3;

constexpr int kAlarmLevel = 1;
constexpr std::string_view kAlarmName = "第0告警";

struct ModelRule {
    std::string_view key;
    std::string_view signal;
    std::string_view text;
    std::size_t byte;  // index into the first input's p40_44
    std::uint8_t value;
};

// Byte 7 is unused. Input 3's power failure has no byte of its own in the block; it follows
// byte 4 (input 2) until the unit's assignment says otherwise.
constexpr ModelRule kModelRules[] = {
    {"KAVEX_AC_0", "06022", "交流输入空开跳", 0, kTripped},
    {"KAVEX_AC_1", "06023", "交流输出空开跳", 1, kTripped},
    {"KAVEX_AC_2", "06013", "交流防雷器断", 2, kTripped},
    {"KAVEX_AC_3", "06029", "交流输入1停电", 3, kPowerFailure},
    {"KAVEX_AC_4", "06016", "交流输入2停电", 4, kPowerFailure},
    {"KAVEX_AC_5", "06016", "交流输入3停电", 4, kPowerFailure},
    {"KAVEX_AC_6", "06016", "市电切换失败", 5, kSwitchOverFailed},
    {"KAVEX_AC_7", "06020", "交流屏通讯中断", 6, kCommLost},
};

constexpr std::size_t kAlarmBytes = tele_c_kavex_ac_channel::p40_44_SIZE();
static_assert(kAlarmBytes == 8, "the model's rules read eight alarm bytes");

}  // namespace

KAVEXAC::KAVEXAC() { device_type_ = "kavex-ac"; }

KAVEXAC::~KAVEXAC() = default;

void KAVEXAC::DoImpCheckAlert()
{
    const std::vector<tele_c_kavex_ac_channel>& channels = RoundState().channels;
    // No block for the first input in the last alarm reply: no rules this round.
    if (channels.empty() || channels.front().p40_44_count != kAlarmBytes) return;
    const std::uint8_t* bytes = channels.front().p40_44;
    for (const ModelRule& rule : kModelRules) {
        ReportRule(kAlarmLevel, rule.key, rule.signal, kAlarmName, rule.text, bytes[rule.byte] == rule.value);
    }
}
