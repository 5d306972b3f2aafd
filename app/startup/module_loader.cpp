/*
 * Opens a module with dlopen and accepts it only when its build string equals this program's; its
 * entry points are then looked up by name through Symbol. A failed load, lookup or build check
 * becomes a ConfigError naming the feature and the file.
 */
#include "app/startup/module_loader.h"

#include <filesystem>
#include <utility>

#include <dlfcn.h>

#include "app/common/errors.h"
#include "app/common/module_build.h"
#include "app/startup/plugin_loader.h"

namespace powermon {

namespace {
// dlerror gives null when no error is pending, and a std::string must not be built from null.
std::string dl_error()
{
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}
}  // namespace

Module::Module(std::string path, const std::string& feature) : path_(std::move(path)), feature_(feature)
{
    // Kept mapped to the end of the process: the libraries behind a module (libmosquitto,
    // net-snmp, OpenSSL) leave exit handlers and thread keys that must not outlive their code.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) throw ConfigError("cannot load " + feature_ + "'s module " + path_ + ": " + dl_error());
    std::string theirs;
    try {
        theirs = Entry<ModuleBuildFn>(kModuleBuildEntry)();
    } catch (const ConfigError&) {
        // The destructor does not run when the constructor throws, so the handle is released by
        // hand here and below.
        dlclose(handle_);
        throw;
    }
    if (theirs != POWERMON_MODULE_BUILD) {
        dlclose(handle_);
        throw ConfigError("cannot load " + feature_ + "'s module " + path_ + ": it comes from another build (" +
                          theirs + "; this powermon is " POWERMON_MODULE_BUILD ")");
    }
}

Module::~Module()
{
    if (handle_ != nullptr) dlclose(handle_);
}

void* Module::Symbol(const char* name) const
{
    // Clears any older error, so the message below tells of this dlsym call.
    dlerror();
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) {
        throw ConfigError(feature_ + "'s module " + path_ + " has no entry point " + name + ": " + dl_error());
    }
    return sym;
}

std::string default_module_path(const std::string& name)
{
    return (std::filesystem::path(executable_dir()) / POWERMON_BIN_TO_LIB / name).lexically_normal().string();
}

}  // namespace powermon
