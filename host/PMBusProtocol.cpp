#include "host/PMBusProtocol.h"

#include "host/pmbus_commands.h"

#include <algorithm>
#include <cstdlib>

#include "host/plugin_facts.h"

namespace {

// An absent setting succeeds and leaves out untouched, so the caller's preloaded value stays. Text
// is read as hex: "21" gives 0x21, while the number 21 gives 0x15.
bool read_byte_setting(const Json::Value& v, bool hex_string, unsigned char& out)
{
    if (v.isNull()) return true;
    long n = -1;
    if (v.isIntegral()) {
        n = v.asInt64();
    } else if (v.isString() && hex_string) {
        const std::string s = v.asString();
        char* end = nullptr;
        n = std::strtol(s.c_str(), &end, 16);
        if (s.empty() || end == nullptr || *end != '\0') return false;
    } else {
        return false;
    }
    if (n < 0 || n > 255) return false;
    out = static_cast<unsigned char>(n);
    return true;
}

}  // namespace

PMBusProtocol::PMBusProtocol()
{
    recv_.reserve(kReplyInfo + pmbus::kMaxInfoChars / 2);
    frame_.info.reserve(pmbus::kMaxInfoChars / 2);
    last_cmd_.reserve(64);
    tx_.reserve(64);
    next_tx_.reserve(64);
    tx_data_.reserve(2);
    SetTimeoutHook([this] { OnReplyTimeout(); });
}

PMBusProtocol::~PMBusProtocol() = default;

bool PMBusProtocol::InitSetting(const Json::Value& setting)
{
    if (!setting.isObject()) return false;
    unsigned char version = protocol_version_;
    unsigned char address = address_;
    if (!read_byte_setting(setting["version"], true, version)) return false;
    if (!read_byte_setting(setting["address"], false, address)) return false;
    const Json::Value& t = setting["timeout_ms"];
    if (!t.isNull()) {
        if (!t.isIntegral() || t.asInt64() <= 0 || t.asInt64() > host::kMaxTimeoutMs) return false;
        timeout_ms_ = t.asInt();
    }
    protocol_version_ = version;
    address_ = address;
    return true;
}

int PMBusProtocol::process_payload() { return 1; }

int PMBusProtocol::process_error() { return 1; }

