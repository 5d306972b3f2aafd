/*
 * One loop thread polls the listener and the connections still sending a request, and a group of
 * workers runs the handlers and sends the answers. A connection is counted in by Admit, filled by
 * Read, checked by ParseHead, then passed through jobs_ to Work, which answers, closes and
 * releases it. The jobs, the counts and the refusals are shared under mutex_, while the list of
 * connections being read belongs to the loop alone. Routes, hooks and default headers are read
 * without a lock, so they must be set before Start, and Listen must have succeeded before it.
 */
#include "app/http/bounded_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace powermon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
// Connections taken from the backlog in one pass of the loop, so reading keeps its turn.
constexpr int kAcceptsPerPass = 256;
// After the process ran out of file handles, accepting waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::milliseconds kTickEvery{1000};
// A connection still reading its request after this long gives its place to a new one when the
// connections are at their bound.
constexpr std::chrono::milliseconds kMakesRoomAfter{500};
// A stop looks at the answers being sent this often.
constexpr int kSendSliceMs = 100;
// A connection gets one read of at most this size in a pass. What remains is reported by the next
// poll, so a client with much to send can't hold up the others.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxMethodBytes = 16;

// The text is the key of per_client_. A peer of another address family gives an empty text, so
// such peers would share one count.
std::string client_of(const sockaddr_storage& a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    }
    return text;
}

int port_of(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

bool same_name(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The cast matters: isalnum takes an int in the range of unsigned char, and a byte above 127 is
// negative where char is signed.
bool token_char(char c)
{
    return (std::isalnum(static_cast<unsigned char>(c)) != 0) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Strips spaces and tabs at both ends only: for " 42 " b is 1 and e is 2, so substr(1, 2) gives
// "42". A text of nothing but white space gives an empty one.
std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

const char* reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // A status without a case still gets a phrase: 302 goes out as "OK" and 418 as "Error".
    default: return status < 400 ? "OK" : "Error";
    }
}

// A short answer the front gives on its own, written once without waiting: a client that does
// not take it loses it.
std::string refusal_bytes(int status, const char* why)
{
    // The reason is put into the JSON without escaping, so it must hold no quote, backslash or
    // control character. The callers pass fixed literals.
    const std::string body = std::string("{\"error\":\"") + why + "\"}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n" + (status == 503 ? "Retry-After: 1\r\n" : "") + "\r\n" +
        body;
}

}  // namespace

// A connection whose request is not yet whole. Only the loop thread touches it, so its fields need
// no lock.
struct BoundedHttpServer::Connection {
    // Destroying the struct does not close this. Whoever drops the connection closes it first, or
    // has passed it on to a Job.
    int fd = -1;
    std::string client;
    int client_port = -1;
    Clock::time_point accepted;
    // Set once at accepting and not moved by arriving bytes, so a client sending one byte at a
    // time still runs out of time.
    Clock::time_point deadline;
    std::string bytes;
    std::size_t head_end = 0;  // past the blank line, once the head is whole
    // Stays 0 without a Content-Length, which makes the request whole as soon as its head is.
    std::size_t body_length = 0;
    int refuse = 0;  // a status to refuse with, set by ParseHead
    const char* why = "";
    httplib::Request request;
};

BoundedHttpServer::BoundedHttpServer(HttpLimits limits) : limits_(limits) {}

BoundedHttpServer::~BoundedHttpServer()
{
    // The threads use both handles, so they must have ended before these are closed.
    Stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void BoundedHttpServer::Get(const std::string& path, Handler h)
{
    routes_.push_back({"GET", [path](const std::string& p) { return p == path; }, std::move(h)});
}

// The workers call the test and the handler without a lock, possibly several at once, so both must
// bear concurrent calls.
void BoundedHttpServer::Get(PathTest matches, Handler h)
{
    routes_.push_back({"GET", std::move(matches), std::move(h)});
}

void BoundedHttpServer::Post(const std::string& path, Handler h)
{
    routes_.push_back({"POST", [path](const std::string& p) { return p == path; }, std::move(h)});
}

int BoundedHttpServer::Listen(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        throw std::runtime_error(std::string("not an address of this machine: ") + ::gai_strerror(rc));
    }
    std::string error = "no address";
    // The first address that can be bound is used and the rest are left. When none can, the error
    // thrown is that of the last one tried.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so that Accept gets an error instead of hanging once the backlog is empty.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0) {
            listen_fd_ = fd;
            break;
        }
        // Taken before the close, which may overwrite errno.
        error = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listen_fd_ < 0) throw std::runtime_error(error);
    // The port is asked back from the socket, since with port 0 the system chose it at bind.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    return port_of(bound);
}

