// The rectifier child over its record types: the rectifier and parameter reply parsers, the value
// query, the history image and its restore, and the round completion. A concrete model fixes the
// record types and adds its own alarm rules (DoImpCheckAlert).
//
// Threads: the parsers and RoundDone run on the controller's serial loop, LoadFromCache and the
// accessors on whichever thread calls them, check tasks on the controller's worker. The record
// and the module blocks are one staged state: a parser decodes into the serial loop's working
// copy with no lock held and publishes it under the lock; the controller is only ever called
// with no lock held, so it may query the device from any of its callbacks. Get_Value reads only
// the data-ready flag and the last-update time, which are atomics of the base.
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
#include <type_traits>
#include <utility>
#include <vector>

#include "host/ZRVSPDevice.h"
#include "host/payload_reader.h"
#include "host/staged_state.h"
#include "host/ttime.h"
#include "host/unit_common.h"
#include "rc/rc_texts.h"

template <typename TeleRC, typename TeleRCChannel, int RT_RC>
class PMBusPowerRC : public ZRVSPDevice {
public:
    // History image: the record, then one block per module.
    static constexpr int kRecordSize = static_cast<int>(sizeof(TeleRC));
    static constexpr int kBlockSize = static_cast<int>(sizeof(TeleRCChannel));

    // Fixed heads of the replies: what a parser reads before any count in the data matters.
    static constexpr int kFlagSize = 1;  // the protocol's data flag; the master reads it
    static constexpr int kValueSize = static_cast<int>(host::kValueSize);  // every analog value
    static constexpr int kHead41_41 = kFlagSize + kValueSize + 1;  // flag, group value, module count
    static constexpr int kHead41_43 = kFlagSize + 1;               // flag, module count
    static constexpr int kHead41_44 = kFlagSize + 1;               // flag, module count
    static constexpr int kAcParamBytes = static_cast<int>(sizeof(TeleRC::ac_param));
    static constexpr int kDcParamBytes = static_cast<int>(sizeof(TeleRC::dc_param));
    static constexpr int kHead40_46 = kAcParamBytes + 1;  // five values, user-defined count
    static constexpr int kHead42_46 = kDcParamBytes + 1;  // two values, user-defined count
    // Per module: first value and count (0x41/0x41), three states and count (0x41/0x43), fault
    // byte and count (0x41/0x44).
    static constexpr int kModuleHead41_41 = kValueSize + 1;
    static constexpr int kModuleHead41_43 = 4;
    static constexpr int kModuleHead41_44 = 2;
    // The fault byte of a faulty module.
    static constexpr std::uint8_t kModuleFault = 1;

    // The record and the rectifier blocks (record.channel_count of them once a reply or an image
    // brought them), and when an analog reply's other module count is taken. The record starts
    // all zero, so that an image published before a reply arrived holds zeros.
    struct State {
        TeleRC record{};
        std::vector<TeleRCChannel> modules;
        host::CountRule modules_rule;
    };

    PMBusPowerRC() = default;
    ~PMBusPowerRC() override = default;

    using VDeviceInterface::LoadFromCache;

    // No value is answered by name: the rectifier values reach the controller through the image.
    float Get_Value(unsigned int /*channel*/, const std::string& /*name*/) const override
    {
        host::require_fresh_data(*this);
        throw std::out_of_range(rc_text::kNotReady);
    }

    // Takes over a stored image of the record and the rectifier blocks. An image is checked
    // whole before anything is copied: a refused one leaves the record and the module count as
    // they were, so a bad image cannot fix a wrong module count for the life of the device.
    bool LoadFromCache(const unsigned char* data, int len) override
    {
        std::cout << "rc data_len:" << len << " vs " << kRecordSize << std::endl;
        if (data == nullptr || len < kRecordSize) return false;
        const std::uint8_t count = data[offsetof(TeleRC, channel_count)];
        std::cout << "rc channelLen " << kBlockSize << " and " << static_cast<int>(count)
                  << " left:" << len - kRecordSize << std::endl;
        const bool taken = state_.Write([&](State& st) {
            if (!host::restore_image(data, len, offsetof(TeleRC, channel_count), 0, st.record, st.modules)) {
                return false;
            }
            st.modules_rule.Restored();
            return true;
        });
        if (taken) {
            layout_.Changed();
            MarkUpdated();
        }
        return taken;
    }

