#include "master/KAVEX.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr int kUnitHead = 2;  // data flag, unit count

using host::kModelRuleKey;
const char* const kModelSignal = "70319";
const char* const kModelAlarmName = "设备配置检测";
constexpr int kModelRuleLevel = 3;

// Lines of the reply handling; the first argument is the data id, then the reply ("40_41").
const char* const kLogAcNumber = "PMBusPower:ProcotolError {} read ac_number is {}, configured ac_number is {}";
const char* const kLogDcNumber = "PMBusPower:ProcotolError {} read dc_number is {}, configured dc_number is {}";
const char* const kLogShortHead = "PMBusPower:ProcotolError {} reply {} has {} info bytes, fewer than its head of {}";
const char* const kLogForeignGroup = "PMBusPower:ProcotolError {} reply {} came from group {}";
const char* const kLogRefusedRtn = "PMBusPower:ProcotolError {} reply {} refused by the unit with RTN {}";
const char* const kLogTakenAgain = "PMBusPower {} reply {} taken again after {} refused";

// A byte as the protocol documents write it: "0x04".
std::string hex_byte(unsigned v)
{
    static const char* const kDigits = "0123456789ABCDEF";
    return std::string("0x") + kDigits[(v >> 4) & 0xF] + kDigits[v & 0xF];
}

// Hands each child its block of a per-unit reply in turn. Returns the bytes the children took,
// or -1 when one of them refused its block. A child that claims more than was left sends the
// next one a zero or negative length, which it refuses without reading.
template <typename Children, typename Parse>
int walk_children(const Children& children, const unsigned char* blocks, int left, Parse parse)
{
    int used = 0;
    for (const auto& child : children) {
        const int offset = std::min(std::max(used, 0), std::max(left, 0));
        const int r = ((*child).*parse)(blocks + offset, left - used);
        if (r < 0) return -1;
        used += r;
    }
    return used;
}

}  // namespace

constexpr KAVEX::ControlCode KAVEX::kControlCodes[];

KAVEX::KAVEX() : PMBusPower<KAVEXAC, KAVEXDC, KAVEXRC>({"KAVEX"})
{
    cmd_result_ = -1;
    device_type_ = "kavex";
    baud_rate_ = 9600;
    port_flag_ = 1;
}

KAVEX::~KAVEX() = default;