void BoundedHttpServer::Start()
{
    // Without a listening socket, or when already running, this does nothing and reports nothing.
    if (listen_fd_ < 0 || running_) return;
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    running_ = true;
    // At least one thread is needed: with none, whole requests would stay in jobs_ unanswered.
    for (std::size_t i = 0; i < limits_.threads; ++i) workers_.emplace_back([this] { Work(); });
    loop_ = std::thread([this] { Loop(); });
}

// Joins the loop and the workers, so neither a handler nor the tick may call it. When the server
// is not running it returns at once, without a last tick.
void BoundedHttpServer::Stop()
{
    if (!running_) return;
    stopping_ = true;
    // An eventfd takes an eight-byte number. The loop never reads it back, so the handle stays
    // readable and poll can't sleep through the stop.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    work_ready_.notify_all();
    // The loop goes first because it is what adds jobs. Once the workers have ended too, nothing
    // else touches jobs_, and it can be emptied without the lock.
    if (loop_.joinable()) loop_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    // Requests that no worker had taken are closed without an answer.
    for (auto& j : jobs_) ::close(j.fd);
    jobs_.clear();
    running_ = false;
    // Runs on the caller's thread, after the loop has ended, so two ticks never overlap.
    if (tick_) tick_();
}

HttpRefusals BoundedHttpServer::TakeRefusals()
{
    // Reading and resetting under one lock means a refusal counted meanwhile is neither lost nor
    // reported twice.
    const std::lock_guard<std::mutex> lock(mutex_);
    const HttpRefusals r = refusals_;
    refusals_ = {};
    return r;
}

void BoundedHttpServer::Loop()
{
    std::vector<std::unique_ptr<Connection>> open;
    std::vector<pollfd> fds;
    auto next_tick = Clock::now() + kTickEvery;
    auto accept_again = Clock::now();
    while (!stopping_) {
        const bool accepting = Clock::now() >= accept_again;
        // While accepting is paused, the wait also ends at accept_again, or the backlog could sit
        // until the next tick.
        if (!Poll(open, fds, accepting, accepting ? next_tick : std::min(next_tick, accept_again)) || stopping_) break;
        // Reading first, so the connections accepted below are not looked at before poll saw them.
        for (std::size_t i = 0; i < open.size(); ++i) {
            // The first two entries of fds are the wake handle and the listener, so connection i
            // is at i + 2. A finished one is only set to null here, because erasing it would shift
            // the later ones away from their entries.
            if (fds[i + 2].revents != 0 && !Read(*open[i])) open[i].reset();
        }
        const auto later = Clock::now();
        // Comes after the reads, so a request whose last byte arrived in this pass is handed on
        // and not refused as late. It also removes the null entries they left.
        DropLate(open, later);
        // Out of file handles: the backlog waits rather than the loop spinning on it.
        if (accepting && (fds[1].revents & POLLIN) != 0 && !Accept(open)) accept_again = later + kAcceptPause;
        if (later >= next_tick) {
            // Counted from now, so ticks missed during a long pass are not made up for. The tick
            // runs on this thread, and a slow one delays all reading.
            next_tick = later + kTickEvery;
            if (tick_) tick_();
        }
    }
    // No entry is null here, since DropLate and Admit both compact the list. These connections are
    // closed without an answer.
    for (auto& c : open) {
        ::close(c->fd);
        Release(c->client);
    }
}

