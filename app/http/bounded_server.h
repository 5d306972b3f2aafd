// The status page's HTTP/1.1 server: a front that bounds everything a client controls, and a
// fixed set of threads that run the handlers. cpp-httplib's server bounds only the time between
// two bytes and the body: the request head, the number of headers, the time of a whole request and
// the number of connections are the client's to choose there, so a client could fill the memory,
// hold every thread for minutes and keep the process from stopping. Here:
//
//   - one thread accepts and reads every request (poll), with a deadline for the whole request
//     from the moment it was accepted, a bound on the head (request line and headers together)
//     and on the number of headers, and a bound on the body;
//   - the connections at once, and those of one client address, are bounded; at a bound the
//     connection that has been reading its request the longest (half a second at least) is
//     answered 503 and closed to make room, and when none has, the new one is. A request too large
//     is answered 431 (413 for its body), one too slow 408. Every refusal is counted, not logged:
//     the owner asks for the counts;
//   - a fixed number of threads run the handlers, each answer has a deadline of its own, and
//     every connection is closed after its answer (Connection: close);
//   - Stop ends within a second whatever the clients do.
//
// Requests and answers are cpp-httplib's types, so the handlers read as they would under its
// server (params, headers, set_content).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <httplib.h>

namespace powermon {

struct HttpLimits {
    std::size_t max_head_bytes = std::size_t{8} * 1024;  // request line and headers together
    std::size_t max_headers = 64;
    std::size_t max_body_bytes = 4096;
    std::chrono::milliseconds request_time{5000};  // from accepting to the last byte of the request
    std::chrono::milliseconds response_time{5000};  // to hand over the whole answer
    std::size_t max_connections = 64;  // at once, those being answered included
    std::size_t max_per_client = 16;  // at once from one address
    std::size_t threads = 4;  // that run the handlers
};

// Connections refused since the counts were last taken.
struct HttpRefusals {
    unsigned long too_many = 0;  // 503: over the bound of connections at once (or of one client)
    unsigned long too_large = 0;  // 431 or 413: a head or a body over its bound, too many headers
    unsigned long too_slow = 0;  // 408: the request not whole within its time
    unsigned long malformed = 0;  // 400 or 501: not a request this server reads
    unsigned long Total() const { return too_many + too_large + too_slow + malformed; }
};

class BoundedHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    enum class Routed { Handled, Unhandled };
    using PreRouting = std::function<Routed(const httplib::Request&, httplib::Response&)>;

    explicit BoundedHttpServer(HttpLimits limits = {});
    ~BoundedHttpServer();
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Routes: the path must be `path`, or one `matches` takes. A GET route answers HEAD too,
    // without body.
    using PathTest = std::function<bool(const std::string&)>;
    void Get(const std::string& path, Handler h);
    void Get(PathTest matches, Handler h);
    void Post(const std::string& path, Handler h);
    // Runs before routing; Handled answers the request with what it set.
    void SetPreRouting(PreRouting h) { pre_routing_ = std::move(h); }
    // Runs after a handler (or no route) left a status of 400 or more.
    void SetErrorHandler(Handler h) { error_handler_ = std::move(h); }
    void SetDefaultHeaders(httplib::Headers h) { default_headers_ = std::move(h); }
    // Called about once a second from the server's own thread, and once more at the stop.
    void SetTick(std::function<void()> tick) { tick_ = std::move(tick); }

    // Binds and listens on HOST:PORT (PORT 0: a free port) and returns the port; throws
    // std::runtime_error with the reason when it cannot.
    int Listen(const std::string& host, int port);
    // Starts answering on the server's own threads.
    void Start();
    // Stops within about a second: requests still being read are dropped, answers being sent are
    // cut off.
    void Stop();
    bool Running() const { return running_; }

    HttpRefusals TakeRefusals();
    const HttpLimits& Limits() const { return limits_; }

private:
    struct Connection;
    struct Route {
        std::string method;
        PathTest matches;
        Handler handler;
    };
    struct Job {
        int fd = -1;
        std::string client;
        httplib::Request request;
    };

    void Loop();
    // Counts a new connection of `client` in, making room when a bound is reached; false when it
    // must be refused.
    bool Admit(std::vector<std::unique_ptr<Connection>>& open, const std::string& client);
    // False when the process is out of file handles.
    bool Accept(std::vector<std::unique_ptr<Connection>>& open);
    // Waits until a connection or the listener is ready or `wake_at`; false when polling failed.
    bool Poll(const std::vector<std::unique_ptr<Connection>>& open, std::vector<pollfd>& fds, bool accepting,
              std::chrono::steady_clock::time_point wake_at) const;
    // Refuses (408) the connections whose request is not whole by their deadline.
    void DropLate(std::vector<std::unique_ptr<Connection>>& open, std::chrono::steady_clock::time_point now);
    // Reads what the connection has; false when it is done with (closed, refused or handed on).
    bool Read(Connection& c);
    // Parses a whole head; on a bad one sets the status to refuse with and returns false.
    bool ParseHead(Connection& c, const std::string& head);
    bool ParseHeader(Connection& c, const std::string& line, bool& has_length) const;
    void Refuse(int fd, int status, const char* why);
    void Release(const std::string& client);
    void Work();
    void Answer(Job& job);
    std::string Render(const httplib::Request& req, httplib::Response& res) const;
    bool Send(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) const;

    HttpLimits limits_;
    std::vector<Route> routes_;
    PreRouting pre_routing_;
    Handler error_handler_;
    httplib::Headers default_headers_;
    std::function<void()> tick_;

    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd: Stop wakes the loop with it
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::thread loop_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable work_ready_;
    std::deque<Job> jobs_;
    std::map<std::string, std::size_t> per_client_;
    std::size_t open_ = 0;
    HttpRefusals refusals_;
};

}  // namespace powermon
