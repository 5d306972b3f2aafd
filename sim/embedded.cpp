/*
 * Runs a simulated unit inside the calling process: the constructor loads the configuration, opens
 * a pseudo-terminal and starts a thread that serves it. The unit, the line and the server live in
 * a heap-allocated Impl, so the clock lambda and the thread can hold a plain pointer to it. The
 * destructor ends the loop and joins the thread before that state goes away.
 */
#include "sim/embedded.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "host/clock.h"
#include "sim/line.h"
#include "sim/unit.h"

namespace sim {

// Members are destroyed in reverse order, so the server goes before the unit it refers to and the
// line whose descriptor it uses.
struct EmbeddedUnit::Impl {
    Line line;
    std::chrono::steady_clock::time_point start = host::clock::SteadyNow();
    std::unique_ptr<Unit> unit;
    std::unique_ptr<Server> server;
    std::thread thread;
};

EmbeddedUnit::EmbeddedUnit(const EmbeddedOptions& options) : impl_(std::make_unique<Impl>())
{
    if (!is_supported_baud(options.baud)) {
        throw std::runtime_error("simulated unit: unsupported baud rate " + std::to_string(options.baud));
    }
    SiteConfig site;
    Scenario scenario;
    try {
        site = options.site_file.empty() ? default_site() : load_site_file(options.site_file);
        site.address = options.address;
        site.version = options.version;
        if (!options.scenario_file.empty()) scenario = load_scenario_file(options.scenario_file, site);
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(e.what());
    }
    UnitOptions unit_options;
    unit_options.response_delay_ms = options.response_delay_ms < 0 ? 0 : options.response_delay_ms;

    impl_->line = open_pty(options.baud);
    Impl* impl = impl_.get();
    impl_->unit = std::make_unique<Unit>(site, std::move(scenario), unit_options, [impl] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(host::clock::SteadyNow() - impl->start).count();
    });
    impl_->server = std::make_unique<Server>(*impl_->unit, impl_->line.io.get(), options.pace, options.baud);
    // Started last: if an earlier step throws, the destructor does not run and nothing would join
    // the thread.
    impl_->thread = std::thread([impl] {
        try {
            impl->server->run();
        } catch (const std::exception&) {
            // The line failed; the host sees a unit that went away, as with a real one.
        }
    });
}

EmbeddedUnit::~EmbeddedUnit()
{
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& EmbeddedUnit::port() const { return impl_->line.path; }

}  // namespace sim
