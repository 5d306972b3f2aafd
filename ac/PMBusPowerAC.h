// The AC distribution child, generic over the model's records: decodes one panel's share of the
// AC replies, answers value queries, restores and builds the history image and closes a round
// with its threshold rules and a check task.
//
// Threads: the parsers and RoundDone run on the controller's serial loop, Get_Value on any
// controller thread, LoadFromCache wherever the controller restores history, the check task on
// the controller's worker. The record and the channel list are guarded by mutex_; the data-ready
// flag and the last-update time are atomics of the base. The image buffer is written only by
// RoundDone, and the check task stores its own copy of its round's image, so a later round
// rewriting the buffer in place cannot tear what is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/json.h>

#include "ac/channel_name.h"
#include "host/ZRVSPDevice.h"
#include "host/payload_reader.h"
#include "host/trace_line.h"
#include "host/ttime.h"
#include "host/unit_common.h"

namespace ac {

// Value-query refusals.
inline const char* const kErrNotReady = host::kValueNotReady;
inline const char* const kErrTimedOut = host::kValueTimedOut;
inline const char* const kErrChannelRange = "通道参数越界";
inline const char* const kErrNotProvided = "数据未提供";

// A record is stale from this age (seconds since the last round or restore) on.
constexpr std::int64_t kDataTimeoutSeconds = host::kDataTimeoutSeconds;

// Log lines of the AC parsers; the first argument is always the data id.
inline const char* const kLog40_41P = "PMBusPowerAC:ProcotolError {} read 40_41 p is {} not {}";
inline const char* const kLog40_41Overflow = "PMBusPowerAC:ProcotolError {} read 40_41 read overflow {} - {}";
// This one is printf-style on purpose: the line is handed to the log unchanged.
inline const char* const kLog40_43M = "ProcotolError %u read 40_43 m is %d max %d";
inline const char* const kLog40_43P = "PMBusPowerAC:ProcotolError P{} read 40_43 p is {} not {}";
inline const char* const kLog40_43Overflow = "PMBusPowerAC:ProcotolError {} read 40_43 read overflow {} - {}";
inline const char* const kLog40_44M = "PMBusPowerAC:ProcotolError {} read 40_44 m is {}";
inline const char* const kLog40_44P = "PMBusPowerAC:ProcotolError {} read 40_44 p is {} not {}";
inline const char* const kLog40_44Overflow = "PMBusPowerAC:ProcotolError {} read 40_44 read overflow {} - {}";
// (data id, the input count known so far, the count taken from the unit)
inline const char* const kLogInputsChanged = "PMBusPowerAC {} ac inputs {} -> {}";

// What a blank analog value is stored as.
constexpr float kBlankVoltage = 0.0F;  // a, b, c, f
constexpr float kBlankCurrent = -0.1F;  // ia, ib, ic and the user-defined values

// Alarm states of voltages, frequency and currents.
constexpr std::uint8_t kStateLow = 1;
constexpr std::uint8_t kStateHigh = 2;
constexpr std::uint8_t kStateMissing = 3;

inline const char* const kPanelPrefix = "交流屏";  // followed by the 1-based input number

enum class InputField { A, B, C, F };

struct InputRule {
    const char* key;
    const char* signal;
    int level;
    const char* name;
    const char* text;  // after the panel prefix
    InputField field;
    std::uint8_t state;
};

// Per input, in this order.
inline constexpr InputRule kInputRules[] = {
    {"AC_0", "06015", 3, "交流输入电压过低告警", "输入线/相电压AB/A", InputField::A, kStateLow},
    {"AC_1", "06015", 3, "交流输入电压过低告警", "输入线/相电压BC/B", InputField::B, kStateLow},
    {"AC_2", "06015", 3, "交流输入电压过低告警", "输入线/相电压CA/C", InputField::C, kStateLow},
    {"AC_3", "06019", 3, "交流输入频率过低告警", "频率", InputField::F, kStateLow},
    {"AC_4", "06014", 2, "交流输入电压过高告警", "输入线/相电压AB/A", InputField::A, kStateHigh},
    {"AC_5", "06014", 2, "交流输入电压过高告警", "输入线/相电压BC/B", InputField::B, kStateHigh},
    {"AC_6", "06014", 2, "交流输入电压过高告警", "输入线/相电压CA/C", InputField::C, kStateHigh},
    {"AC_7", "06018", 2, "交流输入频率过高告警", "频率", InputField::F, kStateHigh},
    {"AC_8", "06017", 2, "交流输入缺相告警", "输入线/相电压AB/A", InputField::A, kStateMissing},
    {"AC_9", "06017", 2, "交流输入缺相告警", "输入线/相电压BC/B", InputField::B, kStateMissing},
    {"AC_10", "06017", 2, "交流输入缺相告警", "输入线/相电压CA/C", InputField::C, kStateMissing},
};

enum class PhaseField { A, B, C };

struct PanelRule {
    const char* key;
    const char* name;
    PhaseField field;
    std::uint8_t state;
};

// Once per panel, after the per-input rules. There is no AC_11.
inline const char* const kPanelRuleSignal = "06029";
constexpr int kPanelRuleLevel = 3;
inline const char* const kPanelRuleText = "其他告警";
inline constexpr PanelRule kPanelRules[] = {
    {"AC_12", "A相输入电流低于下限", PhaseField::A, kStateLow},
    {"AC_13", "B相输入电流低于下限", PhaseField::B, kStateLow},
    {"AC_14", "C相输入电流低于下限", PhaseField::C, kStateLow},
    {"AC_15", "A相输入电流高于上限", PhaseField::A, kStateHigh},
    {"AC_16", "B相输入电流高于上限", PhaseField::B, kStateHigh},
    {"AC_17", "C相输入电流高于上限", PhaseField::C, kStateHigh},
    {"AC_18", "A相输入电流缺项", PhaseField::A, kStateMissing},
    {"AC_19", "B相输入电流缺项", PhaseField::B, kStateMissing},
    {"AC_20", "C相输入电流缺项", PhaseField::C, kStateMissing},
};

// The input number of a value name, decimal with leading zeros; false when it is not below
// `limit` (however many digits it has).
inline bool parse_input_number(std::string_view digits, std::size_t limit, std::size_t& out)
{
    std::size_t value = 0;
    for (const char d : digits) {
        value = value * 10 + static_cast<std::size_t>(d - '0');
        if (value >= limit) return false;
    }
    if (value >= limit) return false;
    out = value;
    return true;
}

}  // namespace ac

