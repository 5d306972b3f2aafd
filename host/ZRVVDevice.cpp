/*
 * Gives the virtual device its default behaviour and forwards its work to the controller, which is
 * held weakly and locked for each call, so a device may outlive it. Rules reported during a round
 * collect in a pending list while also going to the controller one by one. At the end of the round
 * TakeRoundRules moves that list out for the check task and takes back a used list, whose records
 * the next rules are written into.
 */
#include "host/ZRVVDevice.h"

#include <charconv>
#include <utility>

ZRVVDevice::ZRVVDevice() = default;
ZRVVDevice::~ZRVVDevice() = default;

void ZRVVDevice::Reset() {}

bool ZRVVDevice::InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& /*setting*/)
{
    parent_ = parent;
    // With a null parent the controller link stays as it was. The link is copied here, so a later
    // SetController on the parent does not reach this child.
    data_id_ = data_id;
    // A child reports to the controller of the device that made it.
    if (parent != nullptr) controller_ = parent->controller_;
    return true;
}

bool ZRVVDevice::Init(std::weak_ptr<ZRVController> controller, unsigned int data_id, const Json::Value& /*setting*/)
{
    controller_ = std::move(controller);
    data_id_ = data_id;
    return true;
}

bool ZRVVDevice::InitSetting(const Json::Value& /*setting*/) { return true; }

bool ZRVVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

std::shared_ptr<ZRVVDevice> ZRVVDevice::GetChildVDevice(unsigned int) { return {}; }

std::vector<std::shared_ptr<ZRVVDevice>> ZRVVDevice::GetAllChildVDevices() { return {}; }

void ZRVVDevice::SendSP(int kind, const unsigned char* data, unsigned int len, bool flag)
{
    if (auto c = controller_.lock()) c->SendSP(DataId(), kind, data, len, flag);
}

void ZRVVDevice::SendDelayData(int) {}
void ZRVVDevice::SendDoData(int, char) {}
int ZRVVDevice::ReadDi(int) { return 0; }
float ZRVVDevice::ReadAi(int) { return 0.0F; }
float ZRVVDevice::Get_SP_Value(unsigned int channel, const std::string& name) { return Get_Value(channel, name); }

// Refuses every code with -2 and leaves out and out_len untouched.
int ZRVVDevice::DeviceIoControl(int, const void*, int, void*, int, int&) { return -2; }

void ZRVVDevice::SetController(std::weak_ptr<ZRVController> controller) { controller_ = std::move(controller); }

// The reference holds only until the pending list next changes. A spare record still carries its
// old text, so the caller must set the text before reporting the rule.
rule_value& ZRVVDevice::NextRuleRecord(int level, std::string_view key, std::string_view signal, std::string_view name,
                                       bool active, unsigned short seq)
{
    if (spare_rules_.empty()) {
        pending_rules_.emplace_back();
    } else {
        // Moving the record carries its strings' storage along; pop_back then drops only the
        // emptied shell.
        pending_rules_.push_back(std::move(spare_rules_.back()));
        spare_rules_.pop_back();
    }
    rule_value& rule = pending_rules_.back();
    rule.active = active ? 1 : 0;
    rule.level = static_cast<std::uint32_t>(level);
    rule.seq = seq;
    rule.data_id = DataId();
    rule.key = key;
    rule.signal = signal;
    rule.name = name;
    return rule;
}

void ZRVVDevice::CheckThresholdBool(int level, std::string_view key, std::string_view signal, std::string_view name,
                                    std::string_view text, bool active, unsigned short seq)
{
    rule_value& rule = NextRuleRecord(level, key, signal, name, active, seq);
    rule.text = text;
    ReportRule(rule);
}

void ZRVVDevice::CheckThresholdBool(int level, std::string_view key, std::string_view signal, std::string_view name,
                                    std::string_view head, std::size_t number, std::string_view tail, bool active,
                                    unsigned short seq)
{
    rule_value& rule = NextRuleRecord(level, key, signal, name, active, seq);
    // Room for any 64-bit count, which has at most 20 digits; to_chars adds no terminator, hence
    // the append by range.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    rule.text = head;
    rule.text.append(digits, end);
    rule.text += tail;
    ReportRule(rule);
}

void ZRVVDevice::ReportRule(const rule_value& rule)
{
    // With the controller gone the rule is not reported, but it stays in the pending list.
    if (auto c = controller_.lock()) c->CheckThresholdBool(rule);
}

std::vector<rule_value> ZRVVDevice::TakeRoundRules(std::vector<rule_value>&& handed_back)
{
    std::vector<rule_value> rules;
    rules.swap(pending_rules_);
    // The spare list's storage takes the next round's rules, and the records handed back become
    // the spare ones: the three lists go round, and a steady round allocates none of them.
    pending_rules_.swap(spare_rules_);
    // Drops spare records the round did not use: with 12 spares and 10 rules, two are destroyed
    // here.
    pending_rules_.clear();
    pending_rules_.reserve(rules.size());
    spare_rules_ = std::move(handed_back);
    return rules;
}

void ZRVVDevice::CheckThresholdWork(std::function<void()> task)
{
    if (auto c = controller_.lock()) {
        c->CheckThresholdWork(std::move(task));
    } else if (task) {
        task();
    }
}

bool ZRVVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    auto c = controller_.lock();
    // A controller that is gone gives false, the same answer as a check returning false.
    return c ? c->DoBatchCheckThreshold(DataId(), rules) : false;
}

void ZRVVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    if (auto c = controller_.lock()) c->SaveDeviceHistory(DataId(), DeviceType(), data, len);
}
