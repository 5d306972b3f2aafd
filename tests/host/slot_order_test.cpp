// The order of the virtual operations of the device chain, slot by slot. The controller calls a
// plug-in's devices, and a plug-in calls the controller's classes, through these slots: a virtual
// added in the wrong place moves every later one and has each side call the wrong function.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/PMBusProtocol.h"
#include "support/vtable_slots.h"

namespace {

using Slots = std::vector<std::pair<std::string, long>>;

// Each class's operations in the contract's order, and the slot they sit in; a probe derived from
// a class adds one virtual, which must come right after the class's last one, so that nothing
// unlisted sits at the end either.
struct InterfaceProbe : VDeviceInterface {
    virtual void Probe() {}
    static Slots Read()
    {
        return {
            {"Get_Value", slots::of(&VDeviceInterface::Get_Value)},
            {"LoadFromCache(string)",
             slots::of(static_cast<bool (VDeviceInterface::*)(const std::string&)>(&VDeviceInterface::LoadFromCache))},
            {"LoadFromCache(bytes)",
             slots::of(
                 static_cast<bool (VDeviceInterface::*)(const unsigned char*, int)>(&VDeviceInterface::LoadFromCache))},
            {"DataId", slots::of(&VDeviceInterface::DataId)},
            {"DeviceType", slots::of(&VDeviceInterface::DeviceType)},
            {"DeviceIoControl", slots::of(&VDeviceInterface::DeviceIoControl)},
            {"RoundDone", slots::of(&VDeviceInterface::RoundDone)},
            {"UseControllerDb", slots::of(&VDeviceInterface::UseControllerDb)},
            {"(next)", slots::of(&InterfaceProbe::Probe)},
        };
    }
};

struct DeviceProbe : ZRVVDevice {
    virtual void Probe() {}
    static Slots Read()
    {
        return {
            {"Reset", slots::of(&ZRVVDevice::Reset)},  // after the two slots of the destructor
            {"InitV", slots::of(&ZRVVDevice::InitV)},
            {"Init", slots::of(&ZRVVDevice::Init)},
            {"InitSetting", slots::of(&ZRVVDevice::InitSetting)},
            {"IsSupportDevice", slots::of(&ZRVVDevice::IsSupportDevice)},
            {"GetChildVDevice", slots::of(&ZRVVDevice::GetChildVDevice)},
            {"GetAllChildVDevices", slots::of(&ZRVVDevice::GetAllChildVDevices)},
            {"SendSP", slots::of(&ZRVVDevice::SendSP)},
            {"SendDelayData", slots::of(&ZRVVDevice::SendDelayData)},
            {"SendDoData", slots::of(&ZRVVDevice::SendDoData)},
            {"ReadDi", slots::of(&ZRVVDevice::ReadDi)},
            {"ReadAi", slots::of(&ZRVVDevice::ReadAi)},
            {"Get_SP_Value", slots::of(&ZRVVDevice::Get_SP_Value)},
            {"(next)", slots::of(&DeviceProbe::Probe)},
        };
    }
};

struct SerialProbe : ZRVSPDevice {
    virtual void Probe() {}
    static Slots Read()
    {
        return {
            {"RefreshStatus", slots::of(&ZRVSPDevice::RefreshStatus)},
            {"process", slots::of(&ZRVSPDevice::process)},
            {"IsProcessing", slots::of(&ZRVSPDevice::IsProcessing)},
            {"IsStalled", slots::of(&ZRVSPDevice::IsStalled)},
            {"SendData", slots::of(&ZRVSPDevice::SendData)},
            {"SendParityData", slots::of(&ZRVSPDevice::SendParityData)},
            {"OpenPort", slots::of(&ZRVSPDevice::OpenPort)},
            {"ClosePort", slots::of(&ZRVSPDevice::ClosePort)},
            {"(next)", slots::of(&SerialProbe::Probe)},
        };
    }
};

struct EngineProbe : PMBusProtocol {
    virtual void Probe() {}
    static Slots Read()
    {
        return {
            {"process_payload", slots::of(&PMBusProtocol::process_payload)},
            {"process_error", slots::of(&PMBusProtocol::process_error)},
            {"(next)", slots::of(&EngineProbe::Probe)},
        };
    }
};

// The slots a class's operations must sit in: consecutive from `first`.
Slots Expected(const Slots& read, long first)
{
    Slots want;
    for (const auto& [name, slot] : read) want.emplace_back(name, first++);
    return want;
}

TEST(SlotOrder, EveryClassOfTheChainKeepsTheContractsOrder)
{
    if (!slots::kItaniumX86) GTEST_SKIP() << "member pointers are read as the Itanium ABI lays them out on x86";
    struct Case {
        const char* name;
        Slots read;
        long first;
    };
    constexpr long kInterface = 0;
    constexpr long kDevice = kInterface + 8 + slots::kDestructorSlots;  // eight operations, then the destructor
    constexpr long kSerial = kDevice + 13;
    constexpr long kEngine = kSerial + 8;
    const Case cases[] = {
        {"VDeviceInterface", InterfaceProbe::Read(), kInterface},
        {"ZRVVDevice", DeviceProbe::Read(), kDevice},
        {"ZRVSPDevice", SerialProbe::Read(), kSerial},
        {"PMBusProtocol", EngineProbe::Read(), kEngine},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read, Expected(c.read, c.first)) << c.name;
}

}  // namespace
