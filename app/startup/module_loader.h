// Loads one of the program's modules (the status page, the broker, the SNMP agent) with dlopen,
// only when the site asks for its feature, so a run without them never maps their libraries.
// The modules are found beside the plug-in and must come from this very build; the symbols of
// the program they use (the store, the log, the line) are the program's own, exported to them.
#pragma once

#include <cstring>
#include <string>

namespace powermon {

class Module {
public:
    // `feature` names it in errors ("the status page"). Throws ConfigError naming the file and
    // the reason when it cannot be loaded or comes from another build.
    Module(std::string path, const std::string& feature);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The entry point `name` as a function of type Fn; throws ConfigError when it is not there.
    template <class Fn>
    Fn Entry(const char* name) const
    {
        Fn fn = nullptr;
        void* sym = Symbol(name);
        static_assert(sizeof fn == sizeof sym, "function and object pointers differ in size");
        std::memcpy(&fn, &sym, sizeof sym);
        return fn;
    }
    const std::string& Path() const { return path_; }

private:
    void* Symbol(const char* name) const;

    std::string path_;
    std::string feature_;
    void* handle_ = nullptr;
};

// Where the module `name` ("powermon-page.so") is: beside the plug-in, relative to the program.
std::string default_module_path(const std::string& name);

}  // namespace powermon
