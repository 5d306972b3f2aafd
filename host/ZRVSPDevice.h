// The controller's serial-port device: the port settings, the writer the controller attaches to
// the open port, and the turn-taking of a command/response line (a device may send when no reply
// is awaited, or when the awaited reply has timed out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/EnumParity.h"
#include "host/ZRVVDevice.h"

class ZRVSPDevice : public ZRVVDevice {
public:
    using Writer = std::function<int(const unsigned char* data, unsigned int len)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds of a steady clock

    ZRVSPDevice();
    ~ZRVSPDevice() override;

    void Reset() override;
    bool Init(std::weak_ptr<ZRVController> controller, unsigned int data_id, const Json::Value& setting) override;
    // Non-zero when the line gives this device a turn: no reply is awaited, or it timed out.
    virtual int RefreshStatus();
    // Received bytes from the port.
    virtual int process(unsigned char* data, unsigned int len);
    // A reply is awaited.
    virtual bool IsProcessing();
    // The last awaited reply timed out.
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    // --- Wiring done by the controller ---
    void SetWriter(Writer writer) { writer_ = std::move(writer); }
    void SetOpener(std::function<bool()> opener) { opener_ = std::move(opener); }
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    int BaudRate() const { return baud_rate_; }
    // Milliseconds until the awaited reply times out (0 when it is due); -1 when none is awaited.
    std::int64_t MsToReplyDeadline() const;
    unsigned char PortFlag() const { return port_flag_; }

protected:
    std::int64_t NowMs() const;
    // A command went out that expects a reply within timeout_ms.
    void AwaitReply(int timeout_ms);
    // The awaited reply came.
    void ReplyArrived();
    // The awaited reply is now due at at_ms (a reply under way is given its line time, a
    // spoiled one is resent once the line is quiet).
    void MoveReplyDeadline(std::int64_t at_ms) { deadline_ms_ = at_ms; }
    // Called from RefreshStatus when the awaited reply did not come in time. A hook rather than
    // a virtual operation: the order of the virtual operations is fixed with the plug-ins.
    void SetTimeoutHook(std::function<void()> hook) { on_timeout_ = std::move(hook); }

    // --- What the units' round completion and parsers share ---

    // Fresh data: the last-update time first, then the data-ready flag, so a query that sees
    // the flag never measures the age from the old time.
    void MarkUpdated();
    // The end of every unit's round completion. The round's rules (the pending list, moved out;
    // it gets its capacity back for the next round) go to a check task the controller runs on
    // its worker: the batch check, then, when an image is given, a batch result that found a
    // change is recorded and the image is stored. The task stores its own copy of the round's
    // image, so a later round rewriting the device's buffer cannot change what is stored. The
    // task keeps the device alive; once it has run, it hands its rule list and its image buffer
    // back: the next round writes its rules into those records (and tells the controller which
    // rules it found as they were) and its image into that buffer. So while each task runs before the next
    // round ends, a round allocates no rule record, text or image buffer anew. A device not
    // held by a shared pointer (a bare provider-made device) runs the check at once, while it
    // surely exists. Call it with no lock held: the controller may query the device.
    void HandOverCheckTask(const unsigned char* image, std::size_t len);
    // A parser's refusal of data that ran out: the unit's overflow line with the data id, how
    // far the layout needed to reach and the length given; returns -1.
    int Overflow(const char* line, std::size_t needed, int len) const;

    int baud_rate_ = 9600;
    unsigned char port_flag_ = 0;  // set to 1 by the power-system master; exclusive use of the line
    // Set to 0 by the power-system master each time its round gap holds it back. Nothing sets it
    // to anything else and nothing reads it, so it is always 0 and tells nobody anything: what
    // holds the master back is its last-update time, not this field.
    int refresh_hold_ = 0;
    bool turn_granted_ = false;  // the last RefreshStatus of the base gave a turn

private:
    // What a check task takes with it and hands back once it has run.
    struct CheckRound {
        RoundRules rules;
        std::vector<unsigned char> image;  // the task's own copy of the round's image
    };
    // Runs on the controller's worker (or at once); hands `round` back when done.
    void RunCheck(CheckRound& round, bool store_history);

    Writer writer_;
    std::function<bool()> opener_;
    Clock clock_;
    std::function<void()> on_timeout_;
    bool awaiting_ = false;
    bool stalled_ = false;
    std::int64_t deadline_ms_ = 0;
    std::mutex handed_back_mutex_;
    std::vector<unsigned char> handed_back_image_;  // of the last check task that ran; taken by the next hand-off
};
