#include "host/ZRVSPDevice.h"

#include <chrono>
#include <memory>
#include <utility>

ZRVSPDevice::ZRVSPDevice() = default;
ZRVSPDevice::~ZRVSPDevice() = default;

void ZRVSPDevice::Reset() { stalled_ = false; }

bool ZRVSPDevice::Init(std::weak_ptr<ZRVController> controller, unsigned int data_id, const Json::Value& setting)
{
    if (setting.isObject() && setting.isMember("baud") && setting["baud"].isIntegral()) {
        baud_rate_ = setting["baud"].asInt();
    }
    return ZRVVDevice::Init(std::move(controller), data_id, setting);
}

std::int64_t ZRVSPDevice::NowMs() const
{
    if (clock_) return clock_();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int ZRVSPDevice::RefreshStatus()
{
    turn_granted_ = false;
    if (awaiting_) {
        if (NowMs() < deadline_ms_) return 0;
        awaiting_ = false;
        stalled_ = true;
        if (on_timeout_) on_timeout_();
    }
    turn_granted_ = true;
    return 1;
}

int ZRVSPDevice::process(unsigned char*, unsigned int) { return 0; }

bool ZRVSPDevice::IsProcessing() { return awaiting_; }

std::int64_t ZRVSPDevice::MsToReplyDeadline() const
{
    if (!awaiting_) return -1;
    const std::int64_t left = deadline_ms_ - NowMs();
    return left > 0 ? left : 0;
}

bool ZRVSPDevice::IsStalled() { return stalled_; }

int ZRVSPDevice::SendData(const unsigned char* data, unsigned int len)
{
    return writer_ ? writer_(data, len) : -1;
}

int ZRVSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity)
{
    return SendData(data, len);
}

bool ZRVSPDevice::OpenPort() { return opener_ ? opener_() : true; }

void ZRVSPDevice::ClosePort() {}

void ZRVSPDevice::AwaitReply(int timeout_ms)
{
    awaiting_ = true;
    stalled_ = false;
    deadline_ms_ = NowMs() + timeout_ms;
}

void ZRVSPDevice::ReplyArrived() { awaiting_ = false; }

void ZRVSPDevice::MarkUpdated()
{
    TouchLastUpdate();
    SetDataReady(true);
}

void ZRVSPDevice::HandOverCheckTask(const unsigned char* image, std::size_t len)
{
    const std::size_t noted = pending_rules_.size();
    std::vector<rule_value> rules = std::move(pending_rules_);
    pending_rules_.clear();
    pending_rules_.reserve(noted);
    const bool store_history = image != nullptr;
    std::vector<unsigned char> copy = TakeSpareImage();
    if (store_history) copy.assign(image, image + len);
    auto check = [this, store_history](std::vector<rule_value>& round_rules, std::vector<unsigned char>& round_image) {
        const bool changed = DoBatchCheckThreshold(round_rules);
        if (store_history) {
            if (changed) batch_result_.store(1);
            SaveDeviceHistory(round_image.data(), static_cast<unsigned int>(round_image.size()));
        }
        RecycleRules(std::move(round_rules));
        ReturnSpareImage(std::move(round_image));
    };
    std::shared_ptr<ZRVVDevice> self = weak_from_this().lock();
    if (!self) {
        check(rules, copy);
        return;
    }
    CheckThresholdWork([self = std::move(self), check, rules = std::move(rules), copy = std::move(copy)]() mutable {
        check(rules, copy);
    });
}

std::vector<unsigned char> ZRVSPDevice::TakeSpareImage()
{
    std::vector<unsigned char> out;
    const std::lock_guard<std::mutex> lock(spare_mutex_);
    out.swap(spare_image_);
    return out;
}

void ZRVSPDevice::ReturnSpareImage(std::vector<unsigned char>&& image)
{
    const std::lock_guard<std::mutex> lock(spare_mutex_);
    if (image.capacity() > spare_image_.capacity()) spare_image_.swap(image);
}

int ZRVSPDevice::Overflow(const char* line, std::size_t needed, int len) const
{
    InfoLog(line, DataId(), needed, len);
    return -1;
}
