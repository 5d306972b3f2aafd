#include "host/PMBusProtocol.h"

#include <algorithm>
#include <cstdlib>

#include "host/plugin_facts.h"

namespace {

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
    pmbus::encode_into(tx_, protocol_version_, address_, group, type, data, static_cast<std::size_t>(length));
    last_cmd_.assign(tx_, 1, tx_.size() - 2);
    sent_in_turn_ = true;
    ++stats_.commands;
    if (auto c = Controller()) c->OnTx(group, type, data, static_cast<unsigned int>(length));
    AwaitReply(timeout_ms_);
    return SendData(reinterpret_cast<const unsigned char*>(tx_.data()), static_cast<unsigned int>(tx_.size()));
}

int PMBusProtocol::process(unsigned char* data, unsigned int len)
{
    if (data == nullptr) return 0;
    decoder_.feed(
        data, len, [this](const char* body, std::size_t n) { OnBody(body, n); },
        [this](pmbus::FrameError e) { FrameRejected(e); });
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
    if (!IsProcessing()) {
        // Nothing was asked: a reply that came after its command timed out.
        ++stats_.unsolicited;
        return;
    }
    ReplyArrived();
    timeouts_in_row_ = 0;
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
}

void PMBusProtocol::OnReplyTimeout()
{
    ++stats_.stalls;
    if (auto c = Controller()) c->OnStall(cmd_state_);
    if (++timeouts_in_row_ >= kTimeoutsToEndSequence) {
        timeouts_in_row_ = 0;
        EndSequence();
    }
}

void PMBusProtocol::RestartSequence()
{
    decoder_.clear();
    timeouts_in_row_ = 0;
    const bool under_way = IsProcessing() || cmd_state_ != 0;
    ReplyArrived();
    // A reply lost with the line completes nothing, whichever state awaited it.
    if (under_way) EndSequence(false);
}

int PMBusProtocol::Tick()
{
    sent_in_turn_ = false;
    const int result = RefreshStatus();
    if (turn_granted_ && result != 0 && !sent_in_turn_) EndSequence();
    return result;
}
