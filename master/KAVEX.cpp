#include "master/KAVEX.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

constexpr unsigned char kFlagSwitch = 0x10;
constexpr unsigned char kFlagAlarm = 0x01;
constexpr int kUnitHead = 2;  // data flag, unit count

const char* const kModelRuleKey = "device_model";
const char* const kModelSignal = "70319";
const char* const kModelAlarmName = "设备配置检测";
constexpr int kModelRuleLevel = 3;

// Hands each child its block of a per-unit reply in turn. Returns the bytes the children took,
// or -1 when one of them refused its block. A child that claims more than was left sends the
// next one a zero or negative length, which it refuses without reading.
template <typename Children, typename Parse>
int walk_children(const Children& children, const unsigned char* blocks, int left, Parse parse)
{
    int used = 0;
    for (const auto& child : children) {
        const int offset = std::min(std::max(used, 0), std::max(left, 0));
        const int r = parse(*child, blocks + offset, left - used);
        if (r < 0) return -1;
        used += r;
    }
    return used;
}

}  // namespace

constexpr int KAVEX::kControlCodes[];

KAVEX::KAVEX() : PMBusPower<KAVEXAC, KAVEXDC, KAVEXRC>({"KAVEX"})
{
    cmd_result_ = -1;
    device_type_ = "kavex";
    baud_rate_ = 9600;
    port_flag_ = 1;
}

KAVEX::~KAVEX() = default;

bool KAVEX::IsControlCode(int code)
{
    return std::find(std::begin(kControlCodes), std::end(kControlCodes), code) != std::end(kControlCodes);
}

int KAVEX::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len)
{
    if (out == nullptr) out_cap = 0;
    if (IsControlCode(code)) {
        unsigned char data[2] = {0, 0};
        switch (code) {
        case 100: data[0] = 0x10; break;
        case 102: data[0] = 0x1F; break;
        case 104: data[0] = 0x11; break;
        case 106: data[0] = 0x20; break;
        case 108: data[0] = 0x2F; break;
        case 110: data[0] = 0xE4; break;
        default: data[0] = 0xE7; break;
        }
        if (code >= 106) {
            // These carry a byte of the caller's; without one nothing is sent.
            if (in == nullptr || in_len < 1) return -1;
            data[1] = *static_cast<const unsigned char*>(in);
        }
        cmd_state_ = code;
        cmd_result_ = -1;
        OpenPort();
        write_pmbus_cmd(cmd::kGroupSolar, cmd::kControl, data, 2);
        if (out_cap >= static_cast<int>(sizeof(int))) {
            const int sent = 1;
            std::memcpy(out, &sent, sizeof sent);
            out_len = sizeof(int);
        }
        return 0;
    }
    std::cout << "kavex cmd_result:" << cmd_result_ << std::endl;
    if (out_cap >= static_cast<int>(sizeof(int))) {
        std::memcpy(out, &cmd_result_, sizeof cmd_result_);
        out_len = sizeof(int);
    } else {
        out_len = 0;
    }
    return 0;
}

int KAVEX::process_error()
{
    if (IsControlCode(cmd_state_)) {
        const int rtn = recv_.size() > kReplyRtn ? recv_[kReplyRtn] : -1;
        std::cout << "kavex:process_error:" << rtn << std::endl;
        cmd_result_ = rtn;
        return 0;
    }
    // The unit refused a polling command: end the sequence, so the next round starts afresh
    // after the round gap instead of hammering the line with the same command.
    return 0;
}

int KAVEX::process_payload()
{
    if (IsControlCode(cmd_state_)) {
        const int rtn = recv_[kReplyRtn];
        std::cout << "kavex:process_payload:" << rtn << std::endl;
        cmd_result_ = rtn;
        return 0;
    }
    // The info byte count from the length field, never more than the buffer holds.
    const int lenid = recv_[kReplyLength] | (recv_[kReplyLength + 1] << 8);
    const int held = static_cast<int>(recv_.size() - kReplyInfo);
    const int len = std::min(lenid / 2, held);
    const unsigned char* info = recv_.data() + kReplyInfo;
    const unsigned char group = recv_[kReplyGroup];

    switch (cmd_state_) {
    case cmd_state::kAcAnalog:
        if (group != cmd::kGroupAc) {
            Reset();
            return 0;
        }
        return OnAcAnalog(info, len);
    case cmd_state::kAcSwitch: return group == cmd::kGroupAc ? OnAcSwitch(info, len) : 1;
    case cmd_state::kAcAlarm: return group == cmd::kGroupAc ? OnAcAlarm(info, len) : 1;
    case cmd_state::kModel: return group == cmd::kGroupAc ? OnModel(info, len) : 1;
    case cmd_state::kDcAnalog: return group == cmd::kGroupDc ? OnDcAnalog(info, len) : 1;
    case cmd_state::kDcAlarm: return group == cmd::kGroupDc ? OnDcAlarm(info, len) : 1;
    case cmd_state::kRcAnalog:
    case cmd_state::kRcSwitch:
    case cmd_state::kRcAlarm: return group == cmd::kGroupRc ? OnRcReply(info, len) : 1;
    case cmd_state::kAcParam: return group == cmd::kGroupAc ? OnParamOrSolar(info, len) : 1;
    case cmd_state::kDcParam: return group == cmd::kGroupDc ? OnParamOrSolar(info, len) : 1;
    case cmd_state::kSolarAnalog:
    case cmd_state::kSolarSwitch:
    case cmd_state::kSolarAlarm: return group == cmd::kGroupSolar ? OnParamOrSolar(info, len) : 1;
    default: return 1;
    }
}