bool BoundedHttpServer::Poll(const std::vector<std::unique_ptr<Connection>>& open, std::vector<pollfd>& fds,
                             bool accepting, Clock::time_point wake_at) const
{
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // poll ignores a negative handle and leaves its revents at 0. The entry stays in place so that
    // the connections keep their offset of two.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : open) {
        wake_at = std::min(wake_at, c->deadline);
        fds.push_back({c->fd, POLLIN, 0});
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now()).count();
    // The cast drops the fraction of a millisecond, and the added one makes up for it: 250.7 ms
    // left becomes 250, then 251. Otherwise the loop could wake just too early and spin. A time
    // already past waits 1 ms.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
    if (ready < 0) {
        // A failed poll reports nothing, so no connection may look ready. An interrupted one lets
        // the loop go on, and any other error ends it.
        for (auto& f : fds) f.revents = 0;
        return errno == EINTR;
    }
    return true;
}

void BoundedHttpServer::DropLate(std::vector<std::unique_ptr<Connection>>& open, Clock::time_point now)
{
    for (auto& c : open) {
        if (!c || now < c->deadline) continue;
        Refuse(c->fd, 408, "the request took too long");
        Release(c->client);
        // Taken only after Release, which locks the same mutex; it is not recursive, so the
        // reverse order would deadlock.
        const std::lock_guard<std::mutex> lock(mutex_);
        ++refusals_.too_slow;
        c.reset();
    }
    open.erase(std::remove(open.begin(), open.end(), nullptr), open.end());
}

bool BoundedHttpServer::Accept(std::vector<std::unique_ptr<Connection>>& open)
{
    for (int n = 0; n < kAcceptsPerPass; ++n) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // An empty backlog is the usual end and counts as success. Only running out of handles
        // returns false, which makes Loop pause accepting.
        if (fd < 0) return errno != EMFILE && errno != ENFILE;
        std::string client = client_of(peer);
        // A refused newcomer was never counted, so there is no Release for it. Admit may erase
        // entries of the list, which is why Loop accepts only after its reads are done.
        if (!Admit(open, client)) {
            Refuse(fd, 503, "too many connections at once");
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->client = std::move(client);
        c->client_port = port_of(peer);
        c->accepted = Clock::now();
        c->deadline = c->accepted + limits_.request_time;
        open.push_back(std::move(c));
    }
    return true;
}

bool BoundedHttpServer::Admit(std::vector<std::unique_ptr<Connection>>& open, const std::string& client)
{
    bool mine_over = false;
    {
        // The lock ends with this block, because Release below takes it again.
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = per_client_.find(client);
        mine_over = it != per_client_.end() && it->second >= limits_.max_per_client;
        if (!mine_over && open_ < limits_.max_connections) {
            ++open_;
            ++per_client_[client];
            return true;
        }
        // Counted once whichever side loses, the new connection or the one that makes room for it.
        ++refusals_.too_many;
    }
    // Over a bound: the connection that has been reading its request the longest (of this
    // client, when it is this client's bound) makes room, if it has been at it for a while. A
    // request a person's browser sends is whole in milliseconds; one still coming after that is
    // the likelier to be an attack than the new one.
    std::unique_ptr<Connection>* oldest = nullptr;
    const auto cutoff = Clock::now() - kMakesRoomAfter;
    for (auto& c : open) {
        // At a client's own bound only its connections are candidates: with 16 allowed and 16
        // open, one of those 16 must go, which also lowers the total. Connections being answered
        // are counted but no longer in this list, so they are never dropped here.
        if (!c || c->accepted > cutoff || (mine_over && c->client != client)) continue;
        if (oldest == nullptr || c->accepted < (*oldest)->accepted) oldest = &c;
    }
    if (oldest == nullptr) return false;
    Refuse((*oldest)->fd, 503, "too many connections at once");
    Release((*oldest)->client);
    oldest->reset();
    open.erase(std::remove(open.begin(), open.end(), nullptr), open.end());
    // Between the two locks the counts can only have fallen, as workers release but only this
    // thread admits. The freed place is therefore still there.
    const std::lock_guard<std::mutex> lock(mutex_);
    ++open_;
    ++per_client_[client];
    return true;
}

