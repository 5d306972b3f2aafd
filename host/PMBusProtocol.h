// The protocol engine of the power-monitoring line: frames and sends commands, finds and checks
// replies in the received byte stream, decodes a valid reply into the received-reply buffer and
// calls the master back. It also keeps the line moving: a reply that does not begin within
// timeout_ms gives the turn back, and a sequence ends (command state 0) when a callback says so,
// when a granted turn sends nothing, after three timeouts in a row or after five spoiled replies
// in a row.
//
// On a noisy line:
// - a reply that has begun gets the line time its length field asks for, whatever timeout_ms;
// - a spoiled reply (a frame dropped where the reply is due) has the command sent again as soon
//   as the line is quiet, without waiting out the timeout; a control command, which acts on the
//   plant, is not sent twice;
// - a command that went out in more copies than answers came may still get a late answer: the
//   next command waits until that answer came or could no longer come in time, so a late answer
//   to an earlier copy is never taken for the reply to the next command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/ZRVSPDevice.h"
#include "host/pmbus_frame.h"

class PMBusProtocol : public ZRVSPDevice {
public:
    // Whoever drives the line hears what the engine decided, as it decides it, on the thread
    // that called into the engine and after the controller's own callbacks.
    class LineListener {
    public:
        // The master wrote a command: it goes out now, or, held, once the answers owed to
        // earlier copies came or can no longer come. Resends of a spoiled reply's command are
        // the engine's own and not told.
        virtual void CommandWritten(unsigned char group, unsigned char type) = 0;
        // An exchange sequence ended in `state`; `round` when it completed a round.
        virtual void SequenceEnded(int state, bool round) = 0;

    protected:
        LineListener() = default;
        ~LineListener() = default;
        LineListener(const LineListener&) = default;
        LineListener& operator=(const LineListener&) = default;
    };

    // Offsets in the received-reply buffer.
    static constexpr std::size_t kReplyVer = 0;
    static constexpr std::size_t kReplyAdr = 1;
    static constexpr std::size_t kReplyGroup = 2;
    static constexpr std::size_t kReplyRtn = 3;
    static constexpr std::size_t kReplyLength = 4;  // LENID, 16-bit, least significant byte first
    static constexpr std::size_t kReplyInfo = 6;

    static constexpr int kTimeoutsToEndSequence = 3;
    // A spoiled reply costs only its own time on the line, so a command is tried more often.
    static constexpr int kSpoiledToEndSequence = 5;
    // After the last char, the line counts as quiet after this long.
    static constexpr std::int64_t kQuietMs = 50;
    // A reply under way may come this much later than its line time says.
    static constexpr std::int64_t kReplyGraceMs = 100;

    PMBusProtocol();
    ~PMBusProtocol() override;

    // Reads "address", "version" (a number or a hex string such as "21") and "timeout_ms";
    // false when one of them is present but unusable.
    bool InitSetting(const Json::Value& setting) override;
    int process(unsigned char* data, unsigned int len) override;
    // Chars the line still has to bring before the frame in progress can end (0 when no frame
    // is in progress), so a reader can let them gather instead of reading each piece.
    std::size_t CharsAwaited() const;
    virtual int process_payload();
    virtual int process_error();

    int write_pmbus_cmd(unsigned char group, unsigned char type);
    int write_pmbus_cmd(unsigned char group, unsigned char type, const unsigned char* data, int length);

    // One tick of the controller's serial loop: RefreshStatus, then the rule that a granted turn
    // in which nothing was sent ends the sequence.
    int Tick();
    // The line was lost and is back: the exchange under way is over (a half-received frame is
    // dropped, nothing is awaited any more) and the next turn starts a round from its beginning.
    void RestartSequence();

    // nullptr takes it away.
    void SetLineListener(LineListener* listener) { listener_ = listener; }
    // Milliseconds until the engine next wants the line, so a loop can sleep until then instead
    // of ticking: the awaited reply's deadline (or when a held command or a resend is due) while
    // one is awaited, else how long the master holds back (0 when a turn given now is taken).
    std::int64_t MsToNextSend() const;