template <typename TeleAC, typename TeleACChannel, int RT_AC>
class PMBusPowerAC : public ZRVSPDevice {
public:
    static constexpr std::size_t kRecordSize = sizeof(TeleAC);
    static constexpr std::size_t kChannelSize = sizeof(TeleACChannel);
    static constexpr float kDefaultDiff = 20.0F;

    PMBusPowerAC() = default;
    ~PMBusPowerAC() override = default;

    // --- VDeviceInterface ---

    float Get_Value(unsigned int /*channel: the input is named inside the name*/, const std::string& name) const override
    {
        host::require_fresh_data(*this);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (name == "ia") return record_.ia;
        if (name == "ib") return record_.ib;
        if (name == "ic") return record_.ic;
        if (name == "ia_alert") return static_cast<float>(record_.ia_alert);
        if (name == "ib_alert") return static_cast<float>(record_.ib_alert);
        if (name == "ic_alert") return static_cast<float>(record_.ic_alert);
        const ac::ChannelName found = ac::find_channel_name(name);
        if (!found.found) throw std::out_of_range(ac::kErrNotProvided);
        std::size_t input = 0;
        if (!ac::parse_input_number(found.digits, channels_.size(), input)) {
            throw std::out_of_range(ac::kErrChannelRange);
        }
        const TeleACChannel& ch = channels_[input];
        switch (found.selector) {
        case 'a': return ch.a;
        case 'b': return ch.b;
        case 'c': return ch.c;
        case 'f': return ch.f;
        default: throw std::out_of_range(ac::kErrNotProvided);
        }
    }

    using ZRVSPDevice::LoadFromCache;

