// The power-system master over its three child kinds: builds the children from the settings,
// hands them to the controller and drives the polling cycle. The reply dispatch of a concrete
// model lives in its own class (KAVEX).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/PMBusProtocol.h"
#include "host/clock.h"
#include "host/plugin_facts.h"
#include "host/pmbus_commands.h"
#include "host/ttime.h"
#include "master/fault_log.h"

// The command states of the polling round and of the control exchanges.
namespace cmd_state {
constexpr int kAcAnalog = 0;
constexpr int kAcSwitch = 1;
constexpr int kAcAlarm = 2;
constexpr int kAcParam = 3;
constexpr int kRcAnalog = 4;
constexpr int kRcSwitch = 5;
constexpr int kRcAlarm = 6;
constexpr int kDcAnalog = 7;
constexpr int kDcAlarm = 8;
constexpr int kDcParam = 9;
constexpr int kModel = 14;
constexpr int kSolarAnalog = 15;
constexpr int kSolarSwitch = 16;
constexpr int kSolarAlarm = 17;
}  // namespace cmd_state

// Command groups and types on the line, as the protocol names them.
namespace cmd {
constexpr unsigned char kGroupAc = pmbus::group::kAc;
constexpr unsigned char kGroupRc = pmbus::group::kRc;
constexpr unsigned char kGroupDc = pmbus::group::kDc;
constexpr unsigned char kGroupSolar = pmbus::group::kSolar;
constexpr unsigned char kAnalog = pmbus::type::kAnalog;
constexpr unsigned char kSwitch = pmbus::type::kSwitch;
constexpr unsigned char kAlarm = pmbus::type::kAlarm;
constexpr unsigned char kControl = pmbus::type::kControl;
constexpr unsigned char kParam = pmbus::type::kParam;
constexpr unsigned char kInfo = pmbus::type::kInfo;
}  // namespace cmd

// How a step's command carries data: nothing, commandGroup_, or commandGroup_ only when the
// line speaks the protocol version whose DC commands carry it.
enum class CmdData : unsigned char { None, Group, GroupAtDcVersion };

// Who takes a step's reply: the model check, each AC or DC child its block of a per-unit reply,
// or the rectifier child the whole info.
enum class Takes : unsigned char { Model, AcBlocks, DcBlocks, RcInfo };

// Which data flag the reply's first info byte is kept as.
enum class Flag : unsigned char { None, Ac, Rc, Dc };

// When the round takes a step. After each reply the round goes on with the first later step of
// the table whose condition holds; "valid" is the master's data-ready flag.
enum class When : unsigned char {
    Always,
    AcChildren,  // there is at least one AC child
    AcSwitch,    // AC children and (not valid or the AC flag has the switch bit)
    AcAlarm,     // AC children and (not valid or the AC flag has the alarm bit)
    RcSwitch,    // not valid or the rectifier flag has the switch bit
    RcAlarm,     // not valid or the rectifier flag has the alarm bit
    DcChanged,   // not valid or the DC flag has the switch or the alarm bit
};

// How the bytes the children consumed are weighed against the info.
enum class Length : unsigned char {
    Exact,      // must equal the info byte count, else the overflow line and the reply is refused
    Silent,     // must equal it, else the reply is refused (no line of its own)
    PastNoted,  // more than the info: the overflow line, and the reply is still taken
    Any,        // whatever the length
};

// One step of the polling round: its command state and command, the data rule, whether
// RefreshStatus sends it again when its reply did not come, when it is taken, and how its reply
// is handled. The order of the table is the order of the round.
template <typename AC, typename DC, typename RC>
struct RoundStep {
    using AcParse = int (AC::*)(const unsigned char*, int);
    using DcParse = int (DC::*)(const unsigned char*, int);
    using RcParse = int (RC::*)(const unsigned char*, int);

