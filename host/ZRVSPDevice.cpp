/*
 * Keeps the turn-taking of a command line in two flags and a deadline, and passes each finished
 * round to a check task. AwaitReply opens a wait; ReplyArrived, or a RefreshStatus call at or past
 * the deadline, ends it, so a timeout is noticed only when polled. HandOverCheckTask moves out the
 * rules and a reused image buffer, and RunCheck returns both for a later round.
 */
#include "host/ZRVSPDevice.h"

#include <chrono>
#include <memory>
#include <utility>

#include "host/clock.h"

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
    return duration_cast<milliseconds>(host::clock::SteadyNow().time_since_epoch()).count();
}

int ZRVSPDevice::RefreshStatus()
{
    turn_granted_ = false;
    if (awaiting_) {
        // With a command sent at 1000 and a 300 ms timeout, a poll at 1299 gets no turn and one at
        // 1300 times out.
        if (NowMs() < deadline_ms_) return 0;
        // The flags change before the hook runs, so a wait the hook opens with AwaitReply is not
        // wiped afterwards.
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
    CheckRound task{TakeRoundRules(), {}};
    {
        const std::lock_guard<std::mutex> lock(handed_back_mutex_);
        // Takes over the storage of a returned buffer; its old bytes are overwritten by assign or,
        // without an image, never saved.
        std::swap(task.image, handed_back_image_);
    }
    const bool store_history = image != nullptr;
    if (store_history) task.image.assign(image, image + len);
    std::shared_ptr<ZRVVDevice> self = weak_from_this().lock();
    if (!self) {
        RunCheck(task, store_history);
        return;
    }
    // The captured self keeps the raw this valid until the task has run; mutable lets RunCheck
    // move out of task.
    CheckThresholdWork([this, self = std::move(self), task = std::move(task), store_history]() mutable {
        RunCheck(task, store_history);
    });
}

void ZRVSPDevice::RunCheck(CheckRound& round, bool store_history)
{
    const bool changed = DoBatchCheckRound(round.rules);
    if (store_history) {
        // The flag is only raised here: a round without a change leaves an earlier 1 standing.
        if (changed) batch_result_.store(1);
        SaveDeviceHistory(round.image.data(), static_cast<unsigned int>(round.image.size()));
    }
    HandBackRules(std::move(round.rules));
    const std::lock_guard<std::mutex> lock(handed_back_mutex_);
    handed_back_image_ = std::move(round.image);
}

int ZRVSPDevice::Overflow(const char* line, std::size_t needed, int len) const
{
    InfoLog(line, DataId(), needed, len);
    return -1;
}
