// A real broker for the tests: Debian's mosquitto on a loopback port picked here, with its
// configuration and persistence in the test's scratch directory; and an independent subscriber
// (libmosquitto, its own session) that records every message it gets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace mqtttest {

using apptest::Child;
using apptest::Scratch;

// A message's JSON; a payload that is not JSON fails the test.
inline Json::Value parse_json(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &err)) << text << ": " << err;
    return v;
}

// A port nobody listens on now, on 127.0.0.1.
inline int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool port_open(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

inline bool wait_for(const std::function<bool()>& done, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// mosquitto with `extra` lines in its configuration (TLS, passwords). Start() again after
// Kill() brings it back on the same port with what it had saved.
class Broker {
public:
    Broker(const Scratch& s, std::string extra = "", int port = 0)
        : scratch_(s), port_(port == 0 ? free_port() : port), extra_(std::move(extra))
    {
        Start();
    }
    ~Broker() { Kill(); }

    void Start()
    {
        const std::string conf = scratch_ / ("mosquitto-" + std::to_string(port_) + ".conf");
        // Every change is saved at once, so a broker killed and started again still knows the
        // subscriber's session and what it had not delivered yet.
        apptest::write_file(conf, "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_ +
                                      (extra_.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") +
                                      // Run as root it would switch to the user mosquitto, who cannot read
                                      // the scratch directory.
                                      (::getuid() == 0 ? "user root\n" : "") +
                                      "persistence true\npersistence_location " + scratch_ / "" +
                                      "\nautosave_on_changes true\nautosave_interval 1\n");
        child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf},
                                         scratch_ / "mosquitto.out", scratch_ / "mosquitto.err");
        if (!wait_for([this] { return port_open(port_); }, 10)) {
            throw std::runtime_error("mosquitto did not start: " + apptest::read_file(scratch_ / "mosquitto.err"));
        }
    }
    void Kill()
    {
        if (!child_) return;
        child_->Signal(SIGKILL);
        child_->Wait(10);
        child_.reset();
    }
    int Port() const { return port_; }

private:
    const Scratch& scratch_;
    int port_;
    std::string extra_;
    std::unique_ptr<Child> child_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// Subscribes to `filter` at QoS 1 with a session the broker keeps (clean_session false), so
// what is published while it is away (the broker restarting) waits for it. Reconnects by itself.
class Subscriber {
public:
    Subscriber(int port, const std::string& filter, const std::string& id = "test-subscriber", bool persistent = true)
        : filter_(filter)
    {
        mosquitto_lib_init();
        m_ = mosquitto_new(id.c_str(), !persistent, this);
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            const std::lock_guard<std::mutex> lock(s->mutex_);
            s->subscribed_ = true;
        });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            const std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
                                    msg->retain});
        });
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
        mosquitto_connect_async(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
        if (!wait_for([this] { return Subscribed(); }, 10)) throw std::runtime_error("the test subscriber did not subscribe");
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool Subscribed()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return subscribed_;
    }
    std::vector<Message> Messages()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Message> On(const std::string& topic)
    {
        std::vector<Message> out;
        for (auto& m : Messages()) {
            if (m.topic == topic) out.push_back(m);
        }
        return out;
    }
    void Publish(const std::string& topic, const std::string& payload, bool retain = false)
    {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }

private:
    std::string filter_;
    mosquitto* m_ = nullptr;
    std::mutex mutex_;
    bool subscribed_ = false;
    std::vector<Message> messages_;
};

}  // namespace mqtttest