bool KAVEX::HasUnitHead(int len, const char* what) const
{
    if (len >= kUnitHead) return true;
    InfoLog("PMBusPower:ProcotolError {} reply {} has {} info bytes, fewer than its head of {}", DataId(), what, len,
            kUnitHead);
    return false;
}

int KAVEX::WalkAc(const unsigned char* info, int len, AcParser parse)
{
    const int used = walk_children(ac_, info + kUnitHead, len - kUnitHead,
                                   [parse](KAVEXAC& c, const unsigned char* p, int n) { return (c.*parse)(p, n); });
    return used < 0 ? -1 : kUnitHead + used;
}

int KAVEX::OnAcAnalog(const unsigned char* info, int len)
{
    if (!HasUnitHead(len, "40_41")) return 1;
    ac_flag_ = info[0];
    if (info[1] != ac_.size()) {
        InfoLog("PMBusPower:ProcotolError {} read ac_number is {}, configured ac_number is {}", DataId(), info[1],
                ac_.size());
        Reset();
        return 0;
    }
    const int used = WalkAc(info, len, &KAVEXAC::parse40_41);
    if (used < 0) return 1;
    if (used != len) {
        InfoLog("PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary", DataId());
        return 1;
    }
    const bool valid = IsDataReady();
    if (!valid || (ac_flag_ & kFlagSwitch) != 0) {
        Send(cmd::kGroupAc, cmd::kSwitch);
    } else if ((ac_flag_ & kFlagAlarm) != 0) {
        Send(cmd::kGroupAc, cmd::kAlarm);
    } else {
        Send(cmd::kGroupRc, cmd::kAnalog);
    }
    return 1;
}

int KAVEX::OnAcSwitch(const unsigned char* info, int len)
{
    if (!HasUnitHead(len, "40_43")) return 1;
    const int used = WalkAc(info, len, &KAVEXAC::parse40_43);
    if (used < 0) return 1;
    if (used != len) {
        InfoLog("PMBusPower:ProcotolError {} parse 40_43 overflow memory boundary", DataId());
        return 1;
    }
    if (!IsDataReady() || (ac_flag_ & kFlagAlarm) != 0) {
        Send(cmd::kGroupAc, cmd::kAlarm);
    } else {
        Send(cmd::kGroupRc, cmd::kAnalog);
    }
    return 1;
}

int KAVEX::OnAcAlarm(const unsigned char* info, int len)
{
    if (!HasUnitHead(len, "40_44")) return 1;
    // A refused block and a length that does not match are both ignored without a line.
    if (WalkAc(info, len, &KAVEXAC::parse40_44) != len) return 1;
    Send(cmd::kGroupRc, cmd::kAnalog);
    return 1;
}

int KAVEX::OnModel(const unsigned char* info, int len)
{
    const int n = std::min(len, kModelFieldSize);
    detected_model_.assign(reinterpret_cast<const char*>(info), static_cast<std::size_t>(std::max(n, 0)));
    // The field is fixed-width: padding spaces and NUL bytes at its end are not part of the name.
    std::string name = detected_model_;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    if (std::find(supported_models_.begin(), supported_models_.end(), name) == supported_models_.end()) {
        const std::string text = "本驱动类型:" + DeviceType() + " 检测型号:" + detected_model_;
        CheckThresholdBool(kModelRuleLevel, kModelRuleKey, kModelSignal, kModelAlarmName, text, true, 0);
    }
    model_check_pending_ = false;
    if (ac_.empty()) {
        Send(cmd::kGroupRc, cmd::kAnalog);
    } else {
        Send(cmd::kGroupAc, cmd::kAnalog);
    }
    return 1;
}

void KAVEX::SendAfterDc()
{
    if (!ac_.empty()) {
        Send(cmd::kGroupAc, cmd::kParam);
    } else {
        Send(cmd::kGroupDc, cmd::kParam);
    }
}

