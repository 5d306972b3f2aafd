// The KAVEX power system's master device: the reply dispatch of the polling round, the model
// check and the control commands.
#pragma once

#include "ac/KAVEXAC.h"
#include "dc/KAVEXDC.h"
#include "master/PMBusPower.h"
#include "rc/KAVEXRC.h"

class KAVEX : public PMBusPower<KAVEXAC, KAVEXDC, KAVEXRC> {
public:
    // Control codes and the first data byte of the command each sends.
    static constexpr int kControlCodes[] = {100, 102, 104, 106, 108, 110, 112};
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
    // Per-unit replies: one block per configured child after the data flag and the unit count.
    int OnAcAnalog(const unsigned char* info, int len);
    int OnAcSwitch(const unsigned char* info, int len);
    int OnAcAlarm(const unsigned char* info, int len);
    int OnDcAnalog(const unsigned char* info, int len);
    int OnDcAlarm(const unsigned char* info, int len);
    int OnModel(const unsigned char* info, int len);
    // Whole-info replies to the rectifier child, and the end of the round.
    int OnRcReply(const unsigned char* info, int len);
    int OnParamOrSolar(const unsigned char* info, int len);
    void EndRound();
    // The data flag and the unit count are there; logs and refuses a shorter info.
    bool HasUnitHead(int len, const char* what) const;
    void SendAfterDc();
    void SendAfterRcAnalog();

    using AcParser = int (KAVEXAC::*)(const unsigned char*, int);
    using DcParser = int (KAVEXDC::*)(const unsigned char*, int);
    // Hands each AC child its block; the bytes taken counted from info byte 0, or -1.
    int WalkAc(const unsigned char* info, int len, AcParser parse);
    // Checks a DC reply's head and unit count and hands each DC child its block; false when
    // the reply is to be ignored.
    bool TakeDcReply(const unsigned char* info, int len, DcParser parse, const char* what, const char* overflow_line);

    int cmd_result_ = -1;
};
