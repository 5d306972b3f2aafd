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
#include <string_view>
#include <vector>

#include <json/json.h>

#include "ac/ac_texts.h"
#include "ac/channel_name.h"
#include "host/ZRVSPDevice.h"
#include "host/block_reach.h"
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
        // A refused image may still have taken over its input count.
        SetValueInputs(state_.Read([](const State& s) { return s.channels.size(); }));
        if (taken) {
            layout_.Changed();
            MarkUpdated();
        }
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
        SetValueInputs(s->channels.size());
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
    // Grows each time the input list holds inputs the unit has not yet filled (see LayoutChanges).
    unsigned LayoutChanges() const { return layout_.Count(); }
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
    void ReportRule(int level, std::string_view key, std::string_view signal, std::string_view name,
                    std::string_view text, bool active)
    {
        CheckThresholdBool(level, key, signal, name, text, active, check_counter_);
        ++check_counter_;
    }

    float diff_v_ = kDefaultDiff;  // configuration only: no operation depends on a change test
    float diff_i_ = kDefaultDiff;
    host::LayoutChanges layout_;

private:
    static constexpr std::size_t kInputValues = 4;  // a, b, c, f
    static constexpr std::size_t kPhases = 3;       // ia, ib, ic
    static constexpr std::size_t kInputStates = 5;  // a, b, c, f states and the further-state count
    // Every count on the line is one byte.
    static constexpr std::size_t kCountSize = 1;

    static float ValueOf(const State& s, std::string_view name)
    {
        // Compared as views of known length: a name of another length is passed over at once.
        using namespace std::string_view_literals;
        if (name == "ia"sv) return s.record.ia;
        if (name == "ib"sv) return s.record.ib;
        if (name == "ic"sv) return s.record.ic;
        if (name == "ia_alert"sv) return static_cast<float>(s.record.ia_alert);
        if (name == "ib_alert"sv) return static_cast<float>(s.record.ib_alert);
        if (name == "ic_alert"sv) return static_cast<float>(s.record.ic_alert);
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

    // --- Decoders ---
    // Each block's length comes from the layout and the counts read so far and is checked once
    // against the bytes given; the block is then read plainly. Where the data stops inside a
    // block, the fields wholly before the cut take their new values, the others keep their old
    // ones, and the reply is refused with the end of the first field that did not fit.

    // A run of analog values at `at` under one blank rule, as many as lie wholly in the data.
    template <std::size_t N>
    static host::Reach DecodeValues(const unsigned char* data, std::size_t size, std::size_t at, float (&out)[N],
                                    float blank)
    {
        const std::size_t whole = host::whole_fields(at, N, host::kValueSize, size);
        for (std::size_t k = 0; k < whole; ++k) {
            out[k] = Decode(host::value_bits(data + at + k * host::kValueSize), blank);
        }
        return host::run_reach(at, N, host::kValueSize, whole);
    }

    // A run of single-byte states at `at`, the same way.
    template <std::size_t N>
    static host::Reach DecodeStates(const unsigned char* data, std::size_t size, std::size_t at, std::uint8_t (&out)[N])
    {
        const std::size_t whole = host::whole_fields(at, N, 1, size);
        std::copy_n(data + at, whole, out);
        return host::run_reach(at, N, 1, whole);
    }

    int DecodeAnalog(State& s, const unsigned char* data, int len)
    {
        const std::size_t size = host::given_bytes(data, len);
        if (size < kCountSize) {
            s.inputs_rule.Broken();
            return Overflow(ac_text::kOverflow40_41, kCountSize, len);
        }
        const std::uint8_t m = data[0];
        if (s.channels.empty()) {
            s.record.channel_count = m;
            s.channels.assign(m, TeleACChannel{});
            if (m > 0) layout_.Changed();
        }
        switch (s.inputs_rule.Judge(m, s.record.channel_count, AnalogLength(data, size, m) <= size)) {
        case host::CountRule::Verdict::Same: break;
        case host::CountRule::Verdict::Refuse: return -1;  // nothing logged, nothing changed
        case host::CountRule::Verdict::Take:
            InfoLog(ac_text::kInputsChanged, DataId(), s.record.channel_count, m);
            host::resize_blocks(s.channels, s.record.channel_count, m);
            layout_.Changed();
            break;
        }
        const host::Reach end = DecodeAnalogBlocks(s, data, size);
        if (end.cut) return Overflow(ac_text::kOverflow40_41, end.end, len);
        return static_cast<int>(end.end);
    }

    // The length an analog reply's layout for m inputs needs, from its own counts, read without
    // storing; past `size` once a count lies past the data.
    static std::size_t AnalogLength(const unsigned char* data, std::size_t size, std::uint8_t m)
    {
        std::size_t at = kCountSize;
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t count_at = at + kInputValues * host::kValueSize;
            if (count_at >= size) return count_at + kCountSize;
            at = count_at + kCountSize + host::kValueSize * data[count_at];
        }
        return at + kPhases * host::kValueSize;
    }

    // The inputs, then the three phase currents.
    host::Reach DecodeAnalogBlocks(State& s, const unsigned char* data, std::size_t size)
    {
        host::Reach at{kCountSize, false};
        for (TeleACChannel& ch : s.channels) {
            at = DecodeInputValues(data, size, at.end, ch);
            if (at.cut) return at;
        }
        float phases[kPhases] = {s.record.ia, s.record.ib, s.record.ic};
        at = DecodeValues(data, size, at.end, phases, kBlankCurrent);
        s.record.ia = phases[0];
        s.record.ib = phases[1];
        s.record.ic = phases[2];
        return at;
    }

    // One input of the analog reply at `at`: a b c f, p, then p user-defined values, kept when p
    // is the record's count and skipped with a line otherwise.
    host::Reach DecodeInputValues(const unsigned char* data, std::size_t size, std::size_t at, TeleACChannel& ch)
    {
        float abcf[kInputValues] = {ch.a, ch.b, ch.c, ch.f};
        const host::Reach values = DecodeValues(data, size, at, abcf, kBlankVoltage);
        ch.a = abcf[0];
        ch.b = abcf[1];
        ch.c = abcf[2];
        ch.f = abcf[3];
        if (values.cut) return values;
        host::TraceLine()
            .Text("a:").Number(ch.a).Text(" b:").Number(ch.b).Text(" c:").Number(ch.c).Text(" f:").Number(ch.f)
            .Text("\n")
            .WriteTo(std::cout);

        const host::Reach count = host::field_at(values.end, kCountSize, size);
        if (count.cut) return count;
        const std::uint8_t p = data[values.end];
        ch.p40_41_count = p;
        if (p != TeleACChannel::P40_41_SIZE()) {
            InfoLog(ac_text::kP40_41, DataId(), p, TeleACChannel::P40_41_SIZE());
            return host::field_at(count.end, host::kValueSize * p, size);
        }
        if constexpr (TeleACChannel::P40_41_SIZE() > 0) {
            float user[TeleACChannel::P40_41_SIZE()];
            std::copy(std::begin(ch.p40_41), std::end(ch.p40_41), user);
            const host::Reach values_end = DecodeValues(data, size, count.end, user, kBlankCurrent);
            std::copy(std::begin(user), std::end(user), ch.p40_41);
            return values_end;
        }
        return count;
    }

    int DecodeSwitch(TeleAC& rec, const unsigned char* data, int len)
    {
        const std::size_t size = host::given_bytes(data, len);
        if (size < kCountSize) return Overflow(ac_text::kOverflow40_43, kCountSize, len);
        const std::uint8_t m = data[0];
        rec.airlock_count = m;
        if (m > TeleAC::AIRLOCK_MAX()) {
            InfoLog(ac_text::kM40_43, DataId(), m, TeleAC::AIRLOCK_MAX());
            return -1;
        }
        const host::Reach end = DecodeSwitchStates(rec, data, size, m);
        if (end.cut) return Overflow(ac_text::kOverflow40_43, end.end, len);
        return static_cast<int>(end.end);
    }

    // After the air-switch count m: the m air-switch states, p, then the p user-defined states.
    host::Reach DecodeSwitchStates(TeleAC& rec, const unsigned char* data, std::size_t size, std::uint8_t m)
    {
        std::size_t count_at = kCountSize;  // where p is: after the air-switch states (none in a model without)
        if constexpr (TeleAC::AIRLOCK_MAX() > 0) {
            const host::Reach airlock = host::field_at(kCountSize, m, size);
            if (airlock.cut) return airlock;
            std::memcpy(rec.airlock, data + kCountSize, m);
            count_at = airlock.end;
        }
        const host::Reach count = host::field_at(count_at, kCountSize, size);
        if (count.cut) return count;
        const std::uint8_t p = data[count_at];
        rec.p40_43_count = p;
        if (p != TeleAC::P40_43_SIZE()) {
            // The unit's layout says the states follow; they are skipped unread and the claimed
            // length is returned as it is, for the dispatcher to weigh against the reply.
            InfoLog(ac_text::kP40_43, DataId(), p, TeleAC::P40_43_SIZE());
            return host::Reach{count.end + p, false};
        }
        const host::Reach states = host::field_at(count.end, TeleAC::P40_43_SIZE(), size);
        if (!states.cut) std::memcpy(rec.p40_43, data + count.end, TeleAC::P40_43_SIZE());
        return states;
    }

    int DecodeAlarm(State& s, const unsigned char* data, int len)
    {
        const std::size_t size = host::given_bytes(data, len);
        if (size < kCountSize) return Overflow(ac_text::kOverflow40_44, kCountSize, len);
        const host::Reach end = DecodeAlarmBlocks(s, data, size);
        if (end.cut) return Overflow(ac_text::kOverflow40_44, end.end, len);
        return static_cast<int>(end.end);
    }

    // After the input count (not used: the count is fixed): the inputs, then the three phase
    // current states.
    host::Reach DecodeAlarmBlocks(State& s, const unsigned char* data, std::size_t size)
    {
        host::Reach at{kCountSize, false};
        for (TeleACChannel& ch : s.channels) {
            at = DecodeInputStates(data, size, at.end, ch);
            if (at.cut) return at;
        }
        std::uint8_t phases[kPhases] = {s.record.ia_alert, s.record.ib_alert, s.record.ic_alert};
        at = DecodeStates(data, size, at.end, phases);
        s.record.ia_alert = phases[0];
        s.record.ib_alert = phases[1];
        s.record.ic_alert = phases[2];
        return at;
    }

    // One input of the alarm reply at `at`: a b c f states, m further states (skipped with a
    // line), p, then p user-defined alarm bytes, kept when p is the record's count and skipped
    // otherwise.
    host::Reach DecodeInputStates(const unsigned char* data, std::size_t size, std::size_t at, TeleACChannel& ch)
    {
        std::uint8_t head[kInputStates] = {ch.a_alert, ch.b_alert, ch.c_alert, ch.f_alert, 0};
        const host::Reach states = DecodeStates(data, size, at, head);
        ch.a_alert = head[0];
        ch.b_alert = head[1];
        ch.c_alert = head[2];
        ch.f_alert = head[3];
        if (states.cut) return states;
        const std::uint8_t m = head[kInputStates - 1];
        if (m != 0) InfoLog(ac_text::kM40_44, DataId(), m);
        const host::Reach further = host::field_at(states.end, m, size);
        if (further.cut) return further;
        const host::Reach count = host::field_at(further.end, kCountSize, size);
        if (count.cut) return count;
        const std::uint8_t p = data[further.end];
        ch.p40_44_count = p;
        if (p != TeleACChannel::p40_44_SIZE()) {
            InfoLog(ac_text::kP40_44, DataId(), p, TeleACChannel::p40_44_SIZE());
            return host::field_at(count.end, p, size);
        }
        const host::Reach block = host::field_at(count.end, TeleACChannel::p40_44_SIZE(), size);
        if (!block.cut) std::memcpy(ch.p40_44, data + count.end, TeleACChannel::p40_44_SIZE());
        return block;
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
