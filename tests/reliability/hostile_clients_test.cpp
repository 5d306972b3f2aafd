// Hostile clients of the status page, one row a case, over real loopback sockets against a
// running powermon (its built-in unit): a flood of header lines, slow clients, more idle
// connections than the process has file handles, a flood of refused control requests and a
// foreign Host. In every case a fresh request is answered, the memory stays bounded, the log
// stays short and SIGTERM ends the process within 5 s while the clients go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reltest;

constexpr const char* kToken = "a-token-of-twenty-chars";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int connect_to(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Sends `request` on a new connection and returns the answer's status, or -1 when none came
// within `timeout_s`.
int status_of(int port, const std::string& request, double timeout_s = 6)
{
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    send_all(fd, request);
    std::string answer;
    const auto t0 = std::chrono::steady_clock::now();
    while (answer.find("\r\n") == std::string::npos && seconds_since(t0) < timeout_s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
    return std::stoi(answer.substr(9, 3));
}

std::string get(const std::string& path, const std::string& host = "127.0.0.1")
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string post_control(const std::string& body, const std::string& token = kToken)
{
    return "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::size_t count_lines(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// powermon polling its built-in unit with the page on a free loopback port; `prefix` runs it
// (prlimit for a lower limit of file handles).
struct Page {
    Page(const Scratch& s, const std::vector<std::string>& prefix = {}) : scratch(s)
    {
        write_file(s / "token", std::string(kToken) + "\n");
        // A token file must be its owner's alone.
        std::filesystem::permissions(s / "token",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::vector<std::string> args = prefix;
        args.push_back(POWERMON_BIN);
        for (const char* a : {"--simulate", "--http", "127.0.0.1:0", "--seconds", "120"}) args.emplace_back(a);
        for (const std::string& a : {std::string("--http-token-file"), s / "token", std::string("--db"), s / "h.db",
                                     std::string("--events"), s / "e.jsonl", std::string("--log"), s / "pm.log"}) {
            args.push_back(a);
        }
        child = std::make_unique<Child>(args, s / "pm.out", s / "pm.err");
        wait_for(
            [&] {
                for (const auto& e : read_events(s / "e.jsonl", true).only("http")) {
                    const std::string url = e["url"].asString();
                    port = std::stoi(url.substr(url.rfind(':') + 1));
                }
                return port > 0;
            },
            20);
    }
    std::string Log() const { return read_file(scratch / "pm.log"); }
    // SIGTERM; the seconds until the process had stopped, or -1 when it did not within 10 s.
    double Stop()
    {
        const auto t0 = std::chrono::steady_clock::now();
        child->Signal(SIGTERM);
        const Exit e = child->Wait(10);
        return e.finished ? seconds_since(t0) : -1;
    }
    const Scratch& scratch;
    std::unique_ptr<Child> child;
    int port = 0;
};

// Clients that run until told to stop, on threads of their own, each bounded in time.
class Clients {
public:
    Clients(std::size_t n, std::function<void(const std::atomic<bool>&)> client)
    {
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, client] { client(stop_); });
    }
    ~Clients()
    {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

constexpr double kClientSeconds = 40;

// Sends header lines of 8 KB without end, again on a new connection when one is closed.
std::function<void(const std::atomic<bool>&)> header_flood(int port)
{
    return [port](const std::atomic<bool>& stop) {
        const std::string line = "X-Flood: " + std::string(8 * 1024, 'a') + "\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop && seconds_since(t0) < kClientSeconds) {
            const int fd = connect_to(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            send_all(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            while (!stop && seconds_since(t0) < kClientSeconds) {
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break;
            }
            ::close(fd);
        }
    };
}

// Sends a header line every 3 s: each byte well within any time between bytes.
std::function<void(const std::atomic<bool>&)> slow_client(int port)
{
    return [port](const std::atomic<bool>& stop) {
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop && seconds_since(t0) < kClientSeconds) {
            const int fd = connect_to(port);
            if (fd < 0) continue;
            send_all(fd, "GET /api/status HTTP/1.1\r\n");
            bool open = true;
            while (open && !stop && seconds_since(t0) < kClientSeconds) {
                for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                open = ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) > 0;
            }
            ::close(fd);
        }
    };
}

// Wrong tokens as fast as the page answers them.
std::function<void(const std::atomic<bool>&)> control_flood(int port)
{
    return [port](const std::atomic<bool>& stop) {
        const std::string body = R"({"code":106,"byte":5})";
        const std::string req = "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop && seconds_since(t0) < kClientSeconds) status_of(port, req, 2);
    };
}

struct Raised {
    rlimit old{};
    Raised()
    {
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit more = old;
        more.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &more);
    }
    ~Raised() { setrlimit(RLIMIT_NOFILE, &old); }
};

TEST(HostileClients, PageAnswersStaysSmallAndStopsInTime)
{
    struct Case {
        const char* name;
        std::size_t clients;
        std::function<std::function<void(const std::atomic<bool>&)>(int)> make;
        std::size_t idle;  // idle connections opened besides
        bool low_limit;  // powermon under a limit of 1,024 file handles
    };
    const Case cases[] = {
        {"header flood", 8, header_flood, 0, false},
        {"8 slow clients", 8, slow_client, 0, false},
        {"1,100 idle connections", 0, nullptr, 1100, true},
        {"control-request flood", 20, control_flood, 0, false},
    };
    const Raised raised;  // room for the idle connections on this side
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        std::vector<std::string> prefix;
        if (c.low_limit) prefix = {"/usr/bin/prlimit", "--nofile=1024:1024"};
        Page page(s, prefix);
        ASSERT_GT(page.port, 0) << read_file(s / "pm.err");
        const long rss_before = rss_kb(page.child->Pid());
        std::vector<int> idle;
        for (std::size_t i = 0; i < c.idle; ++i) {
            const int fd = connect_to(page.port);
            if (fd >= 0) idle.push_back(fd);
        }
        EXPECT_EQ(idle.size(), c.idle);
        {
            const Clients clients(c.clients, c.make ? c.make(page.port) : nullptr);
            long rss_max = 0;
            for (int round = 0; round < 4; ++round) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(status_of(page.port, get("/api/status"), 6), 200) << "round " << round;
                EXPECT_LT(seconds_since(t0), 6);
                rss_max = std::max(rss_max, rss_kb(page.child->Pid()));
            }
            // A sanitizer build keeps freed memory aside (AddressSanitizer's quarantine), so there
            // the resident memory tells nothing of what the server holds.
            if (!kSanitized) {
                EXPECT_LT(rss_max - rss_before, 64 * 1024) << "resident memory grew from " << rss_before << " kB";
            }
            if (c.low_limit) {
                // Handles are left for the log: it is reopened under its name.
                std::filesystem::rename(s / "pm.log", s / "pm.log.1");
                page.child->Signal(SIGHUP);
                EXPECT_TRUE(wait_for([&] { return page.Log().find("reopened (SIGHUP)") != std::string::npos; }, 5))
                    << read_file(s / "pm.log.1");
            }
            const double stop = page.Stop();
            EXPECT_GE(stop, 0) << "still running 10 s after SIGTERM";
            EXPECT_LT(stop, 5);
        }
        for (const int fd : idle) ::close(fd);
        // Refusals are counted and said at most once a minute: a line or two, not one each.
        const std::string log = page.Log() + read_file(s / "pm.log.1");
        EXPECT_LE(count_lines(log, "status page: refused"), 2U) << log.substr(0, 2000);
        EXPECT_LT(count_lines(log, "\n"), 100U) << log.substr(0, 2000);
    }
}

