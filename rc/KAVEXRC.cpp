#include "rc/KAVEXRC.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using Solar = tele_c_kavex_solar_channel;

constexpr int kSolarBlockSize = static_cast<int>(sizeof(Solar));
static_assert(kSolarBlockSize == KAVEXRC::kBlockSize, "solar blocks share the image slots of rectifier blocks");

// The KAVEX unit's user-defined alarm bytes of a rectifier module: byte k of p41_44 carries one
// alarm, active when it holds its own code. Only the first two rules advance the check counter;
// the other six share the value that the next module's first rule gets as well.
struct ModuleAlarm {
    std::string_view key;
    int level;
    std::string_view signal;
    std::string_view name;
    std::string_view text_suffix;
    std::uint8_t code;
    bool advances_counter;
};

constexpr ModuleAlarm kModuleAlarms[] = {
    {"VRN22KAC_RC_0", 4, "06028", "整流模块通信状态告警", "模块通讯中断告警状态", 0x80, true},
    {"VRN22KAC_RC_1", 3, "06024", "整流模块故障告警", "模块故障告警状态", 0x81, true},
    {"VRN22KAC_RC_2", 4, "06029", "不均流", "其他告警", 0x82, false},
    {"VRN22KAC_RC_3", 2, "06014", "交流输入电压过高告警", "交流输入电压超过阈值", 0x83, false},
    {"VRN22KAC_RC_4", 2, "06015", "交流输入电压过低告警", "交流输入电压超过阈值", 0x84, false},
    {"VRN22KAC_RC_5", 2, "06029", "交流不平衡", "其他告警", 0x85, false},
    {"VRN22KAC_RC_6", 2, "06017", "交流输入缺相告警", "交流输入缺相", 0x86, false},
    {"VRN22KAC_RC_7", 3, "06027", "整流模块温度过高告警", "模块过温告警状态", 0x87, false},
};
static_assert(sizeof(kModuleAlarms) / sizeof(kModuleAlarms[0]) == tele_c_kavex_rc_channel::P41_44_SIZE(),
              "one rule per user-defined alarm byte");

}  // namespace

KAVEXRC::KAVEXRC() { device_type_ = "kavex-rc"; }

KAVEXRC::~KAVEXRC() = default;

std::vector<tele_c_kavex_solar_channel> KAVEXRC::SolarModules() const { return solar_.Copy(); }

std::size_t KAVEXRC::SolarWalkCount(const State& s, const std::vector<Solar>& solar)
{
    return std::min<std::size_t>(s.record.solar_channel_count, solar.size());
}

int KAVEXRC::RefuseShortSolarHead(const char* reply, int size, int head) const
{
    InfoLog(rc_text::kShortHeadSolar, DataId(), reply, size, head);
    return -1;
}

// Solar analog values (0x43/0x41). One module, p = 7:
//   00 | 00 00 48 42 | 01 | 00 00 20 41 | 07 | 7 x 4 bytes
//   0    1             5    6             10   11 .. 38
//   flag group value   M    first value   p    user-defined values (blank rule)
// A module whose count is not 7 has its values skipped. Skipped values that run past the data
// while modules remain stop the parse with -1; on the last module the result counts them, past
// the data, and the master logs that.
int KAVEXRC::parse43_41(const unsigned char* data, int size)
{
    host::PayloadReader r(data, size);
    if (!r.fits(kHead43_41)) {
        solar_rule_.Broken();
        return RefuseShortSolarHead("43_41", size, kHead43_41);
    }
    const auto s = state_.Begin();
    const auto solar = solar_.Begin();
    const bool sizing = solar->empty();
    if (!ReadAnalogHead(r, &s->record.solar_voltage, s->record.solar_channel_count, *solar, solar_rule_,
                        rc_text::kSolarModulesChanged, false)) {
        return -1;
    }
    for (std::size_t j = 0; j < solar->size(); ++j) {
        const bool last = j + 1 == solar->size();
        if (!ReadAnalogPart(r, (*solar)[j], rc_text::kP43_41, last)) {
            return UndoSizing(sizing, s->record.solar_channel_count, *solar,
                              Overflow(rc_text::kOverflow43_41, r.needed(), size));
        }
    }
    return static_cast<int>(r.used());
}

