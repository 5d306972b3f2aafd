// The factories the controller creates the plug-in's devices with.
#pragma once

#include <memory>
#include <vector>

#include "host/ZRVSPDevice.h"

#define KAVEX_PLUGIN_API __attribute__((visibility("default")))

class KAVEX_PLUGIN_API Provider {
public:
    virtual ~Provider();
};

class KAVEX_PLUGIN_API ZRVSPDeviceProvider : public Provider {
public:
    ~ZRVSPDeviceProvider() override;
    // A new device; the caller owns it and deletes it through its virtual destructor.
    virtual ZRVSPDevice* create() const = 0;
};

class KAVEX_PLUGIN_API KAVEXProvider : public ZRVSPDeviceProvider {
public:
    ~KAVEXProvider() override;
    ZRVSPDevice* create() const override;
};

class KAVEX_PLUGIN_API KAVEXACProvider : public ZRVSPDeviceProvider {
public:
    ~KAVEXACProvider() override;
    ZRVSPDevice* create() const override;
};

class KAVEX_PLUGIN_API KAVEXDCProvider : public ZRVSPDeviceProvider {
public:
    ~KAVEXDCProvider() override;
    ZRVSPDevice* create() const override;
};

class KAVEX_PLUGIN_API KAVEXRCProvider : public ZRVSPDeviceProvider {
public:
    ~KAVEXRCProvider() override;
    ZRVSPDevice* create() const override;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;
// The signature of the entry point, for the controller's dlsym.
using GetProvidersFn = ProviderList (*)();

#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// Exported under its plain name: master, AC, DC and rectifier providers, in that order.
extern "C" KAVEX_PLUGIN_API ProviderList get_providers();
#ifdef __clang__
#pragma clang diagnostic pop
#endif