TEST(HostileClients, OnlyTheServersOwnNamesAndWellFormedRequestsAreAnswered)
{
    const Scratch s;
    Page page(s);
    ASSERT_GT(page.port, 0) << read_file(s / "pm.err");
    const std::string port = std::to_string(page.port);
    struct Case {
        const char* host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", 200},       {"127.0.0.1:8080", 200},
        {"localhost:9000", 200},  {"LOCALHOST", 200},
        {"[::1]:8080", 200},      {"evil.example", 421},
        {"evil.example:80", 421}, {"127.0.0.1.evil.example", 421},
        {"localhost.evil", 421},  {"", 421},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(page.port, get("/api/status", c.host)), c.status) << c.host;
    }
    // No Host at all (HTTP/1.0 without one): refused likewise.
    EXPECT_EQ(status_of(page.port, "GET /api/status HTTP/1.0\r\n\r\n"), 421);
    // A head over 8 KB, too many headers, a body over its bound, chunked bodies.
    EXPECT_EQ(status_of(page.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"),
              431);
    std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 70; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(status_of(page.port, many + "\r\n"), 431);
    EXPECT_EQ(status_of(page.port, "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n"),
              413);
    EXPECT_EQ(
        status_of(page.port, "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"),
        501);
    EXPECT_EQ(status_of(page.port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 200);
    // The control body is read as the broker's requests are: one object and nothing else.
    const struct {
        std::string body;
        int status;
    } bodies[] = {
        {R"({"code": 100})", 202},
        {R"({"code": 100, "code": 102})", 400},
        {R"({"code": 100} {"code": 102})", 400},
        {R"({"code": 100} trailing)", 400},
        {std::string(R"({"code": 100})") + '\0' + "junk", 400},
        {R"({"code": 100, /* x */ "byte": 1})", 400},
        {R"([100])", 400},
    };
    for (const auto& b : bodies) EXPECT_EQ(status_of(page.port, post_control(b.body)), b.status) << b.body;
    EXPECT_EQ(status_of(page.port, post_control(R"({"code": 100})", "wrong-token-wrong-token")), 401);
    EXPECT_GE(page.Stop(), 0);
    const std::string log = page.Log();
    EXPECT_LE(count_lines(log, "status page: refused"), 2U) << log;
}

}  // namespace
