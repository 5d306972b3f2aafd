// The AC distribution child, generic over the model's records: decodes one panel's share of the
// AC replies, answers value queries, restores and builds the history image and closes a round
// with its threshold rules and a check task.
//
// Threads: the parsers and RoundDone run on the controller's serial loop, Get_Value on any
// controller thread, LoadFromCache wherever the controller restores history, the check task on
// the controller's worker. The record and the channel list are one staged state: a parser
// decodes into the serial loop's working copy with no lock held and publishes it under the lock;
// the controller is only ever called with no lock held, so it may query the device from any of
// its callbacks. The image buffer is written only by RoundDone, and the check task stores its
// own copy of its round's image, so a later round rewriting the buffer cannot tear what is stored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "ac/ac_texts.h"
#include "ac/channel_name.h"
#include "host/ZRVSPDevice.h"
#include "host/payload_reader.h"
#include "host/staged_state.h"
#include "host/trace_line.h"
#include "host/ttime.h"
#include "host/unit_common.h"

template <typename TeleAC, typename TeleACChannel, int RT_AC>
class PMBusPowerAC : public ZRVSPDevice {
public:
    static constexpr std::size_t kRecordSize = sizeof(TeleAC);
    static constexpr std::size_t kChannelSize = sizeof(TeleACChannel);
    static constexpr float kDefaultDiff = 20.0F;
    // What a blank analog value is stored as.
    static constexpr float kBlankVoltage = 0.0F;   // a, b, c, f
    static constexpr float kBlankCurrent = -0.1F;  // ia, ib, ic and the user-defined values

    // The record and its channel records (always record.channel_count of them), and when an
    // analog reply's other input count is taken.
    struct State {
        TeleAC record{};
        std::vector<TeleACChannel> channels;
        host::CountRule inputs_rule;
    };

    PMBusPowerAC() = default;
    ~PMBusPowerAC() override = default;

    // --- VDeviceInterface ---

    float Get_Value(unsigned int /*channel: the input is named inside the name*/,
                    const std::string& name) const override
    {
        host::require_fresh_data(*this);
        return state_.Read([&name](const State& s) { return ValueOf(s, name); });
    }

    using ZRVSPDevice::LoadFromCache;

    // Restores the record and the channels from a history image: the record's bytes, then one
    // channel record per input (at least one). A refused image leaves the device as it was.
    bool LoadFromCache(const unsigned char* data, int len) override
    {
        const bool taken = state_.Write([&](State& s) {
            if (!host::restore_image(data, len, offsetof(TeleAC, channel_count), 1, s.record, s.channels)) {
                return false;
            }
            s.inputs_rule.Restored();
            return true;
        });
        if (taken) MarkUpdated();
        return taken;
    }

    // Stamps the record, rebuilds and publishes the history image, reports the round's rules and
    // hands the controller the check task that runs them as a batch and stores the image.
    void RoundDone() override
    {
        TouchLastUpdate();
        const ttime stamp = get_ttime(host::local_now());
        State& round = state_.Stage();
        std::memcpy(round.record.update_time, stamp.data(), stamp.size());
        state_.Publish();
        BuildImage(round);
        SetDataReady(true);
        SendSP(RT_AC, image_.get(), image_size_, false);

        check_counter_ = 1;
        ReportThresholdRules(round);
        DoImpCheckAlert();
        HandOverCheckTask(image_.get(), image_size_);
    }

    // --- ZRVVDevice ---

