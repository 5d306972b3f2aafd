#include "sim/unit.h"

#include <cstdio>
#include <utility>

namespace sim {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Char offsets in an encoded frame (SOI included).
constexpr std::size_t kLengthAt = 9;            // high nibble of LENGTH: LCHKSUM
constexpr std::size_t kTailChars = pmbus::kChksumChars + 1;  // CHKSUM and EOI

// Char offsets in a frame body (SOI excluded).
constexpr std::size_t kBodyAdrAt = 2;
constexpr std::size_t kBodyCid1At = 4;
constexpr std::size_t kBodyPeekChars = 6;       // VER ADR CID1

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One byte written as two hex chars at p; -1 when they are not hex. The caller checks that
// both chars are there.
int hex_byte(const char* p)
{
    const int hi = hex_digit(p[0]);
    const int lo = hex_digit(p[1]);
    return hi < 0 || lo < 0 ? -1 : (hi << 4) | lo;
}

// Overwrites the CHKSUM digits in place, high nibble first: 0xFD3A is shifted by 12, 8, 4 and 0 to
// give F, D, 3, A. The frame must hold at least kTailChars characters, or the unsigned subtraction
// wraps.
void write_checksum(std::string& frame, std::uint16_t chk)
{
    const std::size_t at = frame.size() - kTailChars;
    for (std::size_t i = 0; i < pmbus::kChksumChars; ++i) frame[at + i] = kHex[(chk >> (12 - 4 * i)) & 0xF];
}

std::uint16_t frame_checksum(const std::string& frame)
{
    // SOI, the CHKSUM digits and EOI stay out of the sum, so the result does not depend on the
    // checksum now in the frame.
    return pmbus::checksum(frame.data() + 1, frame.size() - 1 - kTailChars);
}

// Off by one from the recomputed sum, not from the digits present, so it is still wrong after
// corrupt_lchksum; 0xFFFF wraps to 0.
void corrupt_chksum(std::string& frame) { write_checksum(frame, static_cast<std::uint16_t>(frame_checksum(frame) + 1)); }

// A wrong LCHKSUM in an otherwise consistent frame: CHKSUM covers the bad length field, so the
// receiver sees an LCHKSUM error and nothing else.
void corrupt_lchksum(std::string& frame)
{
    const int nibble = hex_digit(frame[kLengthAt]);
    // The mask wraps F to 0, so the digit stays valid hex and differs from the right one.
    frame[kLengthAt] = kHex[(nibble + 1) & 0xF];
    write_checksum(frame, frame_checksum(frame));
}

std::uint8_t other_group(std::uint8_t g) { return g == group::kAc ? group::kRc : group::kAc; }

// The replies whose first info byte is the group's data flag: analog values, switch and alarm
// states.
bool has_data_flag(const Command& c)
{
    return c.type == type::kAnalog || c.type == type::kSwitch || c.type == type::kAlarm;
}

}  // namespace

// The plant and the fault generator read the seed from options_, not from the moved-from
// parameter, so options_ must stay declared before them in the class.
Unit::Unit(const SiteConfig& site, Scenario scenario, UnitOptions options, Clock clock)
    : state_(make_state(site)),
      scenario_(std::move(scenario)),
      options_(std::move(options)),
      clock_(std::move(clock)),
      plant_(site, options_.seed),
      fault_rng_(options_.seed ^ 0x5EEDU)
{
    // The option is applied after the scenario and wins: 4 from the scenario and 2 from the
    // options leave 2. A negative value changes nothing.
    if (scenario_.control_rtn >= 0) state_.control_rtn = static_cast<std::uint8_t>(scenario_.control_rtn);
    if (options_.control_rtn >= 0) state_.control_rtn = static_cast<std::uint8_t>(options_.control_rtn);
    for (const FaultRule& r : options_.faults.rules()) scenario_.faults.add(r);
    catch_up(clock_ ? clock_() : 0);
}

void Unit::log(std::int64_t now_ms, const std::string& line) const
{
    if (!logger_) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f ", static_cast<double>(now_ms) / 1000.0);
    logger_(stamp + line);
}

void Unit::catch_up(std::int64_t now_ms)
{
    while (next_event_ < scenario_.events.size() &&
           scenario_.events[next_event_].at_s * 1000.0 <= static_cast<double>(now_ms)) {
        const Event& ev = scenario_.events[next_event_++];
        log(now_ms, (apply_event(ev, state_) ? "event " : "event skipped, not on the site now: ") + ev.text);
    }
    plant_.advance(state_, now_ms);
}

std::vector<Output> Unit::feed(const std::uint8_t* data, std::size_t n)
{
    std::vector<Output> out;
    if (data == nullptr) return out;
    decoder_.feed(
        data, n, [&](const char* body, std::size_t len) { on_body(body, len, out); },
        [&](pmbus::FrameError) { ++stats_.bad_frames; });
    return out;
}

