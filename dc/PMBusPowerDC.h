// The DC distribution screen child: decodes its block of the DC analog (0x42/0x41) and alarm
// (0x42/0x44) replies into its telemetry record, answers value queries, restores the record from
// a history image, and closes each polling round (publish, rules, check task with history save).
//
// Threads: the parsers and RoundDone run on the serial loop; Get_Value and LoadFromCache on any
// host thread; the check task wherever the host runs it. The record is a staged state: a parser
// decodes into the serial loop's working copy with no lock held and publishes it under the lock;
// the controller is only ever called with no lock held, so it may query the device from any of
// its callbacks. The check task works on its own copy of the round's record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/json.h>

#include "host/ZRVSPDevice.h"
#include "dc/dc_texts.h"
#include "host/payload_reader.h"
#include "host/staged_state.h"
#include "host/trace_line.h"
#include "host/ttime.h"
#include "host/unit_common.h"

namespace dc_detail {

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
    // Fixed bytes of a block: analog v, i and the three counts; alarm v_alert and two counts.
    static constexpr std::size_t kFloat = host::kValueSize;
    static constexpr std::size_t kAnalogFixed = 2 * kFloat + 3;
    static constexpr std::size_t kAlarmFixed = 3;
    static constexpr std::size_t kHeadBytes = 4;  // bytes shown by the analog head line

    PMBusPowerDC() = default;

    float Get_Value(unsigned int /*channel*/, const std::string& name) const override
    {
        host::require_fresh_data(*this);
        using namespace std::string_view_literals;
        const std::string_view n = name;
        return state_.Read([n](const TeleDC& r) {
            if (n == "v"sv) return r.v;
            if (n == "i"sv) return r.i;
            throw std::out_of_range(dc_text::kNotReady);
        });
    }

    using ZRVSPDevice::LoadFromCache;
    // Takes over an image of exactly the record's size.
    bool LoadFromCache(const unsigned char* data, int len) override
    {
        const bool taken = state_.Write([&](TeleDC& r) { return host::restore_image(data, len, r); });
        if (taken) MarkUpdated();
        return taken;
    }

    void RoundDone() override
    {
        TouchLastUpdate();
        const ttime stamp = get_ttime(host::local_now());
        TeleDC& round = state_.Stage();
        static_assert(std::tuple_size<ttime>::value == sizeof round.update_time, "time stamp width");
        std::copy(stamp.begin(), stamp.end(), round.update_time);
        state_.Publish();
        SetDataReady(true);
        SendSP(RT_DC, Bytes(round), static_cast<unsigned int>(kImageSize), false);
        check_counter_ = 1;
        ReportRules(round);
        DoImpCheckAlert();
        // The task stores its own copy of the record as this round left it, so the next round's
        // parsers cannot change what it stores.
        HandOverCheckTask(Bytes(round), kImageSize);
    }

    bool InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& setting) override
    {
        state_.Write([data_id](TeleDC& r) { r.data_id = data_id; });
        host::read_dead_bands(setting, diff_v_, diff_i_);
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
        return DecodeAnalog(*state_.Begin(), in, len);
    }

    // Alarm block:
    //   0        1  2           2+M  3+M
    //   v_alert  M  fuse×M      P    alert_p×P
    // e.g. 01 02 00 03 01 00  = voltage low, fuse 2 blown, one user alarm state 0.
    virtual int parse42_44(const unsigned char* data, int len)
    {
        host::PayloadReader in(data, len);
        return DecodeAlarm(*state_.Begin(), in, len);
    }

    virtual void DoImpCheckAlert() = 0;

    // A consistent copy of the record, for any thread.
    TeleDC Record() const { return state_.Copy(); }
    float DiffV() const { return diff_v_; }
    float DiffI() const { return diff_i_; }