bool KAVEX::TakeDcReply(const unsigned char* info, int len, DcParser parse, const char* what,
                        const char* overflow_line)
{
    if (!HasUnitHead(len, what)) return false;
    if (info[1] != dc_.size()) {
        InfoLog("PMBusPower:ProcotolError {} read dc_number is {}, configured dc_number is {}", DataId(), info[1],
                dc_.size());
        return false;
    }
    const int used = walk_children(dc_, info + kUnitHead, len - kUnitHead,
                                   [parse](KAVEXDC& c, const unsigned char* p, int n) { return (c.*parse)(p, n); });
    if (used < 0) return false;
    // DC blocks that run past the reply are logged and still taken.
    if (kUnitHead + used > len) InfoLog(overflow_line, DataId());
    return true;
}

int KAVEX::OnDcAnalog(const unsigned char* info, int len)
{
    if (!TakeDcReply(info, len, &KAVEXDC::parse42_41, "42_41",
                     "PMBusPower:ProcotolError {} parse 42_41 overflow memory boundary")) {
        return 1;
    }
    const unsigned char dc_flag = info[0];
    if (!IsDataReady() || (dc_flag & (kFlagSwitch | kFlagAlarm)) != 0) {
        Send(cmd::kGroupDc, cmd::kAlarm);
    } else {
        SendAfterDc();
    }
    return 1;
}

int KAVEX::OnDcAlarm(const unsigned char* info, int len)
{
    if (TakeDcReply(info, len, &KAVEXDC::parse42_44, "42_44",
                    "PMBusPower:ProcotolError {} parse 42_44 overflow memory boundary")) {
        SendAfterDc();
    }
    return 1;
}

void KAVEX::SendAfterRcAnalog()
{
    const bool valid = IsDataReady();
    if (!valid || (rc_flag_ & kFlagSwitch) != 0) {
        Send(cmd::kGroupRc, cmd::kSwitch);
    } else if ((rc_flag_ & kFlagAlarm) != 0) {
        Send(cmd::kGroupRc, cmd::kAlarm);
    } else {
        Send(cmd::kGroupDc, cmd::kAnalog);
    }
}

int KAVEX::OnRcReply(const unsigned char* info, int len)
{
    const int state = cmd_state_;
    if (state == cmd_state::kRcAnalog && len >= 1) rc_flag_ = info[0];
    if (rc_) {
        int used = -1;
        const char* line = nullptr;
        if (state == cmd_state::kRcAnalog) {
            used = rc_->parse41_41(info, len);
            line = "PMBusPower:ProcotolError {} parse p41_41 overflow memory boundary";
        } else if (state == cmd_state::kRcSwitch) {
            used = rc_->parse41_43(info, len);
            line = "PMBusPower:ProcotolError {} parse p41_43 overflow memory boundary";
        } else {
            used = rc_->parse41_44(info, len);
            line = "PMBusPower:ProcotolError {} parse p41_44 overflow memory boundary";
        }
        if (used != len) {
            InfoLog(line, DataId());
            return 1;
        }
    }
    if (state == cmd_state::kRcAnalog) {
        SendAfterRcAnalog();
    } else if (state == cmd_state::kRcSwitch && (!IsDataReady() || (rc_flag_ & kFlagAlarm) != 0)) {
        Send(cmd::kGroupRc, cmd::kAlarm);
    } else {
        Send(cmd::kGroupDc, cmd::kAnalog);
    }
    return 1;
}

int KAVEX::OnParamOrSolar(const unsigned char* info, int len)
{
    const int state = cmd_state_;
    if (rc_) {
        int used = -1;
        switch (state) {
        case cmd_state::kAcParam: used = rc_->parse40_46(info, len); break;
        case cmd_state::kDcParam: used = rc_->parse42_46(info, len); break;
        case cmd_state::kSolarAnalog: used = rc_->parse43_41(info, len); break;
        case cmd_state::kSolarSwitch: used = rc_->parse43_43(info, len); break;
        default: used = rc_->parse43_44(info, len); break;
        }
        if (used < 0) return 1;
        if (used > len && state == cmd_state::kAcParam) {
            InfoLog("PMBusPower:ProcotolError {} parse 40_46 overflow memory boundary", DataId());
        } else if (used > len && state == cmd_state::kSolarAnalog) {
            InfoLog("PMBusPower:ProcotolError {} parse 43_41 overflow memory boundary", DataId());
        }
    }
    switch (state) {
    case cmd_state::kAcParam: Send(cmd::kGroupDc, cmd::kParam); return 1;
    case cmd_state::kDcParam: Send(cmd::kGroupSolar, cmd::kAnalog); return 1;
    case cmd_state::kSolarAnalog: Send(cmd::kGroupSolar, cmd::kSwitch); return 1;
    case cmd_state::kSolarSwitch: Send(cmd::kGroupSolar, cmd::kAlarm); return 1;
    default: EndRound(); return 0;
    }
}

void KAVEX::EndRound()
{
    for (const auto& c : ac_) c->RoundDone();
    for (const auto& c : dc_) c->RoundDone();
    if (rc_) rc_->RoundDone();
    Reset();
}
