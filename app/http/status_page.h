// The status page as the program holds it. The page (HttpServer) lives in a module of its own,
// loaded only when the page is served, so a site without it never maps the HTTP library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "app/http/http_settings.h"
#include "app/http/live_state.h"

namespace powermon {

class ControlInbox;

class StatusPage {
public:
    StatusPage() = default;
    virtual ~StatusPage() = default;
    StatusPage(const StatusPage&) = delete;
    StatusPage& operator=(const StatusPage&) = delete;

    // Names besides the bound address and the loopback names that a request's Host may give.
    virtual void AllowHosts(std::vector<std::string> names) = 0;
    // Binds the address; throws ConfigError when it cannot. Returns the port bound.
    virtual int Bind(const HttpAddress& address) = 0;
    // Starts answering, on the page's own threads.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // "http://127.0.0.1:8080/"
    virtual std::string Url() const = 0;
};

// What the page is made with: the live state it shows (which outlives it), the store it reads,
// whether the simulated unit is polled, the log, the control token (empty: none) and where
// control requests go (may be null).
struct StatusPageArgs {
    LiveState* live = nullptr;
    std::string db_path;
    bool simulated = false;
    std::shared_ptr<spdlog::logger> log;
    std::string token;
    ControlInbox* controls = nullptr;
};

// The module's entry point: a new page the caller owns.
inline constexpr const char* kStatusPageEntry = "powermon_make_status_page";
using MakeStatusPageFn = StatusPage* (*)(const StatusPageArgs& args);

}  // namespace powermon
