// Placeholder of the rectifier child: construction and the parser interface the master
// dispatches to. The full unit replaces this file.
#pragma once

#include "host/ZRVSPDevice.h"

template <typename TeleRC, typename TeleRCChannel, int RT_RC>
class PMBusPowerRC : public ZRVSPDevice {
public:
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    virtual int parse41_41(const unsigned char*, int) { return -1; }
    virtual int parse41_43(const unsigned char*, int) { return -1; }
    virtual int parse41_44(const unsigned char*, int) { return -1; }
    virtual int parse40_46(const unsigned char*, int) { return -1; }
    virtual int parse42_46(const unsigned char*, int) { return -1; }
    virtual void DoImpCheckAlert() {}
};
