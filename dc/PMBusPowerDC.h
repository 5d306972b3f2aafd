// The DC distribution screen child: decodes its block of the DC analog (0x42/0x41) and alarm
// (0x42/0x44) replies into its telemetry record, answers value queries, restores the record from
// a history image, and closes each polling round (publish, rules, check task with history save).
//
// Threads: the parsers and RoundDone run on the serial loop; Get_Value and LoadFromCache on any
// host thread; the check task wherever the host runs it. The record is guarded by mutex_, which
// is never held while the controller is called, so a controller may query the device from its
// callbacks. The check task works on its own copy of the record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/json.h>

#include "host/ZRVSPDevice.h"
#include "host/payload_reader.h"
#include "host/trace_line.h"
#include "host/ttime.h"
#include "host/unit_common.h"

// The DC unit's wording and alarm rules, in one place.
namespace dc_text {
// Texts of the system, byte for byte.
inline const char* const kNotReady = host::kValueNotReady;
inline const char* const kTimedOut = host::kValueTimedOut;
inline const char* const kDcMTooMany = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_m is {}, MAX_M is {}";
inline const char* const kDcNTooMany = "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read dc_n is {}, MAX_N is {}";
inline const char* const kPCountTooMany =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read p_count is {}, support user_p max is {}";
inline const char* const kAlertPTooMany =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} read 42_44 p is {},  alert_p is {}";
// Ours: a block that runs past the bytes the reply had left.
inline const char* const kAnalogShort =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} parse 42_41 block needs {} bytes, {} given";
inline const char* const kAlarmShort =
    "PMBusPowerDC<TeleDC, RT_DC>:ProcotolError {} parse 42_44 block needs {} bytes, {} given";

// The alarm rules of a DC screen.
constexpr std::uint8_t kVoltageLow = 1;   // v_alert
constexpr std::uint8_t kVoltageHigh = 2;  // v_alert
constexpr std::uint8_t kFuseFault = 3;    // fuse_alert
struct VoltageRule {
    const char* key;
    int level;
    const char* signal;
    const char* name;  // also the alarm text
    std::uint8_t state;
};
inline const VoltageRule kVoltageRules[] = {
    {"DC_0", 3, "06008", "输出电压过低告警", kVoltageLow},
    {"DC_1", 3, "06009", "输出电压过高告警", kVoltageHigh},
};
inline const char* const kFuseKey = "DC_3";
constexpr int kFuseLevel = 1;
inline const char* const kFuseSignal = "06001";
inline const char* const kFuseName = "电池熔丝故障告警";
inline const char* const kFuseTextHead = "直流";  // then the fuse number, then kFuseName
}  // namespace dc_text

namespace dc_detail {

// Protocol-error lines found while the record is locked, logged once it is released. Fixed
// room, so a parse never allocates on its good path.
class LogNotes {
public:
    void add(const char* fmt, long long a, long long b)
    {
        if (count_ < notes_.size()) notes_[count_++] = {fmt, a, b};
    }
    template <typename Device>
    void emit(const Device& device) const
    {
        for (std::size_t k = 0; k < count_; ++k) {
            device.InfoLog(notes_[k].fmt, device.DataId(), notes_[k].a, notes_[k].b);
        }
    }

private:
    struct Note {
        const char* fmt;
        long long a;
        long long b;
    };
    std::array<Note, 4> notes_{};
    std::size_t count_ = 0;
};

// A blank user-defined value (host::is_blank) is stored as -0.1 so that it never reads as a
// measurement.
constexpr std::uint32_t kBlankUserValueBits = 0xBDCCCCCDU;
inline float user_value(std::uint32_t bits)
{
    return host::float_from_bits(host::is_blank(bits) ? kBlankUserValueBits : bits);
}

}  // namespace dc_detail

template <typename TeleDC, int RT_DC>
class PMBusPowerDC : public ZRVSPDevice {
public:
    static_assert(std::is_trivially_copyable<TeleDC>::value, "the record is copied byte for byte");
    // The record, the published data and the history image are the same bytes.
    static constexpr int kImageSize = static_cast<int>(sizeof(TeleDC));
    // A record this many seconds old or older no longer answers.
    static constexpr std::int64_t kTimeoutSeconds = host::kDataTimeoutSeconds;
    // Fixed bytes of a block: analog v, i and the three counts; alarm v_alert and two counts.
    static constexpr std::size_t kFloat = host::kValueSize;
    static constexpr std::size_t kAnalogFixed = 2 * kFloat + 3;
    static constexpr std::size_t kAlarmFixed = 3;
    static constexpr std::size_t kHeadBytes = 4;  // bytes shown by the analog head line

    PMBusPowerDC() = default;

