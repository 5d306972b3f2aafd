// The page, the broker and the SNMP agent are modules the program loads only when the site asks
// for them (app/startup/module_loader.h). Each carries the id of the build it comes from, returned
// by this entry point; the program loads only modules of its own build, whose classes and
// interfaces are laid out as it expects.
#pragma once

namespace powermon {

inline constexpr const char* kModuleBuildEntry = "powermon_module_build";
using ModuleBuildFn = const char* (*)();

}  // namespace powermon