    bool InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& config) override
    {
        state_.Write([data_id](State& s) { s.record.data_id = data_id; });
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
        const auto s = state_.Begin();
        const bool sizing = s->channels.empty();
        const int result = DecodeAnalog(*s, data, len);
        // The first reply sizes the channel list, and another count later is taken by the unit's
        // count rule. A refused first reply does not fix the input count: one bad first reply
        // would otherwise have every later reply with the true count refused.
        if (result < 0 && sizing) {
            s->channels.clear();
            s->record.channel_count = 0;
        }
        return result;
    }

    // Switch states: the air-switch states, then the user-defined switch states.
    //   00 | 03 | 01 00 01
    //   0 m  1 p  2 p40_43
    virtual int parse40_43(const unsigned char* data, int len)
    {
        return DecodeSwitch(state_.Begin()->record, data, len);
    }

    // Alarm states: the input count (not used: the count is fixed), per input four states, further
    // switch states and the user-defined alarm bytes, then the three phase current states.
    //   01 | 02 00 00 00 | 00 | 08 | 05 00 00 E1 00 00 00 00 | 00 01 00
    //   0    1 a b c f     5 m  6 p  7 p40_44                  15 ia ib ic
    virtual int parse40_44(const unsigned char* data, int len)
    {
        return DecodeAlarm(*state_.Begin(), data, len);
    }

    // The model's own alarm rules, reported after the threshold rules of the round.
    virtual void DoImpCheckAlert() = 0;

    // --- Inspection (copies, taken under the lock) ---

    TeleAC Record() const
    {
        return state_.Read([](const State& s) { return s.record; });
    }
    std::vector<TeleACChannel> Channels() const
    {
        return state_.Read([](const State& s) { return s.channels; });
    }
    float DiffV() const { return diff_v_; }
    float DiffI() const { return diff_i_; }
    std::uint32_t ImageSize() const
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        return image_size_;
    }
    std::vector<unsigned char> Image() const
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        return image_ ? std::vector<unsigned char>(image_.get(), image_.get() + image_size_)
                      : std::vector<unsigned char>();
    }

protected:
    // The state as the current round left it; valid inside RoundDone (DoImpCheckAlert).
    const State& RoundState() { return state_.Next(); }

    // One rule with the next sequence number of the round.
    void ReportRule(int level, const char* key, const char* signal, const char* name, const char* text, bool active)
    {
        CheckThresholdBool(level, key, signal, name, text, active, check_counter_);
        ++check_counter_;
    }

    float diff_v_ = kDefaultDiff;  // configuration only: no operation depends on a change test
    float diff_i_ = kDefaultDiff;

