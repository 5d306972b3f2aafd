// The root of the device chain: the operations through which the controller reads values,
// restores cached data, asks for identity and type, sends control requests and closes a round.
// The order of the virtual operations is a contract between the controller and every plug-in.
#pragma once

#include <string>

class VDeviceInterface {
public:
    virtual float Get_Value(unsigned int channel, const std::string& name) const;
    virtual bool LoadFromCache(const std::string& image);
    virtual bool LoadFromCache(const unsigned char* data, int len) = 0;
    virtual unsigned int DataId() const;
    virtual const std::string& DeviceType() const;
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len);
    virtual void RoundDone();
    virtual bool UseControllerDb();

protected:
    VDeviceInterface() = default;
    // No virtual destructor here: the chain's virtual destructor is declared by ZRVVDevice.
    ~VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = default;
    VDeviceInterface& operator=(const VDeviceInterface&) = default;

    unsigned int data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};