// Solar states (0x43/0x43). The count must be the fixed solar count.
//   00 | 01 | 00 01 00 | 06 | 6 state bytes
//   0    1    2          5    6 .. 11
//   flag M    states     p    user-defined states
int KAVEXRC::parse43_43(const unsigned char* data, int size)
{
    host::PayloadReader r(data, size);
    if (!r.fits(kHead43_43)) return RefuseShortSolarHead("43_43", size, kHead43_43);
    const auto s = state_.Begin();
    const auto solar = solar_.Begin();
    if (ReadModuleCount(r) != s->record.solar_channel_count) return -1;
    const std::size_t n = SolarWalkCount(*s, *solar);
    for (std::size_t j = 0; j < n; ++j) {
        if (!ReadStatePart(r, (*solar)[j], rc_text::kP43_43)) return Overflow(rc_text::kOverflow43_43, r.needed(), size);
    }
    return static_cast<int>(r.used());
}

// Solar alarms (0x43/0x44), the last reply of a round. Another count is refused with 0, after
// which the master still ends the round.
//   00 | 01 | 00 | 08 | 8 alarm bytes
//   0    1    2    3    4 .. 11
//   flag M    fault p   user-defined alarms
int KAVEXRC::parse43_44(const unsigned char* data, int size)
{
    host::PayloadReader r(data, size);
    if (!r.fits(kHead43_44)) return RefuseShortSolarHead("43_44", size, kHead43_44);
    const auto s = state_.Begin();
    const auto solar = solar_.Begin();
    const std::uint8_t m = ReadModuleCount(r);
    if (m != s->record.solar_channel_count) {
        InfoLog(rc_text::kCount43_44, DataId(), m, s->record.solar_channel_count);
        return 0;
    }
    const std::size_t n = SolarWalkCount(*s, *solar);
    for (std::size_t j = 0; j < n; ++j) {
        if (!ReadAlarmPart(r, (*solar)[j], rc_text::kP43_44)) return Overflow(rc_text::kOverflow43_44, r.needed(), size);
    }
    return static_cast<int>(r.used());
}

// The rectifier round completion with the solar modules: their blocks follow the rectifier
// blocks in the image and each gets a fault rule after the rectifier ones. This unit's image
// reaches the controller only through SendSP: its check task runs the batch check and nothing
// more.
void KAVEXRC::RoundDone()
{
    const State& round = StampRound();
    const std::vector<Solar>& solar = solar_.Stage();
    PrepareImage(round.modules.size() + solar.size());
    CopyRecordAndModules(round, solar);
    PublishImage();
    check_counter_ = 1;
    ReportModuleFaults(round);
    ReportModuleFaults(solar, rc_text::kSolarFaultKey, rc_text::kSolarFaultPrefix);
    DoImpCheckAlert();
    HandOverCheckTask(nullptr, 0);  // the check task stores no history
}

// Eight rules per rectifier module whose last alarm reply brought all eight alarm bytes; a
// module with another count gets none that round.
void KAVEXRC::DoImpCheckAlert()
{
    const std::vector<tele_c_kavex_rc_channel>& modules = RoundState().modules;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto& block = modules[i];
        if (block.p41_44_count != tele_c_kavex_rc_channel::P41_44_SIZE()) continue;
        for (std::size_t k = 0; k < std::size(kModuleAlarms); ++k) {
            const ModuleAlarm& a = kModuleAlarms[k];
            CheckThresholdBool(a.level, a.key, a.signal, a.name, rc_text::kAlarmTextPrefix, i + 1, a.text_suffix,
                               block.p41_44[k] == a.code, check_counter_);
            if (a.advances_counter) ++check_counter_;
        }
    }
}