    // The round completion of a rectifier child that stores its own history. The KAVEX unit
    // runs its own (KAVEXRC::RoundDone), which adds the solar modules.
    void RoundDone() override
    {
        const State& round = StampRound();
        PrepareImage(round.modules.size());
        CopyRecordAndModules(round);
        PublishImage();
        check_counter_ = 1;
        ReportModuleFaults(round);
        DoImpCheckAlert();
        HandOverCheckTask(image_.get(), image_len_);
    }

    bool InitV(ZRVVDevice* parent, unsigned int data_id, const Json::Value& setting) override
    {
        state_.Write([data_id](State& st) {
            // Least significant byte first, as in the image, whatever the host's byte order.
            unsigned char id[sizeof st.record.data_id];
            for (std::size_t i = 0; i < sizeof id; ++i) id[i] = static_cast<unsigned char>(data_id >> (8 * i));
            std::memcpy(&st.record.data_id, id, sizeof id);
        });
        return ZRVVDevice::InitV(parent, data_id, setting);
    }

    // Rectifier analog values (0x41/0x41). One module, p = 7:
    //   00 | 00 00 48 42 | 01 | 00 00 20 41 | 07 | 7 x 4 bytes
    //   0    1             5    6             10   11 .. 38
    //   flag group value   M    first value   p    user-defined values (blank rule)
    virtual int parse41_41(const unsigned char* data, int size)
    {
        host::PayloadReader r(data, size);
        const auto s = state_.Begin();
        if (!r.fits(kHead41_41)) {
            s->modules_rule.Broken();
            return RefuseShortHead("41_41", size, kHead41_41);
        }
        const bool sizing = s->modules.empty();
        if (!ReadAnalogHead(r, &s->record.voltage, s->record.channel_count, s->modules, s->modules_rule,
                            rc_text::kModulesChanged, true)) {
            return -1;
        }
        for (auto& block : s->modules) {
            if (!ReadAnalogPart(r, block, rc_text::kP41_41, false)) {
                return UndoSizing(sizing, s->record.channel_count, s->modules,
                                  Overflow(rc_text::kOverflow41_41, r.needed(), size));
            }
        }
        return static_cast<int>(r.used());
    }

    // Rectifier states (0x41/0x43). Fewer modules than known update only the first ones.
    //   00 | 01 | 00 01 00 | 06 | 6 state bytes
    //   0    1    2          5    6 .. 11
    //   flag M    states     p    user-defined states
    virtual int parse41_43(const unsigned char* data, int size)
    {
        host::PayloadReader r(data, size);
        if (!r.fits(kHead41_43)) return RefuseShortHead("41_43", size, kHead41_43);
        const auto s = state_.Begin();
        const std::uint8_t m = ReadModuleCount(r);
        if (m > s->record.channel_count) return -1;
        const std::size_t n = std::min<std::size_t>(m, s->modules.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (!ReadStatePart(r, s->modules[i], rc_text::kP41_43)) {
                return Overflow(rc_text::kOverflow41_43, r.needed(), size);
            }
        }
        return static_cast<int>(r.used());
    }

    // Rectifier alarms (0x41/0x44). A count above the known one is refused with 0.
    //   00 | 01 | 00 | 08 | 8 alarm bytes
    //   0    1    2    3    4 .. 11
    //   flag M    fault p   user-defined alarms
    virtual int parse41_44(const unsigned char* data, int size)
    {
        host::PayloadReader r(data, size);
        if (!r.fits(kHead41_44)) return RefuseShortHead("41_44", size, kHead41_44);
        const auto s = state_.Begin();
        const std::uint8_t m = ReadModuleCount(r);
        if (s->record.channel_count < m) {
            InfoLog(rc_text::kCount41_44, DataId(), m, s->record.channel_count);
            return 0;
        }
        const std::size_t n = std::min<std::size_t>(m, s->modules.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (!ReadAlarmPart(r, s->modules[i], rc_text::kP41_44)) {
                return Overflow(rc_text::kOverflow41_44, r.needed(), size);
            }
        }
        return static_cast<int>(r.used());
    }

