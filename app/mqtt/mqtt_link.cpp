#include "app/mqtt/mqtt_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>

#include <mosquitto.h>

#include "app/common/errors.h"
#include "app/common/text_escape.h"
#include "app/store/history_store.h"
#include "host/clock.h"

namespace powermon {

namespace {

// Outbox rows handed to the library and not yet acknowledged, at most: a long outage's backlog
// goes out in slices, so the library's queue stays small and its message ids never wrap onto
// one still in flight.
constexpr std::size_t kOutboxWindow = 100;
// Request ids remembered, so a request the broker delivers twice is run once.
constexpr std::size_t kRememberedIds = 64;
constexpr int kLoopTimeoutMs = 100;
// After the broker acknowledged a new subscription of the command topic, how long what it keeps
// there is waited for before the requests held for that check run.
constexpr double kRetainedCheckSeconds = 0.3;
// On a clean stop, how long "offline" and the transitions in flight may take to be acknowledged.
constexpr double kStopGraceSeconds = 2.0;
constexpr int kQosAtLeastOnce = 1;
constexpr double kBackoffSpread = 0.25;

double steady_seconds() { return std::chrono::duration<double>(host::clock::SteadyNow().time_since_epoch()).count(); }

void init_library()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttLink::MqttLink(const MqttSettings& settings, const std::string& password, std::shared_ptr<spdlog::logger> log)
    : settings_(settings),
      topics_(settings.topic_prefix, settings.site),
      log_(std::move(log)),
      random_(static_cast<std::uint_fast32_t>(std::hash<std::string>{}(settings.client_id) ^
                                               static_cast<std::size_t>(steady_seconds() * 1e6)))
{
    init_library();
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) throw ConfigError("mqtt: cannot create a client: " + std::string(std::strerror(errno)));
    // Publishing from other threads only queues; this link's thread does all the writing and
    // runs every callback.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_callback_set(mosq_, connect_cb);
    mosquitto_publish_callback_set(mosq_, publish_cb);
    mosquitto_message_callback_set(mosq_, message_cb);
    mosquitto_subscribe_callback_set(mosq_, subscribe_cb);
    mosquitto_log_callback_set(mosq_, log_cb);
    const auto check = [this](int rc, const char* what) {
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
            throw ConfigError(std::string("mqtt: ") + what + ": " + mosquitto_strerror(rc));
        }
    };
    if (settings_.tls) {
        if (!settings_.ca_file.empty()) {
            check(mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr,
                                    settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                                    settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(), nullptr),
                  "the TLS files cannot be used");
        } else {
            check(mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "the system's CA certificates");
        }
        // The broker's certificate is checked, and that it was issued to the host we connect to.
        check(mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr), "TLS options");
        check(mosquitto_tls_insecure_set(mosq_, false), "TLS host name check");
    }
    if (!settings_.username.empty()) {
        check(mosquitto_username_pw_set(mosq_, settings_.username.c_str(), password.empty() ? nullptr : password.c_str()),
              "user name");
    }
}

MqttLink::~MqttLink()
{
    Stop();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string MqttLink::Where() const { return settings_.host + ":" + std::to_string(settings_.port); }

void MqttLink::Start(HistoryStore* store)
{
    store_ = store;
    // What the previous run left unacknowledged goes out first, once connected.
    if (store_ != nullptr) {
        try {
            const std::size_t waiting = store_->OutboxCount();
            if (waiting > 0) log_->info("mqtt: {} alarm transitions wait in the outbox", waiting);
        } catch (const std::exception& e) {
            log_->error("mqtt: reading the outbox failed: {}", terminal_text(e.what()));
        }
    }
    log_->info("mqtt: connecting to {} as {}, topics under {}", terminal_text(Where()),
               terminal_text(settings_.client_id), terminal_text(topics_.base));
    thread_ = std::thread([this] { Run(); });
}

void MqttLink::Stop()
{
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
}

void MqttLink::Say(State s, std::string why)
{
    if (s == state_) return;
    // The library's texts end in a full stop; ours go on after them.
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    state_ = s;
    switch (s) {
    case State::Connected:
        log_->info("mqtt: connected to {}", terminal_text(Where()));
        break;
    case State::Unreachable:
        log_->warn("mqtt: broker {} unreachable: {}; trying again with back-off (at most {} s)", terminal_text(Where()),
                   terminal_text(why), settings_.reconnect_max_s);
        break;
    case State::Refused:
        log_->error("mqtt: broker {} refused the connection: {}", terminal_text(Where()), terminal_text(why));
        break;
    case State::Lost:
        log_->warn("mqtt: connection to {} lost{}{}; reconnecting with back-off", terminal_text(Where()),
                   why.empty() ? "" : ": ", terminal_text(why));
        break;
    case State::Starting: break;
    }
}

void MqttLink::Attempt()
{
    // The will says "offline" for us should the connection drop; its time is when this
    // connection was made.
    const std::string will = status_message(false, wall_clock(), "connection lost");
    mosquitto_will_set(mosq_, topics_.status.c_str(), static_cast<int>(will.size()), will.data(), kQosAtLeastOnce, true);
    last_error_.clear();
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        socket_open_ = true;
        return;
    }
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    Say(State::Unreachable, last_error_.empty() ? why : last_error_);
    WaitBeforeNextAttempt();
}

