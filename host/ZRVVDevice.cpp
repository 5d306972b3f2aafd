#include "host/ZRVVDevice.h"

#include <utility>

ZRVVDevice::ZRVVDevice() = default;
ZRVVDevice::~ZRVVDevice() = default;

void ZRVVDevice::Reset() {}

bool ZRVVDevice::InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& /*setting*/)
{
    parent_ = parent;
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

int ZRVVDevice::DeviceIoControl(int, const void*, int, void*, int, int&) { return -2; }

void ZRVVDevice::SetController(std::weak_ptr<ZRVController> controller) { controller_ = std::move(controller); }

namespace {

rule_value make_rule(int level, bool active, unsigned short seq)
{
    rule_value rule;
    rule.active = active ? 1 : 0;
    rule.level = static_cast<std::uint32_t>(level);
    rule.seq = seq;
    return rule;
}

}  // namespace

void ZRVVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& signal,
                                    const std::string& name, const std::string& text, bool active,
                                    unsigned short seq)
{
    rule_value rule = make_rule(level, active, seq);
    rule.key = key;
    rule.signal = signal;
    rule.name = name;
    rule.text = text;
    ReportRule(std::move(rule));
}

void ZRVVDevice::CheckThresholdBool(int level, const char* key, const char* signal, const char* name,
                                    std::string text, bool active, unsigned short seq)
{
    rule_value rule = make_rule(level, active, seq);
    rule.key = key;
    rule.signal = signal;
    rule.name = name;
    rule.text = std::move(text);
    ReportRule(std::move(rule));
}

void ZRVVDevice::ReportRule(rule_value&& rule)
{
    rule.data_id = DataId();
    if (auto c = controller_.lock()) c->CheckThresholdBool(rule);
    pending_rules_.push_back(std::move(rule));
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
    return c ? c->DoBatchCheckThreshold(DataId(), rules) : false;
}

void ZRVVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    if (auto c = controller_.lock()) c->SaveDeviceHistory(DataId(), DeviceType(), data, len);
}
