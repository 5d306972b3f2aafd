// Placeholder of the AC distribution child: construction and the parser interface the master
// dispatches to. The full unit replaces this file.
#pragma once

#include "host/ZRVSPDevice.h"

template <typename TeleAC, typename TeleACChannel, int RT_AC>
class PMBusPowerAC : public ZRVSPDevice {
public:
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    virtual int parse40_41(const unsigned char*, int) { return -1; }
    virtual int parse40_43(const unsigned char*, int) { return -1; }
    virtual int parse40_44(const unsigned char*, int) { return -1; }
    virtual void DoImpCheckAlert() = 0;
};
