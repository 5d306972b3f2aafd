// The site's own page and its API, served by powermon (--http ADDR:PORT) on threads of its own.
// The handlers read the newest snapshot of the site and the history store through a read-only
// connection, so a slow or hostile client never holds up polling; every request is bounded by the
// server in front of them (app/http/bounded_server.h): its head, its headers, its body, its whole
// time, the connections at once and per client. Requests that name another host than this
// server's (DNS rebinding) are refused, and so are control requests without the token; refusals
// are counted and said at most once a minute.
//
//   GET  /                       the status page (its script and style are served from here too)
//   GET  /api/status             everything the page shows but the logs: values, active alarms, link
//   GET  /api/values             every device with its values and units
//   GET  /api/alarms             the active alarms with the time each was raised
//   GET  /api/alarm-log          alarm transitions, newest first (?device=ID&level=N&limit=N)
//   GET  /api/history            one value between two times (?device=ID&name=NAME&from=T&to=T&points=N)
//   GET  /metrics                the Prometheus text format
//   POST /api/control            a control command ({"code":N,"byte":B}), only when a token is set
//                                and the request carries "Authorization: Bearer TOKEN"
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "app/http/http_settings.h"
#include "app/http/live_state.h"
#include "app/http/status_page.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace powermon {

class BoundedHttpServer;
class ControlInbox;
class HistoryReader;

class HttpServer : public StatusPage {
public:
    // `simulated`: the store's rows of the simulated unit are shown, else those of real units.
    // `token` empty: no control commands over HTTP. `controls` may be null likewise.
    HttpServer(LiveState& live, std::string db_path, bool simulated, std::shared_ptr<spdlog::logger> log,
               std::string token, ControlInbox* controls);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Names besides the bound address and the loopback names that a request's Host may give
    // (the names the operator reaches the page by).
    void AllowHosts(std::vector<std::string> names) override { allowed_hosts_ = std::move(names); }
    // Binds the address; throws ConfigError when it cannot. Returns the port bound.
    int Bind(const HttpAddress& address) override;
    // Starts answering, on the server's own threads.
    void Start() override;
    void Stop() override;
    // "http://127.0.0.1:8080/"
    std::string Url() const override;

private:
    void Routes();
    // The handlers with a query or a body to check (Routes guards them).
    void AlarmLogRoute(const httplib::Request& req, httplib::Response& res);
    void HistoryRoute(const httplib::Request& req, httplib::Response& res);
    void ControlRoute(const httplib::Request& req, httplib::Response& res);
    HistoryReader* Reader();
    bool HostAllowed(const std::string& host_header) const;
    // Says the refusals counted since they were last said, at most once a minute (`force`: now).
    void SayRefusals(bool force);

    LiveState& live_;
    std::string db_path_;
    bool simulated_;
    std::shared_ptr<spdlog::logger> log_;
    std::string token_;
    ControlInbox* controls_;
    std::unique_ptr<BoundedHttpServer> server_;
    HttpAddress bound_;
    std::vector<std::string> allowed_hosts_;
    // What was refused since it was last said: connections (by the server in front), requests
    // naming another host, control requests without the right token.
    std::mutex refused_mutex_;
    unsigned long refused_hosts_ = 0;
    unsigned long refused_controls_ = 0;
    std::string last_refused_from_;
    std::chrono::steady_clock::time_point refusals_said_{};
    bool refusals_said_once_ = false;
    // Connections the server in front refused, by why: too many at once, too large, too slow,
    // malformed.
    unsigned long refused_too_many_ = 0;
    unsigned long refused_too_large_ = 0;
    unsigned long refused_too_slow_ = 0;
    unsigned long refused_malformed_ = 0;
    std::mutex reader_mutex_;
    std::unique_ptr<HistoryReader> reader_;
};

}  // namespace powermon