int PMBusProtocol::write_pmbus_cmd(unsigned char group, unsigned char type)
{
    return write_pmbus_cmd(group, type, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char group, unsigned char type, const unsigned char* data, int length)
{
    if (length < 0 || (length > 0 && data == nullptr)) length = 0;
    pmbus::encode_into(next_tx_, protocol_version_, address_, group, type, data, static_cast<std::size_t>(length));
    sent_in_turn_ = true;
    // The same command again (the master asking once more after a timeout) is another copy of
    // it: an answer to any copy is its reply. Another command starts afresh; what the earlier
    // copies that timed out may still be answered is owed. (A command written while the reply
    // to the one before is still awaited, as a control command may be, takes that reply's
    // place, as it always did.)
    const bool copy = !held_ && copies_ > 0 && next_tx_ == tx_;
    if (!copy) {
        const unsigned in_flight = !held_ && IsProcessing() ? 1 : 0;
        if (!held_ && copies_ > answers_ + in_flight) {
            owed_ += copies_ - answers_ - in_flight;
            owed_until_ms_ = std::max(owed_until_ms_, last_write_ms_ + timeout_ms_);
        }
        copies_ = 0;
        answers_ = 0;
    }
    // Counted when the master writes it, held or not: it went out as far as the master can tell.
    ++stats_.commands;
    if (listener_ != nullptr) listener_->CommandWritten(group, type);
    tx_.swap(next_tx_);
    tx_group_ = group;
    tx_type_ = type;
    tx_data_.assign(data, data + length);
    if (AnswersOwed()) {
        // Written once the owed answers came or can no longer come in time; meanwhile nothing
        // else goes out and no turn is given.
        held_ = true;
        AwaitReply(static_cast<int>(std::max<std::int64_t>(owed_until_ms_ - NowMs(), kQuietMs)));
        return static_cast<int>(tx_.size());
    }
    owed_ = 0;
    return Transmit();
}

int PMBusProtocol::Transmit()
{
    held_ = false;
    resend_due_ = false;
    last_cmd_.assign(tx_, 1, tx_.size() - 2);
    ++copies_;
    last_write_ms_ = NowMs();
    if (auto c = Controller()) {
        c->OnTx(tx_group_, tx_type_, tx_data_.data(), static_cast<unsigned int>(tx_data_.size()));
    }
    AwaitReply(timeout_ms_);
    return SendData(reinterpret_cast<const unsigned char*>(tx_.data()), static_cast<unsigned int>(tx_.size()));
}

bool PMBusProtocol::AnswersOwed() const
{
    if (owed_ == 0) return false;
    const std::int64_t now = NowMs();
    if (decoder_.in_frame()) return now < ReplyUnderWayEnds();
    return now < std::max(owed_until_ms_, last_rx_ms_ + kQuietMs);
}

void PMBusProtocol::ReleaseHeld()
{
    owed_ = 0;
    Transmit();
}

std::int64_t PMBusProtocol::LineMs(std::size_t chars) const
{
    constexpr std::int64_t kBitsPerChar = 10;  // start bit, 8 data bits, stop bit
    // No line powermon opens is slower; a setting below it does not make the waits endless.
    constexpr int kSlowestBaud = 1200;
    const std::int64_t baud = std::max(BaudRate(), kSlowestBaud);
    return (static_cast<std::int64_t>(chars) * kBitsPerChar * 1000 + baud - 1) / baud;
}

std::int64_t PMBusProtocol::LongestReplyMs() const { return 2 * LineMs(1 + pmbus::kMaxBodyChars + 1) + kReplyGraceMs; }

std::int64_t PMBusProtocol::ReplyUnderWayEnds() const
{
    // Its rest at the line's pace from the last chars seen, with room for a line adapter that
    // hands chars over in bursts; never more than twice the whole frame's time from its start, so
    // a reply that trickles in cannot hold the line for ever.
    const std::string& body = decoder_.partial_body();
    const std::size_t awaited = pmbus::chars_to_complete(body.data(), body.size());
    const std::size_t whole = 1 + body.size() + awaited;
    const std::int64_t paced = last_rx_ms_ + LineMs(awaited) * 5 / 4 + kReplyGraceMs;
    return std::min(paced, frame_began_ms_ + 2 * LineMs(whole) + kReplyGraceMs);
}

bool PMBusProtocol::ActOnDeadline()
{
    if (!IsProcessing() || MsToReplyDeadline() > 0) return false;
    const std::int64_t now = NowMs();
    if (held_) {
        if (!AnswersOwed()) {
            ReleaseHeld();
        } else {
            MoveReplyDeadline(now + kQuietMs);
        }
        return true;
    }
    if (decoder_.in_frame()) {
        // The reply has begun: timeout_ms is the silence before an answer, not its length.
        const std::int64_t end = ReplyUnderWayEnds();
        if (now >= end) return false;
        MoveReplyDeadline(end);
        return true;
    }
    if (resend_due_) {
        const std::int64_t quiet = last_rx_ms_ + kQuietMs;
        if (now < quiet) {
            MoveReplyDeadline(quiet);
        } else {
            ++stats_.resends;
            ++stats_.commands;
            Transmit();
        }
        return true;
    }
    return false;
}

int PMBusProtocol::process(unsigned char* data, unsigned int len)
{
    if (data == nullptr) return 0;
    if (len > 0) last_rx_ms_ = NowMs();
    const bool was_in_frame = decoder_.in_frame();
    const std::uint64_t ended = frames_ended_;
    decoder_.feed(
        data, len, [this](const char* body, std::size_t n) { OnBody(body, n); },
        [this](pmbus::FrameError e) { FrameRejected(e); });
    if (decoder_.in_frame() && (!was_in_frame || frames_ended_ != ended)) frame_began_ms_ = last_rx_ms_;
    return 1;
}

std::size_t PMBusProtocol::CharsAwaited() const
{
    if (!decoder_.in_frame()) return 0;
    const std::string& body = decoder_.partial_body();
    return pmbus::chars_to_complete(body.data(), body.size());
}

void PMBusProtocol::FrameRejected(pmbus::FrameError e)
{
    ++stats_.frame_errors;
    if (auto c = Controller()) c->OnFrameError(pmbus::reason_name(e));
    // A spoiled late answer to an earlier copy may release the held command: it is not that
    // command's reply.
    const bool late = held_;
    FrameEnded();
    if (late || !IsProcessing()) return;
    // A spoiled reply where one is due: the command goes again once the line is quiet, unless
    // this was the last try.
    if (++spoiled_in_row_ >= kSpoiledToEndSequence) {
        spoiled_in_row_ = 0;
        timeouts_in_row_ = 0;
        resend_due_ = false;
        ReplyArrived();
        EndSequence();
        return;
    }
    // A control command acts on the plant: it is not sent twice, its reply counts as lost.
    resend_due_ = tx_type_ != pmbus::type::kControl;
    MoveReplyDeadline(NowMs() + kQuietMs);
}

void PMBusProtocol::FrameEnded()
{
    ++frames_ended_;
    if (held_ || (owed_ > 0 && copies_ == 0)) {
        // An answer to an earlier copy: the held command goes once none is owed any more.
        if (owed_ > 0) --owed_;
        if (held_ && owed_ == 0) ReleaseHeld();
        return;
    }
    ++answers_;
}

void PMBusProtocol::OnBody(const char* body, std::size_t n)
{
    // Some lines echo what we send.
    if (n == last_cmd_.size() && last_cmd_.compare(0, n, body, n) == 0) {
        ++stats_.echoes;
        return;
    }
    pmbus::FrameError e = pmbus::decode_body(body, n, frame_);
    if (e == pmbus::FrameError::None && frame_.adr != address_) e = pmbus::FrameError::Address;
    if (e != pmbus::FrameError::None) {
        FrameRejected(e);
        return;
    }
    if (held_ || (owed_ > 0 && copies_ == 0)) {
        // The late answer to an earlier copy of a command: never the reply to this one.
        ++stats_.late_answers;
        FrameEnded();
        return;
    }
    FrameEnded();
    if (!IsProcessing()) {
        // Nothing was asked: a reply that came after its command timed out.
        ++stats_.unsolicited;
        return;
    }
    ReplyArrived();
    timeouts_in_row_ = 0;
    spoiled_in_row_ = 0;
    resend_due_ = false;
    ++stats_.replies;

    const std::size_t lenid = 2 * frame_.info.size();
    recv_.resize(kReplyInfo + frame_.info.size());
    recv_[kReplyVer] = frame_.ver;
    recv_[kReplyAdr] = frame_.adr;
    recv_[kReplyGroup] = frame_.cid1;
    recv_[kReplyRtn] = frame_.cid2;
    recv_[kReplyLength] = static_cast<unsigned char>(lenid & 0xFF);
    recv_[kReplyLength + 1] = static_cast<unsigned char>((lenid >> 8) & 0xFF);
    std::copy(frame_.info.begin(), frame_.info.end(), recv_.begin() + kReplyInfo);
    protocol_version_ = frame_.ver;

    if (auto c = Controller()) {
        c->OnRx(frame_.cid1, frame_.cid2, frame_.info.data(), static_cast<unsigned int>(frame_.info.size()));
    }
    const int result = frame_.cid2 == 0 ? process_payload() : process_error();
    if (result == 0) EndSequence();
}

void PMBusProtocol::EndSequence() { EndSequence(round_completed_); }

void PMBusProtocol::EndSequence(bool round)
{
    const int state = cmd_state_;
    round_completed_ = false;
    cmd_state_ = 0;
    TouchLastUpdate();
    if (round) {
        SetDataReady(true);
        ++stats_.rounds;
    }
    ++stats_.sequences;
    if (auto c = Controller()) c->OnSequenceEnd(state, round);
    if (listener_ != nullptr) listener_->SequenceEnded(state, round);
}

void PMBusProtocol::OnReplyTimeout()
{
    resend_due_ = false;
    ++stats_.stalls;
    if (auto c = Controller()) c->OnStall(cmd_state_);
    if (++timeouts_in_row_ >= kTimeoutsToEndSequence) {
        timeouts_in_row_ = 0;
        spoiled_in_row_ = 0;
        EndSequence();
    }
}

void PMBusProtocol::RestartSequence()
{
    decoder_.clear();
    timeouts_in_row_ = 0;
    spoiled_in_row_ = 0;
    // Nothing of the old line is awaited or owed any more; a held command is dropped with it.
    resend_due_ = false;
    held_ = false;
    owed_ = 0;
    copies_ = 0;
    answers_ = 0;
    const bool under_way = IsProcessing() || cmd_state_ != 0;
    ReplyArrived();
    // A reply lost with the line completes nothing, whichever state awaited it.
    if (under_way) EndSequence(false);
}

std::int64_t PMBusProtocol::MsToNextSend() const
{
    const std::int64_t left = MsToReplyDeadline();
    if (left >= 0) return left;
    return hold_back_ ? std::max<std::int64_t>(hold_back_(), 0) : 0;
}

int PMBusProtocol::Tick()
{
    sent_in_turn_ = false;
    // A held command, a reply under way or a resend take the place of the turn.
    if (ActOnDeadline()) return 0;
    const int result = RefreshStatus();
    if (turn_granted_ && result != 0 && !sent_in_turn_) EndSequence();
    return result;
}