    int state;
    unsigned char group, type;
    CmdData data;
    bool resend;
    When when;
    Takes takes;
    AcParse ac;  // the parser of the child that takes the reply; the others are null
    DcParse dc;
    RcParse rc;
    Flag flag;
    bool unit_count;  // a per-unit reply whose unit count must match the configured children
    Length length;
    const char* name;           // the reply in the log lines, "40_41"
    const char* overflow_line;  // (data id), for Exact and PastNoted
};

template <typename AC, typename DC, typename RC>
class PMBusPower : public PMBusProtocol {
public:
    using Step = RoundStep<AC, DC, RC>;

    static const unsigned char commandGroup_ = 0xFF;
    // Rounds start at least this many seconds after the last sequence ended.
    static constexpr std::int64_t kRoundGapSeconds = host::kRoundGapSeconds;
    // The protocol version whose DC commands carry commandGroup_.
    static constexpr unsigned char kVersionWithDcGroup = 0x21;
    // A unit that refused the model query is asked again this long after, at a round's start.
    static constexpr std::int64_t kModelRetryMs = 60000;
    // While the model is not confirmed, a line says so this often.
    static constexpr std::int64_t kModelNoticeMs = 60000;

    // The model check, then the polling round in its order.
    static constexpr Step kRound[] = {
        // state                  group            type          data                       resend when              takes          ac parser          dc parser          rc parser          flag      count  length
        {cmd_state::kModel,       cmd::kGroupAc,   cmd::kInfo,   CmdData::None,             false, When::Always,     Takes::Model,    nullptr,          nullptr,           nullptr,           Flag::None, false, Length::Any, "40_51", nullptr},
        {cmd_state::kAcAnalog,    cmd::kGroupAc,   cmd::kAnalog, CmdData::Group,            true,  When::AcChildren, Takes::AcBlocks, &AC::parse40_41,  nullptr,           nullptr,           Flag::Ac,   true,  Length::Exact, "40_41", "PMBusPower:ProcotolError {} parse 40_41 overflow memory boundary"},
        {cmd_state::kAcSwitch,    cmd::kGroupAc,   cmd::kSwitch, CmdData::Group,            true,  When::AcSwitch,   Takes::AcBlocks, &AC::parse40_43,  nullptr,           nullptr,           Flag::None, false, Length::Exact, "40_43", "PMBusPower:ProcotolError {} parse 40_43 overflow memory boundary"},
        {cmd_state::kAcAlarm,     cmd::kGroupAc,   cmd::kAlarm,  CmdData::Group,            true,  When::AcAlarm,    Takes::AcBlocks, &AC::parse40_44,  nullptr,           nullptr,           Flag::None, false, Length::Silent, "40_44", nullptr},
        {cmd_state::kRcAnalog,    cmd::kGroupRc,   cmd::kAnalog, CmdData::None,             true,  When::Always,     Takes::RcInfo,   nullptr,          nullptr,           &RC::parse41_41,   Flag::Rc,   false, Length::Exact, "41_41", "PMBusPower:ProcotolError {} parse p41_41 overflow memory boundary"},
        {cmd_state::kRcSwitch,    cmd::kGroupRc,   cmd::kSwitch, CmdData::None,             true,  When::RcSwitch,   Takes::RcInfo,   nullptr,          nullptr,           &RC::parse41_43,   Flag::None, false, Length::Exact, "41_43", "PMBusPower:ProcotolError {} parse p41_43 overflow memory boundary"},
        {cmd_state::kRcAlarm,     cmd::kGroupRc,   cmd::kAlarm,  CmdData::None,             true,  When::RcAlarm,    Takes::RcInfo,   nullptr,          nullptr,           &RC::parse41_44,   Flag::None, false, Length::Exact, "41_44", "PMBusPower:ProcotolError {} parse p41_44 overflow memory boundary"},
        {cmd_state::kDcAnalog,    cmd::kGroupDc,   cmd::kAnalog, CmdData::GroupAtDcVersion, true,  When::Always,     Takes::DcBlocks, nullptr,          &DC::parse42_41,   nullptr,           Flag::Dc,   true,  Length::PastNoted, "42_41", "PMBusPower:ProcotolError {} parse 42_41 overflow memory boundary"},
        {cmd_state::kDcAlarm,     cmd::kGroupDc,   cmd::kAlarm,  CmdData::GroupAtDcVersion, true,  When::DcChanged,  Takes::DcBlocks, nullptr,          &DC::parse42_44,   nullptr,           Flag::None, true,  Length::PastNoted, "42_44", "PMBusPower:ProcotolError {} parse 42_44 overflow memory boundary"},
        {cmd_state::kAcParam,     cmd::kGroupAc,   cmd::kParam,  CmdData::None,             false, When::AcChildren, Takes::RcInfo,   nullptr,          nullptr,           &RC::parse40_46,   Flag::None, false, Length::PastNoted, "40_46", "PMBusPower:ProcotolError {} parse 40_46 overflow memory boundary"},
        {cmd_state::kDcParam,     cmd::kGroupDc,   cmd::kParam,  CmdData::None,             false, When::Always,     Takes::RcInfo,   nullptr,          nullptr,           &RC::parse42_46,   Flag::None, false, Length::Any, "42_46", nullptr},
        {cmd_state::kSolarAnalog, cmd::kGroupSolar, cmd::kAnalog, CmdData::None,            false, When::Always,     Takes::RcInfo,   nullptr,          nullptr,           &RC::parse43_41,   Flag::None, false, Length::PastNoted, "43_41", "PMBusPower:ProcotolError {} parse 43_41 overflow memory boundary"},
        {cmd_state::kSolarSwitch, cmd::kGroupSolar, cmd::kSwitch, CmdData::None,            false, When::Always,     Takes::RcInfo,   nullptr,          nullptr,           &RC::parse43_43,   Flag::None, false, Length::Any, "43_43", nullptr},
        {cmd_state::kSolarAlarm,  cmd::kGroupSolar, cmd::kAlarm,  CmdData::None,            false, When::Always,     Takes::RcInfo,   nullptr,          nullptr,           &RC::parse43_44,   Flag::None, false, Length::Any, "43_44", nullptr},
    };
    static constexpr std::size_t kSteps = sizeof kRound / sizeof kRound[0];
    static constexpr std::size_t kModelStep = 0;
    static constexpr std::size_t kRoundEnd = kSteps;  // "next" after the last step

