// The KAVEX power system's master device: the reply handling of the polling round (one function
// over the round's table), the model check and the control commands.
#pragma once

#include "ac/KAVEXAC.h"
#include "dc/KAVEXDC.h"
#include "master/PMBusPower.h"
#include "rc/KAVEXRC.h"

class KAVEX : public PMBusPower<KAVEXAC, KAVEXDC, KAVEXRC> {
public:
    // A control code, the first data byte of the command it sends, and whether the second byte
    // is the caller's (else it is 0).
    struct ControlCode {
        int code;
        unsigned char byte;
        bool takes_input;
    };
    static constexpr ControlCode kControlCodes[] = {
        {100, 0x10, false}, {102, 0x1F, false}, {104, 0x11, false}, {106, 0x20, true},
        {108, 0x2F, true},  {110, 0xE4, true},  {112, 0xE7, true},
    };
    // The model field of the device-information reply.
    static constexpr int kModelFieldSize = 20;

    KAVEX();
    ~KAVEX() override;

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) override;
    int process_payload() override;
    int process_error() override;

    int CommandResult() const { return cmd_result_; }
    static bool IsControlCode(int code);

private:
    static const ControlCode* FindControl(int code);

    // The reply to the step's command: its group, its info bytes. 0 when the sequence ends.
    int OnStepReply(std::size_t at, unsigned char group, const unsigned char* info, int len);
    // Hands the per-unit blocks of the reply to the children: the bytes taken counted from info
    // byte 0, or -1 when a child refused its block. false (with the line said) when the head or
    // the unit count is wrong.
    bool TakeUnitBlocks(std::size_t at, const unsigned char* info, int len, int& used);
    // Whether the step's reply is taken, by the bytes its children used against the info's
    // length; for a refused one, the line to say (null for none).
    bool LengthTaken(const Step& s, int used, int len, const char*& line) const;
    int OnModel(const unsigned char* info, int len);
    // The reply was refused: the sequence ends and the next round starts after the round gap.
    // The line (data id first) is said when the step's run of refusals begins and at most once
    // a minute while it lasts.
    template <typename... A>
    int Refuse(std::size_t at, const char* line, const A&... args);
    // A reply of the step was taken: ends the step's run of refusals with one line.
    void Taken(std::size_t at);
    // Sends the step after `at`, or ends the round.
    int Advance(std::size_t at);
    void EndRound();

    int cmd_result_ = -1;
};