bool BoundedHttpServer::Read(Connection& c)
{
    // Neither subtraction can go below zero: an unfinished head is kept only up to max_head_bytes,
    // and an unfinished body is short of its length. The max of 1 below avoids a read of zero
    // bytes, whose result of 0 would look like a closed peer.
    const std::size_t room =
        c.head_end == 0 ? limits_.max_head_bytes + 4 - c.bytes.size() : c.head_end + c.body_length - c.bytes.size();
    char chunk[kReadChunk];
    const ssize_t n = ::recv(c.fd, chunk, std::min(sizeof chunk, std::max<std::size_t>(room, 1)), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
        ::close(c.fd);
        Release(c.client);
        return false;
    }
    c.bytes.append(chunk, static_cast<std::size_t>(n));
    if (c.head_end == 0) {
        const auto blank = c.bytes.find("\r\n\r\n");
        // The blank line counts towards the bound: at 8192, a head ending on byte 8192 passes and
        // one ending on byte 8193 gets 431. Without a blank line, 8192 bytes still wait for more
        // and 8193 are refused.
        if (blank == std::string::npos || blank + 4 > limits_.max_head_bytes) {
            if (c.bytes.size() <= limits_.max_head_bytes) return true;
            c.refuse = 431;
            c.why = "the request head is too large";
        } else {
            c.head_end = blank + 4;
            // Passes the head with the line end of its last line but without the blank one, so
            // each line ParseHead cuts ends in CRLF. For "GET / HTTP/1.1", "Host: a" and the blank
            // line, blank is 23, the text passed is 25 bytes and head_end is 27.
            ParseHead(c, c.bytes.substr(0, blank + 2));
        }
        if (c.refuse != 0) {
            Refuse(c.fd, c.refuse, c.why);
            Release(c.client);
            const std::lock_guard<std::mutex> lock(mutex_);
            if (c.refuse == 431 || c.refuse == 413) {
                ++refusals_.too_large;
            } else {
                ++refusals_.malformed;
            }
            return false;
        }
    }
    // Bytes past the declared body are ignored, since the connection closes after one answer.
    if (c.bytes.size() < c.head_end + c.body_length) return true;
    // Whole: handed to a thread that answers it, still counted as open until it is closed.
    c.request.body = c.bytes.substr(c.head_end, c.body_length);
    c.request.remote_addr = c.client;
    c.request.remote_port = c.client_port;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The handle now belongs to the job, so returning false drops the Connection without
        // closing or releasing it.
        jobs_.push_back({c.fd, c.client, std::move(c.request)});
    }
    work_ready_.notify_one();
    return false;
}

bool BoundedHttpServer::ParseHead(Connection& c, const std::string& head)
{
    const auto bad = [&c](int status, const char* why) {
        c.refuse = status;
        c.why = why;
        return false;
    };
    httplib::Request& r = c.request;
    std::size_t at = head.find("\r\n");
    const std::string line = head.substr(0, at);
    at += 2;
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // The version is all that follows the second space, so "GET /a b HTTP/1.1" gives "b HTTP/1.1"
    // and fails the version check below.
    if (sp2 == std::string::npos || sp1 == 0 || sp1 > kMaxMethodBytes) return bad(400, "malformed request line");
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    if (!std::all_of(r.method.begin(), r.method.end(), token_char)) return bad(400, "malformed request line");
    if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return bad(400, "not HTTP/1.0 or HTTP/1.1");
    if (r.target.empty() || r.target.front() != '/') return bad(400, "the target must be a path");
    const auto q = r.target.find('?');
    // Routes are matched on the decoded path, while target keeps the raw text. The false leaves a
    // plus sign in the path as it is.
    r.path = httplib::detail::decode_url(r.target.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(r.target.substr(q + 1), r.params);
    std::size_t count = 0;
    bool has_length = false;
    while (at < head.size()) {
        const auto end = head.find("\r\n", at);
        // Checked before parsing, so with a bound of 64 the 65th header is refused whatever it
        // holds.
        if (++count > limits_.max_headers) return bad(431, "too many request headers");
        if (!ParseHeader(c, head.substr(at, end - at), has_length)) return false;
        at = end + 2;
    }
    return true;
}

bool BoundedHttpServer::ParseHeader(Connection& c, const std::string& h, bool& has_length) const
{
    const auto bad = [&c](int status, const char* why) {
        c.refuse = status;
        c.why = why;
        return false;
    };
    const auto colon = h.find(':');
    // A line that starts with white space would continue the one before: no longer allowed.
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), token_char)) {
        return bad(400, "malformed header");
    }
    const std::string name = h.substr(0, colon);
    const std::string value = trimmed(h.substr(colon + 1));
    if (value.find('\0') != std::string::npos) return bad(400, "malformed header");
    // The end of the body is found by Content-Length alone, so a body framed any other way is
    // refused.
    if (same_name(name, "Transfer-Encoding")) return bad(501, "only bodies with a Content-Length are read");
    if (same_name(name, "Content-Length")) {
        const bool digits =
            !value.empty() && value.size() <= 10 && value.find_first_not_of("0123456789") == std::string::npos;
        // A second Content-Length is refused even when it repeats the first, so the body has one
        // length. Ten digits at most, 9999999999, fit the type, so stoull can't throw.
        if (!digits || has_length) return bad(400, "malformed Content-Length");
        has_length = true;
        const unsigned long long length = std::stoull(value);
        if (length > limits_.max_body_bytes) return bad(413, "the body is too large");
        c.body_length = static_cast<std::size_t>(length);
    }
    c.request.headers.emplace(name, value);
    return true;
}