    // AC parameters (0x40/0x46). User-defined values are not kept: the result counts them
    // without reading them, and the master logs a result past the data.
    //   5 x 4 bytes | P | P x 4 bytes
    //   0 .. 19       20  21 ..
    virtual int parse40_46(const unsigned char* data, int size)
    {
        host::PayloadReader r(data, size);
        if (!r.fits(kHead40_46)) return RefuseShortHead("40_46", size, kHead40_46);
        const auto s = state_.Begin();
        std::uint8_t p = 0;
        r.bytes(s->record.ac_param, kAcParamBytes);
        r.u8(p);
        r.count_unread(p * host::kValueSize);
        return static_cast<int>(r.used());
    }

    // DC parameters (0x42/0x46). With the expected count the user-defined values are copied as
    // far as the data goes; with another count they are counted, not read.
    //   2 x 4 bytes | P | P x 4 bytes
    //   0 .. 7        8   9 ..
    virtual int parse42_46(const unsigned char* data, int size)
    {
        host::PayloadReader r(data, size);
        if (!r.fits(kHead42_46)) return RefuseShortHead("42_46", size, kHead42_46);
        const auto s = state_.Begin();
        std::uint8_t p = 0;
        r.bytes(s->record.dc_param, kDcParamBytes);
        r.u8(p);
        s->record.p42_46_count = p;
        if (p != TeleRC::P42_46_NUMBER()) {
            InfoLog(rc_text::kP42_46, DataId(), p, TeleRC::P42_46_NUMBER());
            r.count_unread(p * host::kValueSize);
            return static_cast<int>(r.used());
        }
        r.bytes(s->record.p42_46, std::min<std::size_t>(TeleRC::P42_46_SIZE(), r.left()));
        return static_cast<int>(r.used());
    }

    // The model's alarm rules, run by the round completion after the fault rules.
    virtual void DoImpCheckAlert() {}

    // --- Copies taken under the device lock, for diagnostics and tests ---
    TeleRC Record() const
    {
        return state_.Read([](const State& st) { return st.record; });
    }
    std::vector<TeleRCChannel> Modules() const
    {
        return state_.Read([](const State& st) { return st.modules; });
    }
    std::vector<unsigned char> Image() const
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        return image_ ? std::vector<unsigned char>(image_.get(), image_.get() + image_len_)
                      : std::vector<unsigned char>{};
    }
    // Grows each time the rectifier or solar list holds modules the unit has not yet filled (see
    // host::LayoutChanges).
    unsigned LayoutChanges() const { return layout_.Count(); }

