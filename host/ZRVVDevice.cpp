#include "host/ZRVVDevice.h"

#include <charconv>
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

rule_value& ZRVVDevice::NextRuleRecord(int level, std::string_view key, std::string_view signal,
                                       std::string_view name, bool active, unsigned short seq)
{
    if (reuse_next_ >= reuse_.size() && recycled_ready_.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(recycled_mutex_);
        reuse_.swap(recycled_);
        recycled_.clear();
        recycled_ready_.store(false, std::memory_order_release);
        reuse_next_ = 0;
    }
    rule_value& rule = reuse_next_ < reuse_.size() ? reuse_[reuse_next_++] : (fresh_ = rule_value{});
    rule.active = active ? 1 : 0;
    rule.level = static_cast<std::uint32_t>(level);
    rule.seq = seq;
    // Assigned into the recycled record's strings, whose storage is reused.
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
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    rule.text = head;
    rule.text.append(digits, end);
    rule.text += tail;
    ReportRule(rule);
}

void ZRVVDevice::ReportRule(rule_value& rule)
{
    rule.data_id = DataId();
    if (auto c = controller_.lock()) c->CheckThresholdBool(rule);
    pending_rules_.push_back(std::move(rule));
}

void ZRVVDevice::RecycleRules(std::vector<rule_value>&& rules)
{
    const std::lock_guard<std::mutex> lock(recycled_mutex_);
    if (recycled_ready_.load(std::memory_order_relaxed)) return;  // one list in reserve is enough
    recycled_ = std::move(rules);
    recycled_ready_.store(true, std::memory_order_release);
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