private:
    static constexpr std::size_t kInputValues = 4;  // a, b, c, f
    static constexpr std::size_t kPhases = 3;       // ia, ib, ic
    static constexpr std::size_t kInputStates = 5;  // a, b, c, f states and the further-state count

    static float ValueOf(const State& s, const std::string& name)
    {
        if (name == "ia") return s.record.ia;
        if (name == "ib") return s.record.ib;
        if (name == "ic") return s.record.ic;
        if (name == "ia_alert") return static_cast<float>(s.record.ia_alert);
        if (name == "ib_alert") return static_cast<float>(s.record.ib_alert);
        if (name == "ic_alert") return static_cast<float>(s.record.ic_alert);
        const ac::ChannelName found = ac::find_channel_name(name);
        if (!found.found) throw std::out_of_range(ac_text::kNotProvided);
        std::size_t input = 0;
        if (!ac::parse_input_number(found.digits, s.channels.size(), input)) {
            throw std::out_of_range(ac_text::kChannelRange);
        }
        const TeleACChannel& ch = s.channels[input];
        switch (found.selector) {
        case 'a': return ch.a;
        case 'b': return ch.b;
        case 'c': return ch.c;
        case 'f': return ch.f;
        default: throw std::out_of_range(ac_text::kNotProvided);
        }
    }

    static float Decode(std::uint32_t bits, float blank)
    {
        return host::is_blank(bits) ? blank : host::float_from_bits(bits);
    }

    // A run of values under one blank rule, read as far as the data goes: the values before a
    // cut keep their new values, the others their old ones. False when the run was cut.
    template <std::size_t N>
    static bool ReadValues(host::PayloadReader& r, float (&out)[N], float blank)
    {
        std::uint32_t bits[N] = {};
        const std::size_t got = r.values(bits, N);
        for (std::size_t k = 0; k < got; ++k) out[k] = Decode(bits[k], blank);
        return got == N;
    }

    int DecodeAnalog(State& s, const unsigned char* data, int len)
    {
        host::PayloadReader r(data, len);
        std::uint8_t m = 0;
        if (!r.u8(m)) return Overflow(ac_text::kOverflow40_41, r.needed(), len);
        if (s.channels.empty()) {
            s.record.channel_count = m;
            s.channels.assign(m, TeleACChannel{});
        }
        switch (s.inputs_rule.Judge(m, s.record.channel_count, AnalogFits(data, len, m))) {
        case host::CountRule::Verdict::Same: break;
        case host::CountRule::Verdict::Refuse: return -1;  // nothing logged, nothing changed
        case host::CountRule::Verdict::Take:
            InfoLog(ac_text::kInputsChanged, DataId(), s.record.channel_count, m);
            host::resize_blocks(s.channels, s.record.channel_count, m);
            break;
        }
        for (TeleACChannel& ch : s.channels) {
            if (!DecodeInputValues(r, ch)) return Overflow(ac_text::kOverflow40_41, r.needed(), len);
        }
        float phases[kPhases] = {s.record.ia, s.record.ib, s.record.ic};
        const bool whole = ReadValues(r, phases, kBlankCurrent);
        s.record.ia = phases[0];
        s.record.ib = phases[1];
        s.record.ic = phases[2];
        if (!whole) return Overflow(ac_text::kOverflow40_41, r.needed(), len);
        return static_cast<int>(r.used());
    }

    // Whether an analog reply's layout for m inputs fits in len bytes, read without storing.
    static bool AnalogFits(const unsigned char* data, int len, std::uint8_t m)
    {
        host::PayloadReader r(data, len);
        if (!r.skip(1)) return false;
        for (std::size_t k = 0; k < m; ++k) {
            std::uint8_t p = 0;
            if (!r.skip(kInputValues * host::kValueSize) || !r.u8(p) || !r.skip(host::kValueSize * p)) return false;
        }
        return r.skip(kPhases * host::kValueSize);
    }

    // One input of the analog reply: a b c f, p, then p user-defined values, kept when p is the
    // record's count and skipped with a line otherwise.
    bool DecodeInputValues(host::PayloadReader& r, TeleACChannel& ch)
    {
        float abcf[kInputValues] = {ch.a, ch.b, ch.c, ch.f};
        const bool whole = ReadValues(r, abcf, kBlankVoltage);
        ch.a = abcf[0];
        ch.b = abcf[1];
        ch.c = abcf[2];
        ch.f = abcf[3];
        if (!whole) return false;
        host::TraceLine()
            .Text("a:").Number(ch.a).Text(" b:").Number(ch.b).Text(" c:").Number(ch.c).Text(" f:").Number(ch.f)
            .Text("\n")
            .WriteTo(std::cout);

        std::uint8_t p = 0;
        if (!r.u8(p)) return false;
        ch.p40_41_count = p;
        if (p != TeleACChannel::P40_41_SIZE()) {
            InfoLog(ac_text::kP40_41, DataId(), p, TeleACChannel::P40_41_SIZE());
            return r.skip(host::kValueSize * p);
        }
        if constexpr (TeleACChannel::P40_41_SIZE() > 0) {
            float user[TeleACChannel::P40_41_SIZE()];
            std::copy(std::begin(ch.p40_41), std::end(ch.p40_41), user);
            const bool all = ReadValues(r, user, kBlankCurrent);
            std::copy(std::begin(user), std::end(user), ch.p40_41);
            return all;
        }
        return true;
    }

    int DecodeSwitch(TeleAC& rec, const unsigned char* data, int len)
    {
        host::PayloadReader r(data, len);
        std::uint8_t m = 0;
        if (!r.u8(m)) return Overflow(ac_text::kOverflow40_43, r.needed(), len);
        rec.airlock_count = m;
        if (m > TeleAC::AIRLOCK_MAX()) {
            InfoLog(ac_text::kM40_43, DataId(), m, TeleAC::AIRLOCK_MAX());
            return -1;
        }
        if constexpr (TeleAC::AIRLOCK_MAX() > 0) {
            if (!r.bytes(rec.airlock, m)) return Overflow(ac_text::kOverflow40_43, r.needed(), len);
        }
        std::uint8_t p = 0;
        if (!r.u8(p)) return Overflow(ac_text::kOverflow40_43, r.needed(), len);
        rec.p40_43_count = p;
        if (p != TeleAC::P40_43_SIZE()) {
            // The unit's layout says the states follow; they are skipped unread and the claimed
            // length is returned as it is, for the dispatcher to weigh against the reply.
            InfoLog(ac_text::kP40_43, DataId(), p, TeleAC::P40_43_SIZE());
            return static_cast<int>(r.used()) + p;
        }
        if (!r.bytes(rec.p40_43, TeleAC::P40_43_SIZE())) return Overflow(ac_text::kOverflow40_43, r.needed(), len);
        return static_cast<int>(r.used());
    }

    int DecodeAlarm(State& s, const unsigned char* data, int len)
    {
        host::PayloadReader r(data, len);
        if (!r.skip(1)) return Overflow(ac_text::kOverflow40_44, r.needed(), len);
        for (TeleACChannel& ch : s.channels) {
            if (!DecodeInputStates(r, ch)) return Overflow(ac_text::kOverflow40_44, r.needed(), len);
        }
        std::uint8_t phases[kPhases] = {s.record.ia_alert, s.record.ib_alert, s.record.ic_alert};
        const bool whole = r.byte_run(phases, kPhases) == kPhases;
        s.record.ia_alert = phases[0];
        s.record.ib_alert = phases[1];
        s.record.ic_alert = phases[2];
        if (!whole) return Overflow(ac_text::kOverflow40_44, r.needed(), len);
        return static_cast<int>(r.used());
    }

    // One input of the alarm reply: a b c f states, m further states (skipped with a line), p,
    // then p user-defined alarm bytes, kept when p is the record's count and skipped otherwise.
    bool DecodeInputStates(host::PayloadReader& r, TeleACChannel& ch)
    {
        std::uint8_t head[kInputStates] = {ch.a_alert, ch.b_alert, ch.c_alert, ch.f_alert, 0};
        const bool whole = r.byte_run(head, kInputStates) == kInputStates;
        ch.a_alert = head[0];
        ch.b_alert = head[1];
        ch.c_alert = head[2];
        ch.f_alert = head[3];
        if (!whole) return false;
        const std::uint8_t m = head[4];
        if (m != 0) {
            InfoLog(ac_text::kM40_44, DataId(), m);
            if (!r.skip(m)) return false;
        }
        std::uint8_t p = 0;
        if (!r.u8(p)) return false;
        ch.p40_44_count = p;
        if (p != TeleACChannel::p40_44_SIZE()) {
            InfoLog(ac_text::kP40_44, DataId(), p, TeleACChannel::p40_44_SIZE());
            return r.skip(p);
        }
        return r.bytes(ch.p40_44, TeleACChannel::p40_44_SIZE());
    }

    // Makes the image buffer fit the round (made again only when its length changes) and writes
    // the record and the channels into it.
    void BuildImage(const State& s)
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        const std::size_t need = kRecordSize + kChannelSize * s.channels.size();
        if (!image_ || image_size_ != need) {
            image_ = std::make_unique<unsigned char[]>(need);  // zero-filled
            image_size_ = static_cast<std::uint32_t>(need);
        }
        std::memcpy(image_.get(), &s.record, kRecordSize);
        if (!s.channels.empty()) {
            std::memcpy(image_.get() + kRecordSize, s.channels.data(), kChannelSize * s.channels.size());
        }
    }

    // The round's per-input and panel rules, from the state the round's image was built from.
    void ReportThresholdRules(const State& s)
    {
        for (std::size_t k = 0; k < s.channels.size(); ++k) {
            for (const ac_text::InputRule& rule : ac_text::kInputRules) {
                CheckThresholdBool(rule.level, rule.key, rule.signal, rule.name, ac_text::kPanelPrefix, k + 1,
                                   rule.text, InputState(s.channels[k], rule.field) == rule.state, check_counter_);
                ++check_counter_;
            }
        }
        for (const ac_text::PanelRule& rule : ac_text::kPanelRules) {
            ReportRule(ac_text::kPanelRuleLevel, rule.key, ac_text::kPanelRuleSignal, rule.name,
                       ac_text::kPanelRuleText, PhaseState(s.record, rule.field) == rule.state);
        }
    }

    static std::uint8_t InputState(const TeleACChannel& ch, ac_text::InputField field)
    {
        switch (field) {
        case ac_text::InputField::A: return ch.a_alert;
        case ac_text::InputField::B: return ch.b_alert;
        case ac_text::InputField::C: return ch.c_alert;
        case ac_text::InputField::F: return ch.f_alert;
        }
        return 0;
    }

    static std::uint8_t PhaseState(const TeleAC& rec, ac_text::PhaseField field)
    {
        switch (field) {
        case ac_text::PhaseField::A: return rec.ia_alert;
        case ac_text::PhaseField::B: return rec.ib_alert;
        case ac_text::PhaseField::C: return rec.ic_alert;
        }
        return 0;
    }

    host::StagedState<State> state_;
    mutable std::mutex image_mutex_;  // the buffer is written by RoundDone only; the lock is for Image()
    std::uint32_t image_size_ = 0;
    std::unique_ptr<unsigned char[]> image_;
};