const KAVEX::ControlCode* KAVEX::FindControl(int code)
{
    for (const ControlCode& c : kControlCodes) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

bool KAVEX::IsControlCode(int code) { return FindControl(code) != nullptr; }

int KAVEX::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len)
{
    if (out == nullptr) out_cap = 0;
    if (const ControlCode* c = FindControl(code)) {
        unsigned char data[2] = {c->byte, 0};
        if (c->takes_input) {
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
    const int rtn = recv_.size() > kReplyRtn ? recv_[kReplyRtn] : -1;
    if (IsControlCode(cmd_state_)) {
        std::cout << "kavex:process_error:" << rtn << std::endl;
        cmd_result_ = rtn;
        return 0;
    }
    // The unit refused a polling command: end the sequence, so the next round starts afresh
    // after the round gap instead of hammering the line with the same command.
    const std::size_t at = StepOf(cmd_state_);
    if (at == kSteps) {
        Reset();
        return 0;
    }
    return Refuse(at, kLogRefusedRtn, kRound[at].name, hex_byte(static_cast<unsigned>(rtn)));
}

int KAVEX::process_payload()
{
    if (IsControlCode(cmd_state_)) {
        const int rtn = recv_[kReplyRtn];
        std::cout << "kavex:process_payload:" << rtn << std::endl;
        cmd_result_ = rtn;
        return 0;
    }
    const std::size_t at = StepOf(cmd_state_);
    if (at == kSteps) return 1;  // a state outside the round: nothing to do
    // The info byte count from the length field, never more than the buffer holds.
    const int lenid = recv_[kReplyLength] | (recv_[kReplyLength + 1] << 8);
    const int held = static_cast<int>(recv_.size() - kReplyInfo);
    const int len = std::min(lenid / 2, held);
    return OnStepReply(at, recv_[kReplyGroup], recv_.data() + kReplyInfo, len);
}

int KAVEX::OnStepReply(std::size_t at, unsigned char group, const unsigned char* info, int len)
{
    const Step& s = kRound[at];
    if (group != s.group) return Refuse(at, kLogForeignGroup, s.name, hex_byte(group));
    if (s.takes == Takes::Model) return OnModel(info, len);

    int used = 0;
    if (s.takes == Takes::RcInfo) {
        if (s.flag == Flag::Rc && len >= 1) rc_flag_ = info[0];
        // A master without a rectifier child takes these replies unread.
        if (!rc_) return Advance(at);
        used = ((*rc_).*s.rc)(info, len);
    } else if (!TakeUnitBlocks(at, info, len, used)) {
        return 0;
    }

    const char* line = nullptr;
    if (!LengthTaken(s, used, len, line)) return Refuse(at, line);
    Taken(at);
    return Advance(at);
}

bool KAVEX::TakeUnitBlocks(std::size_t at, const unsigned char* info, int len, int& used)
{
    const Step& s = kRound[at];
    if (len < kUnitHead) {
        Refuse(at, kLogShortHead, s.name, len, kUnitHead);
        return false;
    }
    if (s.flag == Flag::Ac) ac_flag_ = info[0];
    if (s.flag == Flag::Dc) dc_flag_ = info[0];
    const bool ac = s.takes == Takes::AcBlocks;
    const std::size_t units = ac ? ac_.size() : dc_.size();
    if (s.unit_count) {
        if (auto c = Controller()) c->OnUnitCount(s.group, s.type, info[1]);
    }
    if (s.unit_count && info[1] != units) {
        Refuse(at, ac ? kLogAcNumber : kLogDcNumber, info[1], units);
        return false;
    }
    const int blocks = ac ? walk_children(ac_, info + kUnitHead, len - kUnitHead, s.ac)
                          : walk_children(dc_, info + kUnitHead, len - kUnitHead, s.dc);
    used = blocks < 0 ? -1 : kUnitHead + blocks;
    return true;
}

bool KAVEX::LengthTaken(const Step& s, int used, int len, const char*& line) const
{
    // A child that refused its block has said why in its own line, where it has one.
    line = nullptr;
    switch (s.length) {
    case Length::Exact:
        if (used == len) return true;
        // A rectifier reply that was refused is logged like one of the wrong length.
        if (used >= 0 || s.takes == Takes::RcInfo) line = s.overflow_line;
        return false;
    case Length::Silent: return used == len;
    case Length::PastNoted:
        if (used < 0) return false;
        if (used > len) InfoLog(s.overflow_line, DataId());  // noted; the reply is still taken
        return true;
    case Length::Any: return used >= 0;
    }
    return true;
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
    ModelConfirmedLate();
    Taken(kModelStep);
    return Advance(kModelStep);
}

template <typename... A>
int KAVEX::Refuse(std::size_t at, const char* line, const A&... args)
{
    if (line != nullptr && faults_.Refused(at, line, NowMs())) InfoLog(line, DataId(), args...);
    // Polling goes on without the check; the query is asked again later, at a round's start.
    if (at == kModelStep) ModelRefused();
    Reset();
    return 0;
}

void KAVEX::Taken(std::size_t at)
{
    const unsigned refused = faults_.Taken(at);
    if (refused > 0) InfoLog(kLogTakenAgain, DataId(), kRound[at].name, refused);
}

int KAVEX::Advance(std::size_t at)
{
    const std::size_t next = NextStep(at);
    if (next == kRoundEnd) {
        EndRound();
        return 0;
    }
    Send(next);
    return 1;
}

void KAVEX::EndRound()
{
    for (const auto& c : ac_) c->RoundDone();
    for (const auto& c : dc_) c->RoundDone();
    if (rc_) rc_->RoundDone();
    layout_read_ = Layout();
    Reset();
    RoundCompleted();
}
