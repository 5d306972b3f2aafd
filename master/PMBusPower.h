// The power-system master over its three child kinds: builds the children from the settings,
// hands them to the controller and drives the polling cycle. The reply dispatch of a concrete
// model lives in its own class (KAVEX).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/PMBusProtocol.h"
#include "host/ttime.h"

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

// Command groups and types on the line.
namespace cmd {
constexpr unsigned char kGroupAc = 0x40;
constexpr unsigned char kGroupRc = 0x41;
constexpr unsigned char kGroupDc = 0x42;
constexpr unsigned char kGroupSolar = 0x43;
constexpr unsigned char kAnalog = 0x41;
constexpr unsigned char kSwitch = 0x43;
constexpr unsigned char kAlarm = 0x44;
constexpr unsigned char kControl = 0x45;
constexpr unsigned char kParam = 0x46;
constexpr unsigned char kInfo = 0x51;
}  // namespace cmd

template <typename AC, typename DC, typename RC>
class PMBusPower : public PMBusProtocol {
public:
    static const unsigned char commandGroup_ = 0xFF;
    // Rounds start at least this many seconds after the last sequence ended.
    static constexpr std::int64_t kRoundGapSeconds = 2;
    // The protocol version whose DC commands carry commandGroup_.
    static constexpr unsigned char kVersionWithDcGroup = 0x21;

    explicit PMBusPower(std::vector<std::string> supported) : supported_models_(std::move(supported)) {}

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
        // A clock set back makes the difference negative; that must not silence the line until
        // the clock catches up, so only a gap of 0 or 1 second holds the master back.
        const std::int64_t since = host::local_seconds_now() - LastUpdate();
        if (since >= 0 && since < kRoundGapSeconds && !model_check_pending_) {
            refresh_hold_ = 0;
            return 0;
        }
        if (model_check_pending_) {
            Send(cmd::kGroupAc, cmd::kInfo);
            return 1;
        }
        switch (cmd_state_) {
        case cmd_state::kAcAnalog:
            if (ac_.empty()) {
                Send(cmd::kGroupRc, cmd::kAnalog);
            } else {
                Send(cmd::kGroupAc, cmd::kAnalog);
            }
            break;
        case cmd_state::kAcSwitch: Send(cmd::kGroupAc, cmd::kSwitch); break;
        case cmd_state::kAcAlarm: Send(cmd::kGroupAc, cmd::kAlarm); break;
        case cmd_state::kRcAnalog: Send(cmd::kGroupRc, cmd::kAnalog); break;
        case cmd_state::kRcSwitch: Send(cmd::kGroupRc, cmd::kSwitch); break;
        case cmd_state::kRcAlarm: Send(cmd::kGroupRc, cmd::kAlarm); break;
        case cmd_state::kDcAnalog: Send(cmd::kGroupDc, cmd::kAnalog); break;
        case cmd_state::kDcAlarm: Send(cmd::kGroupDc, cmd::kAlarm); break;
        default: break;  // these states resend nothing; the engine ends the sequence
        }
        return 1;
    }

    int process_payload() override = 0;

    const std::vector<std::shared_ptr<AC>>& AcChildren() const { return ac_; }
    const std::vector<std::shared_ptr<DC>>& DcChildren() const { return dc_; }
    const std::shared_ptr<RC>& RcChild() const { return rc_; }
    bool ModelCheckPending() const { return model_check_pending_; }
    const std::string& DetectedModel() const { return detected_model_; }

protected:
    // Sets the command state of (group, type) and writes the command with its data rule.
    void Send(unsigned char group, unsigned char type)
    {
        cmd_state_ = StateOf(group, type);
        const bool with_group = group == cmd::kGroupAc ? type != cmd::kParam && type != cmd::kInfo
                                : group == cmd::kGroupDc
                                    ? type != cmd::kParam && protocol_version_ == kVersionWithDcGroup
                                    : false;
        if (with_group) {
            write_pmbus_cmd(group, type, &commandGroup_, 1);
        } else {
            write_pmbus_cmd(group, type);
        }
    }

    static int StateOf(unsigned char group, unsigned char type)
    {
        struct Entry {
            unsigned char group, type;
            int state;
        };
        static constexpr Entry kTable[] = {
            {cmd::kGroupAc, cmd::kAnalog, cmd_state::kAcAnalog},
            {cmd::kGroupAc, cmd::kSwitch, cmd_state::kAcSwitch},
            {cmd::kGroupAc, cmd::kAlarm, cmd_state::kAcAlarm},
            {cmd::kGroupAc, cmd::kParam, cmd_state::kAcParam},
            {cmd::kGroupRc, cmd::kAnalog, cmd_state::kRcAnalog},
            {cmd::kGroupRc, cmd::kSwitch, cmd_state::kRcSwitch},
            {cmd::kGroupRc, cmd::kAlarm, cmd_state::kRcAlarm},
            {cmd::kGroupDc, cmd::kAnalog, cmd_state::kDcAnalog},
            {cmd::kGroupDc, cmd::kAlarm, cmd_state::kDcAlarm},
            {cmd::kGroupDc, cmd::kParam, cmd_state::kDcParam},
            {cmd::kGroupAc, cmd::kInfo, cmd_state::kModel},
            {cmd::kGroupSolar, cmd::kAnalog, cmd_state::kSolarAnalog},
            {cmd::kGroupSolar, cmd::kSwitch, cmd_state::kSolarSwitch},
            {cmd::kGroupSolar, cmd::kAlarm, cmd_state::kSolarAlarm},
        };
        for (const auto& e : kTable) {
            if (e.group == group && e.type == type) return e.state;
        }
        return -1;
    }

    std::vector<std::shared_ptr<AC>> ac_;
    std::vector<std::shared_ptr<DC>> dc_;
    std::shared_ptr<RC> rc_;
    unsigned char ac_flag_ = 0;
    unsigned char rc_flag_ = 0;
    bool model_check_pending_ = true;
    std::string detected_model_;
    std::vector<std::string> supported_models_;

private:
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
