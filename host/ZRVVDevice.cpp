#include "host/ZRVVDevice.h"

#include <algorithm>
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

namespace {

// A steady round reports the texts its record already holds: comparing first spares the copy.
// True when the text had to be copied.
bool assign_if_differs(std::string& kept, std::string_view text)
{
    if (std::string_view(kept) == text) return false;
    kept.assign(text.data(), text.size());
    return true;
}

}  // namespace

void ZRVVDevice::TakeHandedBack()
{
    RoundRules back;
    {
        const std::lock_guard<std::mutex> lock(handed_back_mutex_);
        if (handed_back_.round == 0) return;
        std::swap(back, handed_back_);
    }
    spare_rules_ = std::move(back.rules);
    spare_next_ = 0;
    spare_previous_ = back.round == rounds_taken_;
    // Its flags' storage takes this round's.
    pending_unchanged_ = std::move(back.unchanged);
    pending_unchanged_.clear();
}

rule_value& ZRVVDevice::NextRuleRecord(int level, std::string_view key, std::string_view signal, std::string_view name,
                                       bool active, unsigned short seq, bool& unchanged)
{
    if (pending_rules_.empty()) TakeHandedBack();
    // The spare records are taken in the order they were reported, so the record a rule gets
    // is the one the same rule filled the last time: its texts are already there.
    if (spare_next_ < spare_rules_.size()) {
        pending_rules_.push_back(std::move(spare_rules_[spare_next_]));
        ++spare_next_;
        unchanged = spare_previous_;
    } else {
        pending_rules_.emplace_back();
        unchanged = false;
    }
    rule_value& rule = pending_rules_.back();
    const unsigned char flag = active ? 1 : 0;
    const auto level_word = static_cast<std::uint32_t>(level);
    const unsigned int id = DataId();
    if (rule.active != flag || rule.level != level_word || rule.seq != seq || rule.data_id != id) {
        unchanged = false;
        rule.active = flag;
        rule.level = level_word;
        rule.seq = seq;
        rule.data_id = id;
    }
    if (assign_if_differs(rule.key, key)) unchanged = false;
    if (assign_if_differs(rule.signal, signal)) unchanged = false;
    if (assign_if_differs(rule.name, name)) unchanged = false;
    return rule;
}

void ZRVVDevice::CheckThresholdBool(int level, std::string_view key, std::string_view signal, std::string_view name,
                                    std::string_view text, bool active, unsigned short seq)
{
    bool unchanged = false;
    rule_value& rule = NextRuleRecord(level, key, signal, name, active, seq, unchanged);
    if (assign_if_differs(rule.text, text)) unchanged = false;
    ReportRule(rule, unchanged);
}

void ZRVVDevice::CheckThresholdBool(int level, std::string_view key, std::string_view signal, std::string_view name,
                                    std::string_view head, std::size_t number, std::string_view tail, bool active,
                                    unsigned short seq)
{
    bool unchanged = false;
    rule_value& rule = NextRuleRecord(level, key, signal, name, active, seq, unchanged);
    // The text is put together on the stack and compared with the record's; a text too long for
    // the buffer is built in the record.
    char buffer[256];
    constexpr std::size_t kDigitsMax = 20;  // of a 64-bit number in decimal
    if (head.size() + kDigitsMax + tail.size() <= sizeof buffer) {
        char* const digits = std::copy(head.begin(), head.end(), buffer);
        char* const end = std::to_chars(digits, buffer + sizeof buffer, number).ptr;
        std::copy(tail.begin(), tail.end(), end);
        const std::string_view text(buffer, static_cast<std::size_t>(end - buffer) + tail.size());
        if (assign_if_differs(rule.text, text)) unchanged = false;
    } else {
        char number_text[24];
        const auto end = std::to_chars(number_text, number_text + sizeof number_text, number).ptr;
        rule.text = head;
        rule.text.append(number_text, end);
        rule.text += tail;
        unchanged = false;
    }
    ReportRule(rule, unchanged);
}

void ZRVVDevice::ReportRule(const rule_value& rule, bool unchanged)
{
    pending_unchanged_.push_back(unchanged ? 1 : 0);
    if (auto c = controller_.lock()) {
        c->CheckThresholdRule(rule, host::RulePlace{this, pending_rules_.size() - 1, unchanged});
    }
}

ZRVVDevice::RoundRules ZRVVDevice::TakeRoundRules()
{
    RoundRules round;
    round.rules.swap(pending_rules_);
    round.unchanged.swap(pending_unchanged_);
    round.round = ++rounds_taken_;
    // The spare list's storage takes the next round's rules; the records of the check task that
    // runs next become the spare ones (TakeHandedBack): the lists go round, and a steady round
    // allocates none of them.
    pending_rules_.swap(spare_rules_);
    pending_rules_.clear();
    pending_rules_.reserve(round.rules.size());
    spare_next_ = 0;
    spare_previous_ = false;
    return round;
}

void ZRVVDevice::HandBackRules(RoundRules&& done)
{
    const std::lock_guard<std::mutex> lock(handed_back_mutex_);
    // A later round's lists replace an earlier one's.
    if (done.round > handed_back_.round) handed_back_ = std::move(done);
}

bool ZRVVDevice::DoBatchCheckRound(const RoundRules& round)
{
    auto c = controller_.lock();
    return c ? c->DoBatchCheckRound(DataId(), round.rules, host::RoundPlace{this, &round.unchanged}) : false;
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