void Unit::on_body(const char* body, std::size_t n, std::vector<Output>& out)
{
    const std::int64_t now = clock_ ? clock_() : 0;
    const pmbus::FrameError e = pmbus::decode_body(body, n, frame_);
    if (e != pmbus::FrameError::None) {
        ++stats_.bad_frames;
        // A frame whose head is readable and names this unit gets the unit's error code; line
        // noise and frames for other units get nothing.
        if (n < kBodyPeekChars || hex_byte(body + kBodyAdrAt) != state_.address) return;
        const int cid1 = hex_byte(body + kBodyCid1At);
        if (cid1 < 0) return;
        const std::uint8_t code = e == pmbus::FrameError::Chksum    ? rtn::kChksum
                                  : e == pmbus::FrameError::Lchksum ? rtn::kLchksum
                                  : e == pmbus::FrameError::Length  ? rtn::kFormat
                                                                    : 0;
        // Other decoding errors have no return code here and count only as bad frames; an answered
        // one also counts as a command.
        if (code == 0) return;
        ++stats_.commands;
        log(now, std::string("frame error ") + pmbus::reason_name(e));
        send(Command{static_cast<std::uint8_t>(cid1), 0, {}}, Reply{code, {}}, now, out);
        return;
    }
    if (frame_.adr != state_.address) {
        ++stats_.foreign;
        return;
    }
    ++stats_.commands;
    Command command{frame_.cid1, frame_.cid2, frame_.info};
    if (frame_.ver != state_.version) {
        send(command, Reply{rtn::kVer, {}}, now, out);
        return;
    }
    // Must precede build_reply, or the reply would show the state as of an earlier command.
    catch_up(now);
    Reply reply = build_reply(command, state_);
    send(command, std::move(reply), now, out);
}

namespace {

// The faults that change what a normal reply says: a wrong count, a data flag cleared.
void spoil_info(const Command& command, const FaultSet& f, Reply& reply)
{
    if (reply.rtn != rtn::kNormal) return;
    if (has(f, Fault::WrongCount)) {
        const int at = count_offset(command.group, command.type);
        if (at >= 0 && static_cast<std::size_t>(at) < reply.info.size()) ++reply.info[static_cast<std::size_t>(at)];
    }
    if (has(f, Fault::FlagClear) && has_data_flag(command) && !reply.info.empty()) reply.info[0] = 0;
}

}  // namespace

void Unit::send(const Command& command, Reply reply, std::int64_t now, std::vector<Output>& out)
{
    std::string line = command_name(command.group, command.type) + " -> rtn " + std::to_string(reply.rtn);
    if (now < silent_until_ms_) {
        ++stats_.faults[static_cast<std::size_t>(Fault::Silence)];
        log(now, line + ", silent");
        return;
    }
    const FaultPlan::Draw draw = scenario_.faults.draw(static_cast<double>(now) / 1000.0, fault_rng_);
    const FaultSet& f = draw.faults;
    for (std::size_t i = 0; i < kFaultCount; ++i) {
        if (f.test(i)) {
            ++stats_.faults[i];
            line += std::string(", ") + fault_name(static_cast<Fault>(i));
        }
    }
    if (has(f, Fault::Silence)) {
        if (draw.silence_by_rate) silent_until_ms_ = now + options_.silence_ms;
        log(now, line);
        return;
    }
    if (has(f, Fault::Drop)) {
        log(now, line);
        return;
    }
    std::uint8_t cid1 = command.group;
    if (has(f, Fault::WrongGroup)) cid1 = other_group(cid1);
    spoil_info(command, f, reply);
    const std::uint8_t adr = has(f, Fault::ForeignAddress) ? static_cast<std::uint8_t>(state_.address + 1)
                                                           : state_.address;
    std::string frame = pmbus::encode(state_.version, adr, cid1, reply.rtn, reply.info.data(), reply.info.size());
    if (has(f, Fault::Lchksum)) corrupt_lchksum(frame);
    if (has(f, Fault::Chksum)) corrupt_chksum(frame);
    if (has(f, Fault::Garbage)) {
        std::uniform_int_distribution<std::size_t> count(kGarbageMin, kGarbageMax);
        std::uniform_int_distribution<int> byte(0, 0xFF);
        std::string noise(count(fault_rng_), '\0');
        // Never an SOI: noise that looked like a frame start would be a different fault.
        for (char& c : noise) {
            int b = byte(fault_rng_);
            if (b == pmbus::kSoi) b = '?';
            c = static_cast<char>(b);
        }
        frame.insert(0, noise);
    }
    if (reply.rtn == rtn::kNormal) mark_read(command, state_);
    const std::int64_t delay = options_.response_delay_ms + (has(f, Fault::Late) ? options_.late_ms : 0);
    ++stats_.replies;
    log(now, line + ", " + std::to_string(reply.info.size()) + " info bytes");
    out.push_back(Output{delay, std::move(frame)});
}

}  // namespace sim