    explicit PMBusPower(std::vector<std::string> supported)
        : supported_models_(std::move(supported)), faults_(kSteps)
    {
        SetHoldBackHook([this] { return MsGapLeft(); });
    }

    bool LoadFromCache(const unsigned char*, int) override { return true; }

    bool InitSetting(const Json::Value& setting) override
    {
        if (!PMBusProtocol::InitSetting(setting)) return false;
        BuildChildren(setting["acSetting"], ac_);
        BuildChildren(setting["dcSetting"], dc_);
        const Json::Value& rc = setting["rcSetting"];
        if (rc.isNull()) return false;
        rc_ = std::make_shared<RC>();
        rc_->InitV(this, DataId(), rc);
        return true;
    }

    std::shared_ptr<ZRVVDevice> GetChildVDevice(unsigned int id) override
    {
        for (const auto& c : ac_) {
            if (c->DataId() == id) return c;
        }
        for (const auto& c : dc_) {
            if (c->DataId() == id) return c;
        }
        return {};
    }

    std::vector<std::shared_ptr<ZRVVDevice>> GetAllChildVDevices() override
    {
        std::vector<std::shared_ptr<ZRVVDevice>> all;
        all.reserve(ac_.size() + dc_.size() + 1);
        all.insert(all.end(), ac_.begin(), ac_.end());
        all.insert(all.end(), dc_.begin(), dc_.end());
        if (rc_) all.push_back(rc_);
        return all;
    }