protected:
    // The record as the current round left it; valid inside RoundDone (DoImpCheckAlert).
    const TeleDC& RoundState() { return state_.Next(); }

    // Dead bands of voltage and current from "appSetting". Kept as configuration: no change test
    // uses them, the record is published and saved every round.
    float diff_v_ = 0.1F;
    float diff_i_ = 20.0F;

private:
    static const unsigned char* Bytes(const TeleDC& r) { return reinterpret_cast<const unsigned char*>(&r); }

    // Into the working copy. Fields are stored as they are read, so a short block leaves those
    // it reached with their new values.
    int DecodeAnalog(TeleDC& rec, host::PayloadReader& in, int len)
    {
        std::size_t m = 0;
        std::size_t n = 0;
        std::size_t p = 0;
        const auto refuse = [&]() { return Overflow(dc_text::kShort42_41, kAnalogFixed + kFloat * (m + n + p), len); };
        float value = 0.0F;
        std::uint32_t bits = 0;
        std::uint8_t count = 0;

        if (!in.f32(value)) return refuse();
        rec.v = value;
        if (!in.f32(value)) return refuse();
        rec.i = value;

        if (!in.u8(count)) return refuse();
        m = count;
        rec.dc_m = count;
        if (m > TeleDC::M_SIZE()) InfoLog(dc_text::kM42_41, DataId(), count, TeleDC::M_SIZE());
        // A block that does not fit stores none of its values.
        if (!in.fits(kFloat * m)) return refuse();
        if (m > TeleDC::M_SIZE()) {
            in.skip(kFloat * m);
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                in.f32(value);
                rec.bat_i[k] = value;
            }
        }

        if (!in.u8(count)) return refuse();
        n = count;
        rec.dc_n = count;
        if (n > TeleDC::N_SIZE()) InfoLog(dc_text::kN42_41, DataId(), count, TeleDC::N_SIZE());
        // Branch currents are not kept (the record has no room for them while N_SIZE is 0).
        if (!in.skip(kFloat * n)) return refuse();

        if (!in.u8(count)) return refuse();
        p = count;
        rec.p_count = count;
        if (p > TeleDC::P_SIZE()) {
            // The unit's layout is no longer trusted: the rest of the reply counts as taken.
            InfoLog(dc_text::kP42_41, DataId(), count, TeleDC::P_SIZE());
            return len;
        }
        if (!in.fits(kFloat * p)) return refuse();
        for (std::size_t k = 0; k < p; ++k) {
            in.u32(bits);
            rec.user_p[k] = dc_detail::user_value(bits);
        }
        return static_cast<int>(in.used());
    }

    // Into the working copy.
    int DecodeAlarm(TeleDC& rec, host::PayloadReader& in, int len)
    {
        std::size_t m = 0;
        std::size_t p = 0;
        const auto refuse = [&]() { return Overflow(dc_text::kShort42_44, kAlarmFixed + m + p, len); };
        std::uint8_t count = 0;

        if (!in.u8(count)) return refuse();
        rec.v_alert = count;

        if (!in.u8(count)) return refuse();
        m = count;
        rec.fuse_m = count;
        if (!in.fits(m)) return refuse();
        // States past the kept ones are skipped without a line: the fuse rules only run for a
        // screen that reports exactly ALERT_M_SIZE fuses.
        const std::size_t fuses_kept = std::min<std::size_t>(m, TeleDC::ALERT_M_SIZE());
        in.bytes(rec.fuse_alert, fuses_kept);
        in.skip(m - fuses_kept);

        if (!in.u8(count)) return refuse();
        p = count;
        rec.alert_p_count = count;
        if (p > TeleDC::ALERT_P_SIZE()) InfoLog(dc_text::kP42_44, DataId(), count, TeleDC::ALERT_P_SIZE());
        if (!in.fits(p)) return refuse();
        const std::size_t states_kept = std::min<std::size_t>(p, TeleDC::ALERT_P_SIZE());
        in.bytes(rec.alert_p, states_kept);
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

    host::StagedState<TeleDC> state_;  // all zero until a reply, a restored image or InitV writes it
};
