/*
 * Owns the simulated unit and hands out the name of its port, turning a failed start into
 * ConfigError or PortError; in a build without the simulator the same class reports itself
 * unavailable and its constructor throws.
 */
#include "app/startup/builtin_unit.h"

#include <exception>

#include "app/common/errors.h"

#if POWERMON_HAVE_EMBEDDED_SIM
#include "sim/embedded.h"
#endif

namespace powermon {

#if POWERMON_HAVE_EMBEDDED_SIM

struct BuiltInUnit::Impl {
    explicit Impl(const sim::EmbeddedOptions& o) : unit(o) {}
    sim::EmbeddedUnit unit;
};

bool BuiltInUnit::Available() { return true; }

BuiltInUnit::BuiltInUnit(const SiteConfig& site, const std::string& scenario_file)
{
    sim::EmbeddedOptions o;
    o.site_file = site.path;
    o.scenario_file = scenario_file;
    o.address = site.address;
    o.version = site.version;
    o.baud = site.baud;
    try {
        impl_ = std::make_unique<Impl>(o);
    } catch (const sim::FileError& e) {
        // The site or scenario file is at fault, as any other file the program is given.
        throw ConfigError(std::string("the built-in simulated unit cannot use its files: ") + e.what());
    } catch (const std::exception& e) {
        // File errors were caught above; whatever else stops the start counts as the port's
        // failure.
        throw PortError(std::string("cannot start the built-in simulated unit: ") + e.what());
    }
    port_ = impl_->unit.port();
}

#else

// Empty but still complete, as unique_ptr needs for the destructor below.
struct BuiltInUnit::Impl {};

bool BuiltInUnit::Available() { return false; }

BuiltInUnit::BuiltInUnit(const SiteConfig&, const std::string&)
{
    throw PortError("no serial port given (--port or \"port\" in the site file) and this build has no built-in "
                    "simulated unit");
}

#endif

// Defined here, where Impl is complete in either build; from the header alone unique_ptr could not
// delete it.
BuiltInUnit::~BuiltInUnit() = default;

ConfigError no_port_given()
{
    return ConfigError("no serial port given: use --port DEV (or \"port\" in the site file), or --simulate to poll "
                       "the built-in simulated unit");
}

}  // namespace powermon