    int RefreshStatus() override
    {
        if (ZRVSPDevice::RefreshStatus() == 0) return 0;
        // A model query whose sequence ended without any reply (every copy timed out) was not
        // answered: the unit is polled without the check, like one that refused it.
        if (model_check_pending_ && !model_refused_ && model_asked_ && cmd_state_ != cmd_state::kModel) {
            ModelRefused();
        }
        if (RoundGapLeft() > 0) {
            refresh_hold_ = 0;
            return 0;
        }
        const bool first_model_query = model_check_pending_ && !model_refused_;
        // A unit that refused the model query is asked again at a round's start once the retry
        // time has come; until then it is polled without the check.
        const bool model_due = first_model_query || (model_check_pending_ && cmd_state_ == cmd_state::kAcAnalog &&
                                                     NowMs() >= model_retry_ms_);
        if (model_due) {
            model_asked_ = true;
            Send(kModelStep);
        } else if (cmd_state_ == cmd_state::kAcAnalog) {
            SayModelNotConfirmed();
            Send(NextStep(kModelStep));  // the round's first step: AC, or the rectifiers without AC
        } else if (const std::size_t at = StepOf(cmd_state_); at < kSteps && kRound[at].resend) {
            Send(at);
        }
        // Every other state sends nothing; the engine ends the sequence.
        return 1;
    }

    int process_payload() override = 0;

    const std::vector<std::shared_ptr<AC>>& AcChildren() const { return ac_; }
    const std::vector<std::shared_ptr<DC>>& DcChildren() const { return dc_; }
    const std::shared_ptr<RC>& RcChild() const { return rc_; }
    bool ModelCheckPending() const { return model_check_pending_; }
    const std::string& DetectedModel() const { return detected_model_; }

    // The step of a command state, kSteps for a state outside the round.
    static constexpr std::size_t StepOf(int state)
    {
        for (std::size_t i = 0; i < kSteps; ++i) {
            if (kRound[i].state == state) return i;
        }
        return kSteps;
    }

protected:
    // The step the round goes on with after step `at`: the first later one whose condition
    // holds, kRoundEnd when the round is complete.
    std::size_t NextStep(std::size_t at) const
    {
        for (std::size_t i = at + 1; i < kSteps; ++i) {
            if (Taken(kRound[i].when)) return i;
        }
        return kRoundEnd;
    }

    // The unit refused the model query or left it unanswered: it is polled without the check,
    // asked again after the retry time, and the controller is told that the model is not
    // confirmed.
    void ModelRefused()
    {
        model_retry_ms_ = NowMs() + kModelRetryMs;
        if (model_refused_) return;
        model_refused_ = true;
        model_refused_ms_ = NowMs();
        model_notice_ms_ = model_refused_ms_;
        if (auto c = Controller()) c->OnModelConfirmed(DataId(), false);
    }

    // The model check was made after the unit had refused it before.
    void ModelConfirmedLate()
    {
        if (!model_refused_) return;
        if (auto c = Controller()) c->OnModelConfirmed(DataId(), true);
    }

    // At a round's start without the check: once a minute while it lasts, a line says so.
    void SayModelNotConfirmed()
    {
        if (!model_check_pending_ || !model_refused_ || NowMs() < model_notice_ms_) return;
        model_notice_ms_ = NowMs() + kModelNoticeMs;
        InfoLog("PMBusPower {} model not confirmed: no answer to the model query for {} s, polled without the check",
                DataId(), (NowMs() - model_refused_ms_) / 1000);
    }

    // How often the children's input and module lists changed, summed.
    unsigned Layout() const
    {
        unsigned n = rc_ ? rc_->LayoutChanges() : 0;
        for (const auto& c : ac_) n += c->LayoutChanges();
        return n;
    }

    // Sets the command state of the step and writes its command with its data rule.
    void Send(std::size_t at)
    {
        const Step& s = kRound[at];
        cmd_state_ = s.state;
        const bool with_group = s.data == CmdData::Group ||
                                (s.data == CmdData::GroupAtDcVersion && protocol_version_ == kVersionWithDcGroup);
        if (with_group) {
            write_pmbus_cmd(s.group, s.type, &commandGroup_, 1);
        } else {
            write_pmbus_cmd(s.group, s.type);
        }
    }