protected:
    // --- Steps of the round completion, on the serial loop ---

    // Data-ready, the last-update time and the record's time stamp, published; returns the
    // state the round closes with (valid until the next parser runs).
    const State& StampRound()
    {
        if (!IsDataReady()) SetDataReady(true);
        TouchLastUpdate();
        const ttime stamp = get_ttime(host::local_now());
        State& round = state_.Stage();
        static_assert(sizeof(stamp) == sizeof(round.record.update_time), "time stamp width");
        std::memcpy(round.record.update_time, stamp.data(), sizeof round.record.update_time);
        state_.Publish();
        return round;
    }

    // The state as the current round left it; valid inside RoundDone (DoImpCheckAlert).
    const State& RoundState() { return state_.Next(); }

    // Makes the image buffer fit the record and `blocks` module blocks; an image that already
    // fits is reused in place.
    void PrepareImage(std::size_t blocks)
    {
        const std::lock_guard<std::mutex> lock(image_mutex_);
        const std::size_t len = static_cast<std::size_t>(kRecordSize) + static_cast<std::size_t>(kBlockSize) * blocks;
        if (image_ && image_len_ == len) return;
        image_ = std::make_unique<unsigned char[]>(len);  // zero-filled
        image_len_ = static_cast<std::uint32_t>(len);
    }

    // Copies the record and the rectifier blocks, then `more` (blocks that follow them, such as
    // the solar modules' of the same width).
    template <typename Block = TeleRCChannel>
    void CopyRecordAndModules(const State& round, const std::vector<Block>& more = {})
    {
        static_assert(sizeof(Block) == sizeof(TeleRCChannel), "every block takes a module's slot");
        const std::lock_guard<std::mutex> lock(image_mutex_);
        std::memcpy(image_.get(), &round.record, sizeof round.record);
        const std::size_t bytes = round.modules.size() * sizeof(TeleRCChannel);
        if (bytes > 0) std::memcpy(image_.get() + kRecordSize, round.modules.data(), bytes);
        if (!more.empty()) std::memcpy(image_.get() + kRecordSize + bytes, more.data(), more.size() * sizeof(Block));
    }

    void PublishImage() { SendSP(RT_RC, image_.get(), image_len_, false); }

    // One fault rule per module of `blocks`, with the key and text prefix given, numbered by the
    // check counter.
    template <typename Block>
    void ReportModuleFaults(const std::vector<Block>& blocks, std::string_view key, std::string_view prefix)
    {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            CheckThresholdBool(rc_text::kFaultLevel, key, rc_text::kFaultSignal, rc_text::kFaultName, prefix, i + 1,
                               rc_text::kFaultName, blocks[i].fault == kModuleFault, check_counter_++);
        }
    }
    void ReportModuleFaults(const State& round)
    {
        ReportModuleFaults(round.modules, rc_text::kRcFaultKey, rc_text::kRcFaultPrefix);
    }

    int RefuseShortHead(const char* reply, int size, int head) const
    {
        InfoLog(rc_text::kShortHeadRc, DataId(), reply, size, head);
        return -1;
    }

    // --- Parts the rectifier and the solar parsers share, on the working copy ---
    // A solar block has the fields and widths of a rectifier block (tele_kavex_rc.h), so the
    // same readers serve both.

    // The head of an analog reply (0x41/0x41, 0x43/0x41), known to be there: the flag, the group
    // value and the module count. The first reply with modules sizes the blocks, also after a
    // restored record; another count later is taken by the count rule (logged with
    // changed_line), else the reply is refused with false. A whole reply (exact) must end with
    // its last module to count as well-formed; otherwise its modules need only fit.
    template <typename Block>
    bool ReadAnalogHead(host::PayloadReader& r, void* group_value, std::uint8_t& known_count,
                        std::vector<Block>& blocks, host::CountRule& rule, const char* changed_line, bool exact)
    {
        std::uint8_t m = 0;
        r.skip(kFlagSize);
        r.bytes(group_value, host::kValueSize);
        r.u8(m);
        if (blocks.empty()) {
            known_count = m;
            blocks.resize(m);
            if (m > 0) layout_.Changed();
        }
        switch (rule.Judge(m, known_count, AnalogModulesFit(r, m, exact))) {
        case host::CountRule::Verdict::Same: return true;
        case host::CountRule::Verdict::Refuse: return false;
        case host::CountRule::Verdict::Take: break;
        }
        InfoLog(changed_line, DataId(), known_count, m);
        host::resize_blocks(blocks, known_count, m);
        layout_.Changed();
        return true;
    }

    // Whether m analog modules follow from the reader's place, read without storing.
    static bool AnalogModulesFit(host::PayloadReader r, std::uint8_t m, bool exact)
    {
        for (std::size_t i = 0; i < m; ++i) {
            std::uint8_t p = 0;
            if (!r.skip(host::kValueSize) || !r.u8(p) || !r.skip(host::kValueSize * p)) return false;
        }
        return !exact || r.left() == 0;
    }

    // A refused reply does not fix the module count: one bad first reply would otherwise have
    // every later reply with the true count refused, and no round would complete again.
    template <typename Block>
    static int UndoSizing(bool sizing, std::uint8_t& known_count, std::vector<Block>& blocks, int result)
    {
        if (result < 0 && sizing) {
            blocks.clear();
            known_count = 0;
        }
        return result;
    }

    // The head of a state or alarm reply, known to be there: the flag, then the module count.
    static std::uint8_t ReadModuleCount(host::PayloadReader& r)
    {
        std::uint8_t m = 0;
        r.skip(kFlagSize);
        r.u8(m);
        return m;
    }

    // One module of an analog reply: its own value (no blank rule), the count p, then p
    // user-defined values, kept under the blank rule when p is the block's count and skipped
    // otherwise. With may_count_past_end, skipped values that run past the data are counted
    // unread instead (the solar unit's last module). False when the module runs past the data.
    template <typename Block>
    bool ReadAnalogPart(host::PayloadReader& r, Block& block, const char* p_line, bool may_count_past_end)
    {
        constexpr std::size_t expected = std::extent_v<decltype(Block::p41_41)>;
        if (!r.ensure(kModuleHead41_41)) return false;
        std::uint8_t p = 0;
        r.bytes(&block.current, host::kValueSize);
        r.u8(p);
        block.p41_41_count = p;
        if (p != expected) {
            // A line with a fixed count in its text leaves the last argument unused.
            InfoLog(p_line, DataId(), p, expected);
            const std::size_t skipped = p * host::kValueSize;
            if (may_count_past_end && !r.fits(skipped)) {
                r.count_unread(skipped);
                return true;
            }
            return r.skip(skipped);
        }
        if (!r.ensure(expected * host::kValueSize)) return false;
        for (std::size_t k = 0; k < expected; ++k) ReadUserValue(r, &block.p41_41[k]);
        return true;
    }

    // One user-defined analog value under the rectifier unit's blank rule: a blank is stored as
    // four zero bytes (0.0); so are four zero bytes, which is the same as keeping them.
    static void ReadUserValue(host::PayloadReader& r, void* out)
    {
        unsigned char v[host::kValueSize] = {};
        if (!r.bytes(v, sizeof v)) return;
        if (host::is_blank(v)) std::memset(v, 0, sizeof v);
        std::memcpy(out, v, sizeof v);
    }

    // One module of a state reply (0x41/0x43, 0x43/0x43): three states, the count p, p states.
    template <typename Block>
    bool ReadStatePart(host::PayloadReader& r, Block& block, const char* p_line)
    {
        if (!r.ensure(kModuleHead41_43)) return false;
        r.u8(block.state_1);
        r.u8(block.state_2);
        r.u8(block.state_3);
        r.u8(block.p41_43_count);
        return ReadCountedBytes(r, block.p41_43_count, block.p41_43, p_line);
    }

    // One module of an alarm reply (0x41/0x44, 0x43/0x44): the fault byte, the count p, p alarms.
    template <typename Block>
    bool ReadAlarmPart(host::PayloadReader& r, Block& block, const char* p_line)
    {
        if (!r.ensure(kModuleHead41_44)) return false;
        r.u8(block.fault);
        r.u8(block.p41_44_count);
        return ReadCountedBytes(r, block.p41_44_count, block.p41_44, p_line);
    }

    // The p bytes that end a state or alarm part: kept when p is the block's count, skipped
    // with a line otherwise.
    template <std::size_t N>
    bool ReadCountedBytes(host::PayloadReader& r, std::uint8_t p, std::uint8_t (&kept)[N], const char* p_line)
    {
        if (p == N) return r.bytes(kept, N);
        // A line with a fixed count in its text leaves the last argument unused.
        InfoLog(p_line, DataId(), p, N);
        return r.skip(p);
    }

    host::StagedState<State> state_;
    host::LayoutChanges layout_;
    mutable std::mutex image_mutex_;  // the buffer is written by RoundDone only; the lock is for Image()
    std::uint32_t image_len_ = 0;
    std::unique_ptr<unsigned char[]> image_;
};
