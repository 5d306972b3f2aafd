// powermon's status page server while it polls powermon-sim: clients that hold connections open
// without finishing a request, or never read the answer, do not hold up polling; many readers at
// once get whole, valid answers while the rounds go on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using apptest::Exit;
using apptest::read_file;
using apptest::Scratch;
using apptest::Sim;

using Powermon = apptest::PowermonRun<60>;

// The page's port, from the "http" event powermon writes once it serves.
int page_port(const std::string& events)
{
    for (int i = 0; i < 200; ++i) {
        std::istringstream lines(read_file(events));
        std::string line;
        while (std::getline(lines, line)) {
            const auto at = line.find("\"url\":\"http://127.0.0.1:");
            if (at != std::string::npos) return std::stoi(line.substr(at + 24));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// A loopback connection that has sent `bytes` and then does nothing.
int idle_client(int port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return -1;
    return fd;
}

bool valid_json(const std::string& text, Json::Value* out = nullptr)
{
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    const bool ok = r->parse(text.data(), text.data() + text.size(), &v, &err);
    if (out != nullptr) *out = v;
    return ok;
}

// powermon for `rounds` rounds against powermon-sim, serving the page on `http`.
std::unique_ptr<Powermon> page_run(const Scratch& s, const Sim& sim, const char* rounds, const char* http)
{
    return std::make_unique<Powermon>(s, "pm",
                                      std::vector<std::string>{"--port", sim.Port(), "--rounds", rounds, "--db", s / "h.db",
                                                               "--events", s / "e.jsonl", "--log", s / "pm.log",
                                                               "--http", http});
}

TEST(PowermonPage, SlowAndHostileClientsDoNotHoldUpPolling)
{
    Scratch s;
    Sim sim(s, "sim", {});
    const auto p = page_run(s, sim, "7", "127.0.0.1:0");
    const int port = page_port(s / "e.jsonl");
    ASSERT_GT(port, 0) << read_file(p->err);

    // More half-sent requests and unread answers than the server has threads.
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(idle_client(port, "GET /api/status HTTP/1.1\r\nHost: x\r\n"));
    for (int i = 0; i < 4; ++i) idle.push_back(idle_client(port, ""));
    for (int i = 0; i < 4; ++i) idle.push_back(idle_client(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (const int fd : idle) EXPECT_GE(fd, 0);

    // Readers hammering the API meanwhile; every answer they get is whole.
    std::atomic<bool> done{false};
    std::atomic<int> answers{0}, broken{0};
    std::vector<std::thread> readers;
    for (const char* path : {"/api/status", "/api/history?device=1002&name=v", "/metrics", "/api/alarm-log"}) {
        readers.emplace_back([&, path] {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(2, 0);
            c.set_read_timeout(10, 0);
            while (!done.load()) {
                const auto res = c.Get(path);
                if (res && res->status == 200) {
                    ++answers;
                    const bool json = std::string(path).rfind("/api/", 0) == 0;
                    if (json ? !valid_json(res->body) : res->body.rfind("# HELP", 0) != 0) ++broken;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    // The idle clients hold the server's threads for a while; then they go, and the readers get
    // their answers. Seven rounds take about fourteen seconds whoever is connected.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    for (const int fd : idle) ::close(fd);
    const Exit e = p->Wait(40);
    done.store(true);
    for (auto& t : readers) t.join();
    ASSERT_TRUE(e.finished) << "powermon hung";
    EXPECT_EQ(e.code, 0) << read_file(p->err);
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    const std::string events = read_file(s / "e.jsonl");
    std::size_t rounds = 0;
    for (std::size_t at = 0; (at = events.find("\"round\":true", at)) != std::string::npos; ++at) ++rounds;
    EXPECT_GE(rounds, 7U);
}

TEST(PowermonPage, ServedOnLoopbackOnlyAndGoneAfterTheStop)
{
    Scratch s;
    Sim sim(s, "sim", {});
    const auto p = page_run(s, sim, "2", "0");
    const int port = page_port(s / "e.jsonl");
    ASSERT_GT(port, 0) << read_file(p->err);
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    Json::Value status;
    for (int i = 0; i < 100; ++i) {
        const auto res = c.Get("/api/status");
        ASSERT_TRUE(res);
        ASSERT_TRUE(valid_json(res->body, &status)) << res->body;
        if (status["rounds"].asInt() >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(status["rounds"].asInt(), 1);
    const auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    const Exit e = p->Wait();
    ASSERT_TRUE(e.finished);
    EXPECT_EQ(e.code, 0) << read_file(p->err);
    EXPECT_EQ(idle_client(port, ""), -1) << "the page is still served after the stop";
}

}  // namespace
