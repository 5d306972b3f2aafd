/*
 * Supplies the fallback behaviour of a device that overrides nothing: value queries throw, control
 * requests return -2 without touching out_len, and closing a round does nothing. The string form
 * of LoadFromCache forwards to the pointer overload each device implements.
 */
#include "host/VDeviceInterface.h"

#include <stdexcept>

float VDeviceInterface::Get_Value(unsigned int /*channel*/, const std::string& /*name*/) const
{
    throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& image)
{
    return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()));
}

unsigned int VDeviceInterface::DataId() const { return data_id_; }

const std::string& VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) { return -2; }

void VDeviceInterface::RoundDone() {}

bool VDeviceInterface::UseControllerDb() { return use_controller_db_; }