    float Get_Value(unsigned int /*channel*/, const std::string& name) const override
    {
        // Checked under the lock: RoundDone and LoadFromCache set the flag and the time together
        // under it, so no query sees one of them without the other.
        const std::lock_guard<std::mutex> lock(mutex_);
        host::require_fresh_data(*this);
        if (name == "v") return record_.v;
        if (name == "i") return record_.i;
        throw std::out_of_range(dc_text::kNotReady);
    }

    using ZRVSPDevice::LoadFromCache;
    bool LoadFromCache(const unsigned char* data, int len) override
    {
        if (data == nullptr || len != kImageSize) return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(&record_, data, sizeof record_);
        SetDataReady(true);
        TouchLastUpdate();
        return true;
    }

    void RoundDone() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            TouchLastUpdate();
            const ttime stamp = get_ttime(host::local_now());
            static_assert(std::tuple_size<ttime>::value == sizeof record_.update_time, "time stamp width");
            std::copy(stamp.begin(), stamp.end(), record_.update_time);
            if (!IsDataReady()) SetDataReady(true);
            round_ = record_;
        }
        SendSP(RT_DC, Bytes(round_), static_cast<unsigned int>(kImageSize), false);
        check_counter_ = 1;
        ReportRules(round_);
        DoImpCheckAlert();
        HandOverCheckTask();
    }

    bool InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& setting) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            record_.data_id = data_id;
        }
        host::read_dead_bands(setting, diff_v, diff_i);
        return ZRVSPDevice::InitV(parent, data_id, setting);
    }

    // Analog block, counts M, N, P read from the block itself:
    //   0     4     8  9        9+4M 10+4M     10+4M+4N 11+4M+4N
    //   v     i     M  bat_i×M  N    branch×N  P        user_p×P
    // e.g. 00004842 00002041 01 0000a040 00 00  = 50.0 V, 10.0 A, one group at 5.0 A.
    virtual int parse42_41(const unsigned char* data, int len)
    {
        host::PayloadReader in(data, len);
        const unsigned char* head = in.peek(kHeadBytes);
        if (head != nullptr) {
            host::TraceLine()
                .Text("parse 42 41: ").Hex(head[0]).Text(" ").Hex(head[1]).Text(" ").Hex(head[2]).Text(" ").Hex(head[3])
                .Text("\n")
                .WriteTo(stdout);
        }
        dc_detail::LogNotes notes;
        int used = -1;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            used = DecodeAnalog(in, len, notes);
        }
        notes.emit(*this);
        return used;
    }

    // Alarm block:
    //   0        1  2           2+M  3+M
    //   v_alert  M  fuse×M      P    alert_p×P
    // e.g. 01 02 00 03 01 00  = voltage low, fuse 2 blown, one user alarm state 0.
    virtual int parse42_44(const unsigned char* data, int len)
    {
        host::PayloadReader in(data, len);
        dc_detail::LogNotes notes;
        int used = -1;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            used = DecodeAlarm(in, len, notes);
        }
        notes.emit(*this);
        return used;
    }

    virtual void DoImpCheckAlert() = 0;

    // A consistent copy of the record, for any thread.
    TeleDC Record() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }
    float DiffV() const { return diff_v; }
    float DiffI() const { return diff_i; }

protected:
    // The record as the current round left it; valid inside RoundDone (DoImpCheckAlert).
    const TeleDC& RoundRecord() const { return round_; }

    mutable std::mutex mutex_;
    // All zero until a reply, a restored image or InitV writes it, so an image published before
    // any reply holds zeros, not leftovers.
    TeleDC record_{};
    // Dead bands of voltage and current from "appSetting". Kept as configuration: no change test
    // uses them, the record is published and saved every round.
    float diff_v = 0.1F;
    float diff_i = 20.0F;

