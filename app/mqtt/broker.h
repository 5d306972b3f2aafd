// The broker as the program holds it. The link and its sink (MqttLink, MqttSink) live in a module
// of their own, loaded only when the site reports to a broker, so a site without one never maps
// libmosquitto.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "app/line/serial_loop.h"
#include "app/mqtt/mqtt_settings.h"
#include "app/site/site_sink.h"

namespace powermon {

class HistoryStore;

class Broker {
public:
    Broker() = default;
    virtual ~Broker() = default;
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Says in "online" that the values come from the built-in simulated unit. Before Attach().
    virtual void MarkSimulated(bool simulated) = 0;
    // The broker as a sink of the site, sending the transitions from the outbox in `store`
    // (which outlives the sink's Stopping()). Once; the sink lives as long as this object.
    virtual SiteSink& Attach(HistoryStore* store) = 0;
    // Each result of a request from the broker, sent back under the request's id.
    virtual ControlResults Results() = 0;
};

// What the broker is made with: the settings, the password (empty: none), the log, and where
// requests from the command topic go (null: none are taken).
struct BrokerArgs {
    const MqttSettings* settings = nullptr;
    std::string password;
    std::shared_ptr<spdlog::logger> log;
    ControlInbox* inbox = nullptr;
};

// The module's entry point: a new broker the caller owns. Throws ConfigError when libmosquitto
// refuses the settings.
inline constexpr const char* kBrokerEntry = "powermon_make_broker";
using MakeBrokerFn = Broker* (*)(const BrokerArgs& args);

}  // namespace powermon