    // Restores the record and the channels from a history image: the record's bytes, then one
    // channel record per input. The image is checked whole before anything is taken over, so a
    // refused image leaves the device as it was; in particular it cannot fix a wrong input count
    // that every later analog reply would then be refused against.
    bool LoadFromCache(const unsigned char* data, int len) override
    {
        if (data == nullptr || len <= static_cast<int>(kRecordSize)) return false;
        const std::size_t count = data[offsetof(TeleAC, channel_count)];
        if (static_cast<std::size_t>(len) - kRecordSize != kChannelSize * count) return false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::memcpy(&record_, data, kRecordSize);
            channels_.resize(count);
            if (count > 0) std::memcpy(channels_.data(), data + kRecordSize, kChannelSize * count);
            inputs_rule_.Restored();
        }
        // Time first: a query that sees the flag must not see the old time and call it stale.
        TouchLastUpdate();
        SetDataReady(true);
        return true;
    }

    // Stamps the record, rebuilds and publishes the history image, reports the round's rules and
    // hands the controller the check task that runs them as a batch and stores the image.
    void RoundDone() override
    {
        TouchLastUpdate();
        const ttime stamp = get_ttime(host::local_now());
        std::vector<unsigned char> image;  // this round's image, owned by its check task
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::memcpy(record_.update_time, stamp.data(), stamp.size());
            const std::size_t need = kRecordSize + kChannelSize * channels_.size();
            if (!image_ || image_size_ != need) {
                image_ = std::make_unique<unsigned char[]>(need);  // zero-filled
                image_size_ = static_cast<std::uint32_t>(need);
            }
            std::memcpy(image_.get(), &record_, kRecordSize);
            if (!channels_.empty()) std::memcpy(image_.get() + kRecordSize, channels_.data(), kChannelSize * channels_.size());
            image.assign(image_.get(), image_.get() + image_size_);
        }
        SetDataReady(true);
        // Only this operation writes the image buffer, and it runs on the serial loop alone.
        SendSP(RT_AC, image_.get(), image_size_, false);

        check_counter_ = 1;
        ReportThresholdRules(image);
        DoImpCheckAlert();

        const std::size_t n = pending_rules_.size();
        std::vector<rule_value> rules = std::move(pending_rules_);
        pending_rules_.clear();
        std::shared_ptr<ZRVVDevice> owner = weak_from_this().lock();
        if (owner) {
            CheckThresholdWork([owner, self = this, rules = std::move(rules), image = std::move(image)]() mutable {
                static_cast<void>(owner);  // keeps the device alive until the task has run
                self->RunCheck(rules, image);
                self->RecycleRules(std::move(rules));
            });
        } else {
            // Not held by a shared pointer (a bare provider-made device): nothing could keep it
            // alive for a later task, so the check runs now, while the device surely exists.
            RunCheck(rules, image);
            RecycleRules(std::move(rules));
        }
        pending_rules_.reserve(n);
    }

    // --- ZRVVDevice ---

    bool InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& config) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            record_.data_id = data_id;
        }
        host::read_dead_bands(config, diff_v_, diff_i_);
        return ZRVSPDevice::InitV(parent, data_id, config);
    }

    // --- AC replies ---

    // Analog values: the input count, per input four floats and the user-defined values, then the
    // three phase currents.
    //   01 | 00 00 5C 43  00 00 5D 43  00 80 5B 43  00 00 48 42 | 00 | 00 00 20 41  00 00 28 41  00 00 30 41
    //   0 m  1 a (220.0)  5 b (221.0)  9 c (219.5)  13 f (50.0)  17 p  18 ia (10.0)  22 ib (10.5)  26 ic (11.0)
    virtual int parse40_41(const unsigned char* data, int len)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool sizing = channels_.empty();
        const int result = DecodeAnalog(data, len);
        // The first reply sizes the channel list, and another count later is taken by the
        // unit's count rule. A refused first reply does not fix the input count: one bad first
        // reply would otherwise have every later reply with the true count refused.
        if (result < 0 && sizing) {
            channels_.clear();
            record_.channel_count = 0;
        }
        return result;
    }