    int CommandState() const { return cmd_state_; }
    void SetCommandState(int state) { cmd_state_ = state; }
    unsigned char ProtocolVersion() const { return protocol_version_; }
    unsigned char Address() const { return address_; }
    int TimeoutMs() const { return timeout_ms_; }
    // The longest a reply that has begun can keep the line beyond timeout_ms: twice the time the
    // longest frame takes at the line's baud rate, and some.
    std::int64_t LongestReplyMs() const;
    const std::vector<unsigned char>& Reply() const { return recv_; }

    struct Stats {
        std::uint64_t commands = 0;
        std::uint64_t replies = 0;
        std::uint64_t frame_errors = 0;
        std::uint64_t echoes = 0;
        std::uint64_t unsolicited = 0;
        std::uint64_t stalls = 0;
        std::uint64_t sequences = 0;
        std::uint64_t rounds = 0;
        std::uint64_t resends = 0;  // commands sent again after a spoiled reply
        std::uint64_t late_answers = 0;  // answers to an earlier copy of a command, dropped
    };
    const Stats& GetStats() const { return stats_; }

protected:
    // The sequence is over: state 0, the last-update time now, and data-ready when the sequence
    // completed a round.
    void EndSequence();
    // The same, saying whether the sequence completed a round (a line that was lost completes none).
    void EndSequence(bool round);
    // The master says that the sequence now ending completed a round: every child's round
    // completion has run.
    void RoundCompleted() { round_completed_ = true; }
    // How many milliseconds from now a master that holds back (between rounds) sends nothing
    // when given a turn; 0 when it sends. A hook rather than a virtual operation: the order of
    // the virtual operations is fixed with the plug-ins.
    void SetHoldBackHook(std::function<std::int64_t()> hook) { hold_back_ = std::move(hook); }

    std::vector<unsigned char> recv_;  // received reply: VER ADR CID1 RTN LENID(lo hi) INFO...
    int cmd_state_ = 0;
    unsigned char protocol_version_ = 0x21;

private:
    void OnReplyTimeout();
    void OnBody(const char* body, std::size_t n);
    void FrameRejected(pmbus::FrameError e);
    // A frame came, valid or not: it answers a copy of a command, the current one or one before.
    void FrameEnded();
    // Writes tx_ (group, type and data as given) on the line and awaits its reply.
    int Transmit();
    // What the engine does when the awaited reply is due: true when it acted (the turn is not
    // given back yet).
    bool ActOnDeadline();
    // The latest a reply under way may end, from its length field and the line's baud rate.
    std::int64_t ReplyUnderWayEnds() const;
    std::int64_t LineMs(std::size_t chars) const;
    // The answers still owed to earlier copies of the commands before the current one, and
    // whether they may still come.
    bool AnswersOwed() const;
    void ReleaseHeld();

    unsigned char address_ = 0x01;
    int timeout_ms_ = 2000;
    pmbus::StreamDecoder decoder_;
    pmbus::Frame frame_;
    std::string last_cmd_;  // for echo detection, without SOI and EOI
    std::string tx_;  // the command under way (or held), framed
    std::string next_tx_;  // where a command is framed before it is compared with tx_
    unsigned char tx_group_ = 0;
    unsigned char tx_type_ = 0;
    std::vector<unsigned char> tx_data_;
    int timeouts_in_row_ = 0;
    int spoiled_in_row_ = 0;
    std::int64_t last_rx_ms_ = 0;  // when chars last came
    std::int64_t frame_began_ms_ = 0;  // when the frame under way began
    std::uint64_t frames_ended_ = 0;  // frames that came, valid or not
    bool resend_due_ = false;  // a spoiled reply: the command goes again once quiet
    unsigned copies_ = 0;  // copies of the command under way written so far
    unsigned answers_ = 0;  // frames that came since its first copy
    unsigned owed_ = 0;  // answers that earlier copies may still get
    std::int64_t owed_until_ms_ = 0;  // after this, they are no longer waited for
    std::int64_t last_write_ms_ = 0;
    bool held_ = false;  // tx_ waits for the owed answers
    bool sent_in_turn_ = false;
    bool round_completed_ = false;
    LineListener* listener_ = nullptr;
    std::function<std::int64_t()> hold_back_;
    Stats stats_;
};
