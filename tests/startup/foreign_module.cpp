// Stands for a module of another powermon build (POWERMON_MODULE_BUILD given by the test's
// CMake file), or for one without the entry point asked for.
extern "C" const char* powermon_module_build() { return POWERMON_MODULE_BUILD; }