private:
    int DecodeAnalog(const unsigned char* data, int len)
    {
        host::PayloadReader r(data, len);
        std::uint8_t m = 0;
        if (!r.u8(m)) return Overflow(ac::kLog40_41Overflow, r, len);
        if (channels_.empty()) {
            record_.channel_count = m;
            channels_.assign(m, TeleACChannel{});
        }
        switch (inputs_rule_.Judge(m, record_.channel_count, AnalogFits(data, len, m))) {
        case host::CountRule::Verdict::Same: break;
        case host::CountRule::Verdict::Refuse: return -1;  // nothing logged, nothing changed
        case host::CountRule::Verdict::Take:
            InfoLog(ac::kLogInputsChanged, DataId(), record_.channel_count, m);
            host::resize_blocks(channels_, record_.channel_count, m);
            break;
        }
        for (TeleACChannel& ch : channels_) {
            std::uint32_t bits = 0;
            if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
            ch.a = Decode(bits, ac::kBlankVoltage);
            if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
            ch.b = Decode(bits, ac::kBlankVoltage);
            if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
            ch.c = Decode(bits, ac::kBlankVoltage);
            if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
            ch.f = Decode(bits, ac::kBlankVoltage);
            host::TraceLine()
                .Text("a:").Number(ch.a).Text(" b:").Number(ch.b).Text(" c:").Number(ch.c).Text(" f:").Number(ch.f)
                .Text("\n")
                .WriteTo(std::cout);

            std::uint8_t p = 0;
            if (!r.u8(p)) return Overflow(ac::kLog40_41Overflow, r, len);
            ch.p40_41_count = p;
            if (p != TeleACChannel::P40_41_SIZE()) {
                InfoLog(ac::kLog40_41P, DataId(), p, TeleACChannel::P40_41_SIZE());
                if (!r.skip(host::kValueSize * p)) return Overflow(ac::kLog40_41Overflow, r, len);
                continue;
            }
            if constexpr (TeleACChannel::P40_41_SIZE() > 0) {
                for (std::size_t i = 0; i < TeleACChannel::P40_41_SIZE(); ++i) {
                    if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
                    ch.p40_41[i] = Decode(bits, ac::kBlankCurrent);
                }
            }
        }
        std::uint32_t bits = 0;
        if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
        record_.ia = Decode(bits, ac::kBlankCurrent);
        if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
        record_.ib = Decode(bits, ac::kBlankCurrent);
        if (!r.u32(bits)) return Overflow(ac::kLog40_41Overflow, r, len);
        record_.ic = Decode(bits, ac::kBlankCurrent);
        return static_cast<int>(r.used());
    }

    // Whether an analog reply's layout for m inputs fits in len bytes, read without storing.
    static bool AnalogFits(const unsigned char* data, int len, std::uint8_t m)
    {
        host::PayloadReader r(data, len);
        constexpr std::size_t kInputValues = 4 * host::kValueSize;  // a, b, c, f
        constexpr std::size_t kCurrents = 3 * host::kValueSize;     // ia, ib, ic
        if (!r.skip(1)) return false;
        for (std::size_t k = 0; k < m; ++k) {
            std::uint8_t p = 0;
            if (!r.skip(kInputValues) || !r.u8(p) || !r.skip(host::kValueSize * p)) return false;
        }
        return r.skip(kCurrents);
    }

public:
    // Switch states: the air-switch states, then the user-defined switch states.
    //   00 | 03 | 01 00 01
    //   0 m  1 p  2 p40_43
    virtual int parse40_43(const unsigned char* data, int len)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        host::PayloadReader r(data, len);
        std::uint8_t m = 0;
        if (!r.u8(m)) return Overflow(ac::kLog40_43Overflow, r, len);
        record_.airlock_count = m;
        if (m > TeleAC::AIRLOCK_MAX()) {
            InfoLog(ac::kLog40_43M, DataId(), m, TeleAC::AIRLOCK_MAX());
            return -1;
        }
        if constexpr (TeleAC::AIRLOCK_MAX() > 0) {
            if (!r.bytes(record_.airlock, m)) return Overflow(ac::kLog40_43Overflow, r, len);
        }
        std::uint8_t p = 0;
        if (!r.u8(p)) return Overflow(ac::kLog40_43Overflow, r, len);
        record_.p40_43_count = p;
        if (p != TeleAC::P40_43_SIZE()) {
            // The unit's layout says the states follow; they are skipped unread and the claimed
            // length is returned as it is, for the dispatcher to weigh against the reply.
            InfoLog(ac::kLog40_43P, DataId(), p, TeleAC::P40_43_SIZE());
            return static_cast<int>(r.used()) + p;
        }
        if (!r.bytes(record_.p40_43, TeleAC::P40_43_SIZE())) return Overflow(ac::kLog40_43Overflow, r, len);
        return static_cast<int>(r.used());
    }

    // Alarm states: the input count (not used: the count is fixed), per input four states, further
    // switch states and the user-defined alarm bytes, then the three phase current states.
    //   01 | 02 00 00 00 | 00 | 08 | 05 00 00 E1 00 00 00 00 | 00 01 00
    //   0    1 a b c f     5 m  6 p  7 p40_44                  15 ia ib ic
    virtual int parse40_44(const unsigned char* data, int len)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        host::PayloadReader r(data, len);
        if (!r.skip(1)) return Overflow(ac::kLog40_44Overflow, r, len);
        for (TeleACChannel& ch : channels_) {
            std::uint8_t v = 0;
            if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
            ch.a_alert = v;
            if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
            ch.b_alert = v;
            if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
            ch.c_alert = v;
            if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
            ch.f_alert = v;
            std::uint8_t m = 0;
            if (!r.u8(m)) return Overflow(ac::kLog40_44Overflow, r, len);
            if (m != 0) {
                InfoLog(ac::kLog40_44M, DataId(), m);
                if (!r.skip(m)) return Overflow(ac::kLog40_44Overflow, r, len);
            }
            std::uint8_t p = 0;
            if (!r.u8(p)) return Overflow(ac::kLog40_44Overflow, r, len);
            ch.p40_44_count = p;
            if (p != TeleACChannel::p40_44_SIZE()) {
                InfoLog(ac::kLog40_44P, DataId(), p, TeleACChannel::p40_44_SIZE());
                if (!r.skip(p)) return Overflow(ac::kLog40_44Overflow, r, len);
                continue;
            }
            if (!r.bytes(ch.p40_44, TeleACChannel::p40_44_SIZE())) return Overflow(ac::kLog40_44Overflow, r, len);
        }
        std::uint8_t v = 0;
        if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
        record_.ia_alert = v;
        if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
        record_.ib_alert = v;
        if (!r.u8(v)) return Overflow(ac::kLog40_44Overflow, r, len);
        record_.ic_alert = v;
        return static_cast<int>(r.used());
    }

    // The model's own alarm rules, reported after the threshold rules of the round.
    virtual void DoImpCheckAlert() = 0;

    // --- Inspection (copies, taken under the lock) ---

    TeleAC Record() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }
    std::vector<TeleACChannel> Channels() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return channels_;
    }
    float DiffV() const { return diff_v_; }
    float DiffI() const { return diff_i_; }
    std::uint32_t ImageSize() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return image_size_;
    }
    std::vector<unsigned char> Image() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return image_ ? std::vector<unsigned char>(image_.get(), image_.get() + image_size_)
                      : std::vector<unsigned char>();
    }