    std::vector<std::shared_ptr<AC>> ac_;
    std::vector<std::shared_ptr<DC>> dc_;
    std::shared_ptr<RC> rc_;
    unsigned char ac_flag_ = 0;
    unsigned char rc_flag_ = 0;
    unsigned char dc_flag_ = 0;  // of the current round's DC analog reply
    bool model_check_pending_ = true;
    bool model_refused_ = false;        // the unit refused the model query at least once
    std::int64_t model_retry_ms_ = 0;   // when a refused model query is asked again
    bool model_asked_ = false;  // the model query went out at least once
    std::int64_t model_refused_ms_ = 0;  // when the unit first refused it
    std::int64_t model_notice_ms_ = 0;  // when "model not confirmed" is said next
    std::string detected_model_;
    std::vector<std::string> supported_models_;
    unsigned layout_read_ = 0;  // Layout() when the last round completed
    FaultLog faults_;  // the runs of refused replies of each step, by kind of fault

private:
    static constexpr unsigned char kFlagSwitch = 0x10;
    static constexpr unsigned char kFlagAlarm = 0x01;

    // The whole seconds the round gap still holds the master back; 0 when it does not. Until
    // the unit has answered or refused the model query, the gap does not hold it back. A clock
    // set back makes the time since the last update negative; that must not silence the line
    // until the clock catches up, so only a gap of 0 or 1 second holds the master back.
    std::int64_t RoundGapLeft() const
    {
        if (model_check_pending_ && !model_refused_) return 0;
        const std::int64_t since = host::local_seconds_now() - LastUpdate();
        return since >= 0 && since < kRoundGapSeconds ? kRoundGapSeconds - since : 0;
    }

    // How long from now until the round gap lets the master send; 0 when it does not hold it
    // back. The last update is kept in whole seconds: the gap ends at the turn of a second, and
    // the line is wanted just past it.
    std::int64_t MsGapLeft() const
    {
        const std::int64_t held = RoundGapLeft();
        if (held == 0) return 0;
        using namespace std::chrono;
        const nanoseconds wait = host::until_past_next_second(host::clock::WallNow()) + seconds(held - 1);
        return ceil<milliseconds>(wait).count();
    }

    bool Taken(When when) const
    {
        // The data is valid once a round has completed and every input and module the children
        // hold has been read since it appeared: blocks new since the last completed round (an
        // input or module added, a restored image with another count) start zeroed, and the
        // unit's data flag says nothing about states it never reported.
        const bool valid = IsDataReady() && Layout() == layout_read_;
        switch (when) {
        case When::Always: return true;
        case When::AcChildren: return !ac_.empty();
        case When::AcSwitch: return !ac_.empty() && (!valid || (ac_flag_ & kFlagSwitch) != 0);
        case When::AcAlarm: return !ac_.empty() && (!valid || (ac_flag_ & kFlagAlarm) != 0);
        case When::RcSwitch: return !valid || (rc_flag_ & kFlagSwitch) != 0;
        case When::RcAlarm: return !valid || (rc_flag_ & kFlagAlarm) != 0;
        case When::DcChanged: return !valid || (dc_flag_ & (kFlagSwitch | kFlagAlarm)) != 0;
        }
        return false;
    }

    template <typename Child>
    void BuildChildren(const Json::Value& list, std::vector<std::shared_ptr<Child>>& out)
    {
        if (!list.isArray()) return;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            auto child = std::make_shared<Child>();
            child->InitV(this, list[i]["data_id"].asUInt(), list[i]);
            out.push_back(std::move(child));
        }
    }
};

template <typename AC, typename DC, typename RC>
const unsigned char PMBusPower<AC, DC, RC>::commandGroup_;
template <typename AC, typename DC, typename RC>
constexpr RoundStep<AC, DC, RC> PMBusPower<AC, DC, RC>::kRound[];
