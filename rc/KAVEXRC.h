// The rectifier and solar modules of the KAVEX power system.
#pragma once

#include "rc/PMBusPowerRC.h"
#include "rc/tele_kavex_rc.h"

class KAVEXRC : public PMBusPowerRC<tele_c_kavex_rc, tele_c_kavex_rc_channel, 5172> {
public:
    KAVEXRC();
    ~KAVEXRC() override;
    void RoundDone() override;
    void DoImpCheckAlert() override;
    virtual int parse43_41(const unsigned char*, int) { return -1; }
    virtual int parse43_43(const unsigned char*, int) { return -1; }
    virtual int parse43_44(const unsigned char*, int) { return -1; }
};
