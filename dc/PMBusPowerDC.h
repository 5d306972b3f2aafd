// Placeholder of the DC distribution child: construction and the parser interface the master
// dispatches to. The full unit replaces this file.
#pragma once

#include "host/ZRVSPDevice.h"

template <typename TeleDC, int RT_DC>
class PMBusPowerDC : public ZRVSPDevice {
public:
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    virtual int parse42_41(const unsigned char*, int) { return -1; }
    virtual int parse42_44(const unsigned char*, int) { return -1; }
    virtual void DoImpCheckAlert() = 0;
};
