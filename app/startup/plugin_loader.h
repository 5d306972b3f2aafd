// Loads the device-driver plug-in with dlopen, calls its get_providers and creates the master
// with the first provider. The library stays loaded as long as this object lives, so everything
// made from it (providers, devices, check tasks) must be gone before it is destroyed.
#pragma once

#include <memory>
#include <string>

#include "plugin/providers.h"

class PMBusProtocol;

namespace powermon {

// The master as create() made it: powermon owns it and deletes it through its virtual
// destructor, whose code lives in the plug-in.
struct DeviceDeleter {
    void operator()(ZRVSPDevice* d) const;
};
using MasterPtr = std::unique_ptr<ZRVSPDevice, DeviceDeleter>;

class Plugin {
public:
    // Throws PluginError naming the library and the reason.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // A new master from the first provider; throws PluginError when the plug-in offers none
    // or the device it makes does not speak the power-monitoring protocol.
    MasterPtr CreateMaster();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    ProviderList providers_;
};

// The protocol engine of a master made by the plug-in, or nullptr.
PMBusProtocol* engine_of(ZRVSPDevice* master);

// The directory of the running executable, for the default plug-in and site file.
std::string executable_dir();

}  // namespace powermon