void MqttLink::WaitBeforeNextAttempt()
{
    // Each wait is the back-off give or take a quarter, drawn per site, so that a fleet that
    // lost its broker at the same moment does not come back in the same second.
    std::uniform_real_distribution<double> spread(1 - kBackoffSpread, 1 + kBackoffSpread);
    next_attempt_ = steady_seconds() + backoff_s_ * spread(random_);
    backoff_s_ = std::min(backoff_s_ * 2, static_cast<double>(settings_.reconnect_max_s));
}

void MqttLink::Run()
{
    while (!stop_.load()) {
        if (!socket_open_) {
            const double wait = next_attempt_ - steady_seconds();
            if (wait > 0) {
                const auto sim_wait = std::chrono::duration<double>(std::min(wait, kLoopTimeoutMs / 1000.0));
                std::this_thread::sleep_for(
                    host::clock::RealWait(std::chrono::duration_cast<std::chrono::nanoseconds>(sim_wait)));
                continue;
            }
            Attempt();
            continue;
        }
        errno = 0;
        const int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            CheckHeld();
            continue;
        }
        // The connection is gone (or never came up): try again after the back-off.
        const bool was_connected = connected_.exchange(false);
        socket_open_ = false;
        std::string why = last_error_;
        if (why.empty() && rc == MOSQ_ERR_ERRNO && errno != 0) why = std::strerror(errno);
        if (why.empty() && rc != MOSQ_ERR_CONN_LOST) why = mosquitto_strerror(rc);
        // Something at that address took the connection and closed it without a word: not a
        // broker, or one that dropped us before it answered.
        if (why.empty()) why = "the connection was closed before the broker answered";
        if (was_connected) {
            Say(State::Lost, why);
        } else if (rc != MOSQ_ERR_CONN_REFUSED) {
            Say(State::Unreachable, why);  // a refusal was said when the broker gave it
        }
        WaitBeforeNextAttempt();
    }
    Shutdown();
}

