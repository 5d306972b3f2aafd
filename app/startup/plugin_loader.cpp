#include "app/startup/plugin_loader.h"

#include <climits>
#include <cstring>
#include <exception>

#include <dlfcn.h>
#include <unistd.h>

#include "app/common/errors.h"
#include "host/PMBusProtocol.h"

namespace powermon {

namespace {
const char* const kEntryPoint = "get_providers";

std::string dl_error()
{
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}
}  // namespace

void DeviceDeleter::operator()(ZRVSPDevice* d) const { delete d; }

Plugin::Plugin(const std::string& path) : path_(path)
{
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw PluginError("cannot load plug-in " + path + ": " + dl_error());
    dlerror();
    void* sym = dlsym(handle_, kEntryPoint);
    if (sym == nullptr) {
        dlclose(handle_);
        throw PluginError("plug-in " + path + " has no " + kEntryPoint + " entry point");
    }
    // The entry point's signature is fixed by providers.h, which the plug-in builds against.
    GetProvidersFn get_providers = nullptr;
    static_assert(sizeof get_providers == sizeof sym, "function and object pointers differ in size");
    std::memcpy(&get_providers, &sym, sizeof sym);
    try {
        providers_ = get_providers();
    } catch (const std::exception& e) {
        dlclose(handle_);
        throw PluginError("plug-in " + path + ": " + kEntryPoint + " failed: " + e.what());
    }
    if (providers_.empty() || !providers_.front()) {
        providers_.clear();
        dlclose(handle_);
        throw PluginError("plug-in " + path + " offers no device provider");
    }
}

Plugin::~Plugin()
{
    providers_.clear();
    if (handle_ != nullptr) dlclose(handle_);
}

// The first provider makes the master. The provider classes live in the plug-in and their type
// information is not visible to the program, so the provider is taken by the contract of
// get_providers (the first entry is a device provider) rather than by dynamic_cast; for the
// same reason the sanitizer's type check, which needs that information, is left out here.
__attribute__((no_sanitize("vptr"))) MasterPtr Plugin::CreateMaster()
{
    auto* provider = static_cast<ZRVSPDeviceProvider*>(providers_.front().get());
    MasterPtr master;
    try {
        master.reset(provider->create());
    } catch (const std::exception& e) {
        throw PluginError("plug-in " + path_ + ": creating the master failed: " + e.what());
    }
    if (!master) throw PluginError("plug-in " + path_ + ": the first provider made no device");
    if (engine_of(master.get()) == nullptr) {
        throw PluginError("plug-in " + path_ + ": its master device (" + master->DeviceType() +
                          ") does not speak the power-monitoring protocol");
    }
    return master;
}

PMBusProtocol* engine_of(ZRVSPDevice* master) { return dynamic_cast<PMBusProtocol*>(master); }

std::string executable_dir()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace powermon
