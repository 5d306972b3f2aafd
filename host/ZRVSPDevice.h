// The controller's serial-port device: the port settings, the writer the controller attaches to
// the open port, and the turn-taking of a command/response line (a device may send when no reply
// is awaited, or when the awaited reply has timed out).
#pragma once

#include <cstdint>
#include <functional>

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
    unsigned char PortFlag() const { return port_flag_; }

protected:
    std::int64_t NowMs() const;
    // A command went out that expects a reply within timeout_ms.
    void AwaitReply(int timeout_ms);
    // The awaited reply came.
    void ReplyArrived();
    // Called from RefreshStatus when the awaited reply did not come in time. A hook rather than
    // a virtual operation: the order of the virtual operations is fixed with the plug-ins.
    void SetTimeoutHook(std::function<void()> hook) { on_timeout_ = std::move(hook); }

    int baud_rate_ = 9600;
    unsigned char port_flag_ = 0;  // set to 1 by the power-system master; exclusive use of the line
    int refresh_hold_ = 0;         // cleared by the master while its rate limit holds it back
    bool turn_granted_ = false;    // the last RefreshStatus of the base gave a turn

private:
    Writer writer_;
    std::function<bool()> opener_;
    Clock clock_;
    std::function<void()> on_timeout_;
    bool awaiting_ = false;
    bool stalled_ = false;
    std::int64_t deadline_ms_ = 0;
};