void MqttLink::Shutdown()
{
    if (!connected_.load()) {
        if (socket_open_) mosquitto_disconnect(mosq_);
        return;
    }
    // Requests still held for their check were not run.
    for (const auto& h : held_) {
        Publish(topics_.result, command_error_message(h.parse.id, "not run: powermon stopped first", wall_clock()),
                kQosAtLeastOnce);
    }
    held_.clear();
    const std::string offline = status_message(false, wall_clock(), "stopped");
    mosquitto_publish(mosq_, &offline_mid_, topics_.status.c_str(), static_cast<int>(offline.size()), offline.data(),
                      kQosAtLeastOnce, true);
    const double until = steady_seconds() + kStopGraceSeconds;
    while (steady_seconds() < until) {
        {
            const std::lock_guard<std::mutex> lock(pump_mutex_);
            if (in_flight_.empty() && offline_acked_) break;
        }
        if (mosquitto_loop(mosq_, kLoopTimeoutMs, 1) != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_disconnect(mosq_);
    for (int i = 0; i < 3 && mosquitto_loop(mosq_, kLoopTimeoutMs, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
    connected_.store(false);
    std::size_t waiting = 0;
    try {
        waiting = store_ != nullptr ? store_->OutboxCount() : 0;
    } catch (const std::exception&) {
    }
    log_->info("mqtt: disconnected from {}; {} alarm transitions wait in the outbox", terminal_text(Where()), waiting);
}

void MqttLink::OnConnect(int rc)
{
    if (rc != 0) {
        std::string why = mosquitto_connack_string(rc);
        if (!why.empty() && why.back() == '.') why.pop_back();
        if (rc == 4 || rc == 5) why += " (check \"username\" and \"password_file\" of \"mqtt\")";
        Say(State::Refused, why);
        return;
    }
    backoff_s_ = 1;
    connected_.store(true);
    Say(State::Connected, "");
    const std::string online = status_message(true, wall_clock(), nullptr, simulated_);
    mosquitto_publish(mosq_, nullptr, topics_.status.c_str(), static_cast<int>(online.size()), online.data(),
                      kQosAtLeastOnce, true);
    // This subscription sends what the broker keeps on the topic (retained), and the requests
    // held from the last connection are checked against it anew.
    check_mid_ = -1;
    refused_retained_.clear();
    if (settings_.commands) mosquitto_subscribe(mosq_, nullptr, topics_.command.c_str(), kQosAtLeastOnce);
    if (retained_found_) mosquitto_subscribe(mosq_, nullptr, retained_filter_.c_str(), kQosAtLeastOnce);
    {
        const std::lock_guard<std::mutex> lock(state_mutex_);
        for (const auto& [topic, body] : retained_) {
            mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(body.first.size()), body.first.data(),
                              body.second, true);
        }
    }
    Pump();
}

void MqttLink::SetRetained(const std::string& topic, const std::string& payload, int qos)
{
    const std::lock_guard<std::mutex> lock(state_mutex_);
    retained_[topic] = {payload, qos};
    if (connected_.load()) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, true);
    }
}

void MqttLink::Publish(const std::string& topic, const std::string& payload, int qos)
{
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
}

void MqttLink::AlarmsQueued() { Pump(); }

void MqttLink::Pump()
{
    const std::lock_guard<std::mutex> lock(pump_mutex_);
    if (store_ == nullptr || !connected_.load()) return;
    while (in_flight_.size() < kOutboxWindow) {
        std::vector<QueuedAlarm> rows;
        try {
            rows = store_->OutboxAfter(last_handed_, kOutboxWindow - in_flight_.size());
        } catch (const std::exception& e) {
            if (!outbox_failed_) log_->error("mqtt: reading the outbox failed: {}", terminal_text(e.what()));
            outbox_failed_ = true;
            return;
        }
        if (rows.empty()) return;
        for (const auto& r : rows) {
            const std::string payload = alarm_message(r.id, r.transition);
            int mid = 0;
            const int rc = mosquitto_publish(mosq_, &mid, topics_.alarm.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), kQosAtLeastOnce, false);
            // Not taken (the connection just went): the row stays for the next connection.
            if (rc != MOSQ_ERR_SUCCESS) return;
            in_flight_[mid] = r.id;
            last_handed_ = r.id;
        }
    }
}

void MqttLink::OnPublish(int mid)
{
    {
        const std::lock_guard<std::mutex> lock(pump_mutex_);
        if (mid == offline_mid_) offline_acked_ = true;
        const auto it = in_flight_.find(mid);
        if (it == in_flight_.end()) return;
        try {
            store_->OutboxRemove(it->second);
        } catch (const std::exception& e) {
            // Left in the outbox it is sent again after a restart: twice rather than never.
            if (!outbox_failed_) log_->error("mqtt: removing a sent transition failed: {}", terminal_text(e.what()));
            outbox_failed_ = true;
        }
        in_flight_.erase(it);
    }
    Pump();
}