protected:
    // One rule with the next sequence number of the round.
    void ReportRule(int level, const char* key, const char* signal, const char* name, const char* text, bool active)
    {
        CheckThresholdBool(level, key, signal, name, text, active, check_counter_);
        ++check_counter_;
    }

    TeleAC record_{};
    std::vector<TeleACChannel> channels_;  // always record_.channel_count long
    host::CountRule inputs_rule_;          // when an analog reply's other input count is taken
    float diff_v_ = kDefaultDiff;          // configuration only: no operation depends on a change test
    float diff_i_ = kDefaultDiff;
    std::uint32_t image_size_ = 0;
    std::unique_ptr<unsigned char[]> image_;
    mutable std::mutex mutex_;

private:
    static float Decode(std::uint32_t bits, float blank)
    {
        return host::is_blank(bits) ? blank : host::float_from_bits(bits);
    }

    // The reader's need is how far the layout reached: the end of the field that did not fit.
    int Overflow(const char* line, const host::PayloadReader& r, int len) const
    {
        InfoLog(line, DataId(), static_cast<int>(r.needed()), len);
        return -1;
    }

    // The round's per-input and panel rules, read from the round's image so that they and the
    // stored image agree.
    void ReportThresholdRules(const std::vector<unsigned char>& image)
    {
        TeleAC head;
        std::memcpy(&head, image.data(), kRecordSize);
        const std::size_t inputs = (image.size() - kRecordSize) / kChannelSize;
        for (std::size_t k = 0; k < inputs; ++k) {
            TeleACChannel ch;
            std::memcpy(&ch, image.data() + kRecordSize + kChannelSize * k, kChannelSize);
            for (const ac::InputRule& rule : ac::kInputRules) {
                CheckThresholdBool(rule.level, rule.key, rule.signal, rule.name, ac::kPanelPrefix, k + 1, rule.text,
                                   InputState(ch, rule.field) == rule.state, check_counter_);
                ++check_counter_;
            }
        }
        for (const ac::PanelRule& rule : ac::kPanelRules) {
            ReportRule(ac::kPanelRuleLevel, rule.key, ac::kPanelRuleSignal, rule.name, ac::kPanelRuleText,
                       PhaseState(head, rule.field) == rule.state);
        }
    }

    static std::uint8_t InputState(const TeleACChannel& ch, ac::InputField field)
    {
        switch (field) {
        case ac::InputField::A: return ch.a_alert;
        case ac::InputField::B: return ch.b_alert;
        case ac::InputField::C: return ch.c_alert;
        case ac::InputField::F: return ch.f_alert;
        }
        return 0;
    }

    static std::uint8_t PhaseState(const TeleAC& rec, ac::PhaseField field)
    {
        switch (field) {
        case ac::PhaseField::A: return rec.ia_alert;
        case ac::PhaseField::B: return rec.ib_alert;
        case ac::PhaseField::C: return rec.ic_alert;
        }
        return 0;
    }

    // The check task's work: the batch check of the round's rules, then storing the round's image.
    void RunCheck(const std::vector<rule_value>& rules, const std::vector<unsigned char>& image)
    {
        if (DoBatchCheckThreshold(rules)) batch_result_.store(1);
        SaveDeviceHistory(image.data(), static_cast<unsigned int>(image.size()));
    }
};