private:
    static const unsigned char* Bytes(const TeleDC& r) { return reinterpret_cast<const unsigned char*>(&r); }

    // Runs under mutex_. Fields are stored as they are read, so a short block leaves those it
    // reached with their new values.
    int DecodeAnalog(host::PayloadReader& in, int len, dc_detail::LogNotes& notes)
    {
        std::size_t m = 0;
        std::size_t n = 0;
        std::size_t p = 0;
        const auto refuse = [&]() {
            notes.add(dc_text::kAnalogShort, static_cast<long long>(kAnalogFixed + kFloat * (m + n + p)), len);
            return -1;
        };
        float value = 0.0F;
        std::uint32_t bits = 0;
        std::uint8_t count = 0;

        if (!in.f32(value)) return refuse();
        record_.v = value;
        if (!in.f32(value)) return refuse();
        record_.i = value;

        if (!in.u8(count)) return refuse();
        m = count;
        record_.dc_m = count;
        if (m > TeleDC::M_SIZE()) notes.add(dc_text::kDcMTooMany, count, TeleDC::M_SIZE());
        // A block that does not fit stores none of its values.
        if (!in.fits(kFloat * m)) return refuse();
        if (m > TeleDC::M_SIZE()) {
            in.skip(kFloat * m);
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                in.f32(value);
                record_.bat_i[k] = value;
            }
        }

        if (!in.u8(count)) return refuse();
        n = count;
        record_.dc_n = count;
        if (n > TeleDC::N_SIZE()) notes.add(dc_text::kDcNTooMany, count, TeleDC::N_SIZE());
        // Branch currents are not kept (the record has no room for them while N_SIZE is 0).
        if (!in.skip(kFloat * n)) return refuse();

        if (!in.u8(count)) return refuse();
        p = count;
        record_.p_count = count;
        if (p > TeleDC::P_SIZE()) {
            // The unit's layout is no longer trusted: the rest of the reply counts as taken.
            notes.add(dc_text::kPCountTooMany, count, TeleDC::P_SIZE());
            return len;
        }
        if (!in.fits(kFloat * p)) return refuse();
        for (std::size_t k = 0; k < p; ++k) {
            in.u32(bits);
            record_.user_p[k] = dc_detail::user_value(bits);
        }
        return static_cast<int>(in.used());
    }

    // Runs under mutex_.
    int DecodeAlarm(host::PayloadReader& in, int len, dc_detail::LogNotes& notes)
    {
        std::size_t m = 0;
        std::size_t p = 0;
        const auto refuse = [&]() {
            notes.add(dc_text::kAlarmShort, static_cast<long long>(kAlarmFixed + m + p), len);
            return -1;
        };
        std::uint8_t count = 0;

        if (!in.u8(count)) return refuse();
        record_.v_alert = count;

        if (!in.u8(count)) return refuse();
        m = count;
        record_.fuse_m = count;
        if (!in.fits(m)) return refuse();
        // States past the kept ones are skipped without a line: the fuse rules only run for a
        // screen that reports exactly ALERT_M_SIZE fuses.
        const std::size_t fuses_kept = std::min<std::size_t>(m, TeleDC::ALERT_M_SIZE());
        in.bytes(record_.fuse_alert, fuses_kept);
        in.skip(m - fuses_kept);

        if (!in.u8(count)) return refuse();
        p = count;
        record_.alert_p_count = count;
        if (p > TeleDC::ALERT_P_SIZE()) notes.add(dc_text::kAlertPTooMany, count, TeleDC::ALERT_P_SIZE());
        if (!in.fits(p)) return refuse();
        const std::size_t states_kept = std::min<std::size_t>(p, TeleDC::ALERT_P_SIZE());
        in.bytes(record_.alert_p, states_kept);
        in.skip(p - states_kept);
        return static_cast<int>(in.used());
    }

    // Every rule is handed over every round, holding or not: the host keeps the alarm state.
    void ReportRules(const TeleDC& r)
    {
        for (const auto& rule : dc_text::kVoltageRules) {
            CheckThresholdBool(rule.level, rule.key, rule.signal, rule.name, rule.name, r.v_alert == rule.state,
                               check_counter_++);
        }
        if (r.fuse_m != TeleDC::ALERT_M_SIZE()) return;
        for (std::size_t k = 0; k < TeleDC::ALERT_M_SIZE(); ++k) {
            CheckThresholdBool(dc_text::kFuseLevel, dc_text::kFuseKey, dc_text::kFuseSignal, dc_text::kFuseName,
                               dc_text::kFuseTextHead, k + 1, dc_text::kFuseName,
                               r.fuse_alert[k] == dc_text::kFuseFault, check_counter_++);
        }
    }

    // The task owns the round's rules and the record as this round left it, so the next round's
    // parsers cannot change what it saves; its shared reference keeps the device alive.
    void HandOverCheckTask()
    {
        const std::size_t noted = pending_rules_.size();
        std::vector<rule_value> rules = std::move(pending_rules_);
        pending_rules_.clear();
        const std::shared_ptr<ZRVVDevice> self = weak_from_this().lock();
        auto task = [self, device = this, rules = std::move(rules), image = round_]() mutable {
            if (device->DoBatchCheckThreshold(rules)) device->batch_result_.store(1);
            device->SaveDeviceHistory(Bytes(image), static_cast<unsigned int>(kImageSize));
            device->RecycleRules(std::move(rules));
        };
        if (self) {
            CheckThresholdWork(std::move(task));
        } else {
            // Not owned by a shared pointer (a bare provider-made device): nothing could keep it
            // alive for a later run, so the check runs now.
            task();
        }
        pending_rules_.reserve(noted);
    }

    TeleDC round_{};  // serial loop only
};