void MqttLink::OnMessage(const mosquitto_message* m)
{
    // A retained message under the watched filter (an empty one is a removal, nothing kept).
    if (m->topic != nullptr && retained_found_ && m->retain && m->payloadlen > 0 && topics_.command != m->topic) {
        bool matches = false;
        mosquitto_topic_matches_sub(retained_filter_.c_str(), m->topic, &matches);
        if (matches) {
            retained_found_(m->topic);
            return;
        }
    }
    if (m->topic == nullptr || topics_.command != m->topic || !settings_.commands) return;
    const std::string_view view(static_cast<const char*>(m->payload), m->payload == nullptr ? 0 : m->payloadlen);
    std::string payload(view);
    CommandParse p = parse_command(view);
    if (m->retain) {
        // A retained request would run again on every connection. A copy of it held for the
        // check below is answered by this refusal; a copy that only each check sends again is
        // answered once a connection.
        const auto held = std::remove_if(held_.begin(), held_.end(),
                                         [&payload](const HeldRequest& h) { return h.payload == payload; });
        const bool was_held = held != held_.end();
        held_.erase(held, held_.end());
        if (!was_held && refused_retained_.count(payload) != 0) return;
        if (refused_retained_.size() >= kRememberedIds) refused_retained_.clear();
        refused_retained_.insert(payload);
        if (p.command) {
            p.error = "a retained request is not run; publish it without the retain flag";
            p.command.reset();
        }
    }
    if (!p.command) {
        Take(std::move(p));
        return;
    }
    // The retain flag shows only on what a new subscription is sent, not on a request retained
    // while powermon listens: each request waits until the topic was subscribed to again and
    // what the broker keeps there has come (CheckHeld).
    held_.push_back({std::move(payload), std::move(p), false});
}

void MqttLink::OnSubscribe(int mid)
{
    if (mid == check_mid_) check_acked_ = steady_seconds();
}

void MqttLink::CheckHeld()
{
    if (held_.empty() || !connected_.load()) return;
    if (check_mid_ < 0) {
        for (auto& h : held_) h.covered = true;
        if (mosquitto_subscribe(mosq_, &check_mid_, topics_.command.c_str(), kQosAtLeastOnce) != MOSQ_ERR_SUCCESS) {
            check_mid_ = -1;
        }
        check_acked_ = -1;
        return;
    }
    // The broker sends what it keeps on a new subscription with its acknowledgement; a moment
    // more lets the last of it come.
    if (check_acked_ < 0 || steady_seconds() - check_acked_ < kRetainedCheckSeconds) return;
    check_mid_ = -1;
    std::vector<HeldRequest> ready;
    for (auto it = held_.begin(); it != held_.end();) {
        if (!it->covered) {
            ++it;
            continue;
        }
        ready.push_back(std::move(*it));
        it = held_.erase(it);
    }
    for (auto& h : ready) Take(std::move(h.parse));
}

void MqttLink::Take(CommandParse p)
{
    if (p.command) {
        const RemoteCommand& c = *p.command;
        ControlRequest req;
        req.code = c.code;
        req.has_byte = c.has_byte;
        req.byte = c.byte;
        req.request_id = c.id;
        req.given = "request " + c.id + " (" + std::to_string(c.code) +
                    (c.has_byte ? ":" + std::to_string(c.byte) : std::string()) + ")";
        if (std::find(seen_ids_.begin(), seen_ids_.end(), c.id) != seen_ids_.end()) {
            p.error = "a request with this id was taken already";
        } else if (inbox_ == nullptr || !inbox_->Push(req)) {
            p.error = "busy: " + std::to_string(ControlInbox::kCapacity) + " control commands are waiting";
        } else {
            seen_ids_.push_back(c.id);
            if (seen_ids_.size() > kRememberedIds) seen_ids_.pop_front();
            log_->info("mqtt: control {} taken", terminal_text(req.given));
            return;
        }
    }
    log_->warn("mqtt: control request {} refused: {}", terminal_text(p.id), terminal_text(p.error));
    Publish(topics_.result, command_error_message(p.id, p.error, wall_clock()), kQosAtLeastOnce);
}

void MqttLink::connect_cb(mosquitto*, void* self, int rc) { static_cast<MqttLink*>(self)->OnConnect(rc); }
void MqttLink::publish_cb(mosquitto*, void* self, int mid) { static_cast<MqttLink*>(self)->OnPublish(mid); }
void MqttLink::subscribe_cb(mosquitto*, void* self, int mid, int, const int*)
{
    static_cast<MqttLink*>(self)->OnSubscribe(mid);
}
void MqttLink::message_cb(mosquitto*, void* self, const mosquitto_message* m)
{
    static_cast<MqttLink*>(self)->OnMessage(m);
}
void MqttLink::log_cb(mosquitto*, void* self, int level, const char* text)
{
    // The library's own reason for a failed connection (a TLS error) goes into the state line.
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) static_cast<MqttLink*>(self)->last_error_ = text;
}

}  // namespace powermon