// Closes the handle, so the caller must not use it again. The send does not wait, since this runs
// on the loop thread and a slow client would hold up all others.
void BoundedHttpServer::Refuse(int fd, int status, const char* why)
{
    const std::string bytes = refusal_bytes(status, why);
    [[maybe_unused]] const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void BoundedHttpServer::Release(const std::string& client)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open_ > 0) --open_;
    const auto it = per_client_.find(client);
    // Erased at zero, so the map holds no entries for clients that have gone.
    if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
}

void BoundedHttpServer::Work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Checked before the queue: at a stop, waiting jobs are left for Stop to close.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Answer(job);
        ::close(job.fd);
        // After the close, so a place is free only once its handle is. The lock is not held while
        // answering, which lets workers answer side by side.
        Release(job.client);
    }
}

void BoundedHttpServer::Answer(Job& job)
{
    const httplib::Request& req = job.request;
    httplib::Response res;
    // Marks a status nobody has set. A handler that only fills in content ends with 200, one that
    // sets 403 keeps it, and a path without a route gets 404.
    res.status = -1;
    const bool head = req.method == "HEAD";
    try {
        bool done = pre_routing_ && pre_routing_(req, res) == Routed::Handled;
        if (!done) {
            // HEAD runs the GET route, and its body is measured for Content-Length but not sent. A
            // known path asked with another method matches no route and gets 404.
            const std::string method = head ? "GET" : req.method;
            for (const auto& r : routes_) {
                if (r.method == method && r.matches(req.path)) {
                    r.handler(req, res);
                    done = true;
                    break;
                }
            }
        }
        if (res.status == -1) res.status = done ? 200 : 404;
        if (res.status >= 400 && error_handler_) error_handler_(req, res);
    } catch (...) {
        // Starts afresh, so nothing a handler set before throwing goes out. The error handler is
        // not called for this answer.
        res = httplib::Response();
        res.status = 500;
        res.set_content("{\"error\":\"the server could not answer\"}", "application/json; charset=utf-8");
    }
    std::string bytes = Render(req, res);
    if (!head) bytes += res.body;
    // The time starts after the handler is done, so a slow handler does not use up the time for
    // sending.
    Send(job.fd, bytes, Clock::now() + limits_.response_time);
}

std::string BoundedHttpServer::Render(const httplib::Request&, httplib::Response& res) const
{
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
    for (const auto& [k, v] : default_headers_) {
        // A header set by the handler replaces the default of the same name.
        if (res.headers.find(k) == res.headers.end()) out += k + ": " + v + "\r\n";
    }
    for (const auto& [k, v] : res.headers) {
        // Left out because the line below writes both from the real body size and the fixed
        // closing.
        if (same_name(k, "Content-Length") || same_name(k, "Connection")) {
            continue;
        }
        out += k + ": " + v + "\r\n";
    }
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out;
}

bool BoundedHttpServer::Send(int fd, const std::string& bytes, Clock::time_point deadline) const
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (stopping_ || Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        // Nothing ready within the slice, or an interrupted wait: back to the checks above, so a
        // stop or the deadline is noticed even when the client reads nothing.
        if (::poll(&p, 1, kSendSliceMs) <= 0) continue;
        // May take only part of the bytes, and done marks where the next call goes on.
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
        // would end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    ::shutdown(fd, SHUT_WR);
    return true;
}

}  // namespace powermon
