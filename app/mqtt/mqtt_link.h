// The connection to the MQTT broker (libmosquitto), on a thread of its own. It keeps the
// retained state of the site (availability, the newest values, the active alarms, the link's
// health) and sends it again on every connection; it hands the alarm transitions of the
// store's outbox to the broker oldest first and removes each one only once the broker has
// acknowledged it; it takes control requests from the command topic. A broker that is down or
// unreachable is tried again with a growing wait, and each change of the connection's state
// is said in one log line. The password is never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "app/line/serial_loop.h"
#include "app/mqtt/mqtt_messages.h"
#include "app/mqtt/mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;

namespace powermon {

class HistoryStore;

class MqttLink {
public:
    // Throws ConfigError when libmosquitto refuses the settings (a TLS file it cannot use).
    MqttLink(const MqttSettings& settings, const std::string& password, std::shared_ptr<spdlog::logger> log);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    const MqttTopics& Topics() const { return topics_; }
    const MqttSettings& Settings() const { return settings_; }

    // Says in "online" that the values come from the built-in simulated unit. Before Start().
    void MarkSimulated(bool simulated) { simulated_ = simulated; }
    // The outbox is read and emptied through `store`, which must outlive Stop().
    void Start(HistoryStore* store);
    // Says "offline", waits a little for what is in flight, disconnects and ends the thread.
    // What the broker has not acknowledged stays in the outbox for the next start.
    void Stop();

    // Retained state: the newest payload of each topic is kept and sent again on every connection.
    void SetRetained(const std::string& topic, const std::string& payload, int qos);
    // New rows are in the outbox.
    void AlarmsQueued();
    // A message that is sent now or not at all (a command result).
    void Publish(const std::string& topic, const std::string& payload, int qos);
    // Control requests from the command topic go here, for the serial loop. Before Start().
    void SetInbox(ControlInbox* inbox) { inbox_ = inbox; }
    // Subscribes to `filter` on every connection and hands `found` the topic of each retained
    // message it brings (what the broker kept from earlier runs). Before Start().
    void WatchRetained(std::string filter, std::function<void(const std::string& topic)> found)
    {
        retained_filter_ = std::move(filter);
        retained_found_ = std::move(found);
    }

    bool Connected() const { return connected_.load(); }

private:
    enum class State { Starting, Connected, Unreachable, Refused, Lost };

    void Run();
    void Attempt();
    void WaitBeforeNextAttempt();
    void Pump();
    void Say(State s, std::string why);
    void OnConnect(int rc);
    void OnPublish(int mid);
    void OnMessage(const mosquitto_message* m);
    void OnSubscribe(int mid);
    // Runs the requests whose check for a retained copy is over, and starts the next check.
    void CheckHeld();
    // Runs a checked request, or answers it with why it is refused.
    void Take(CommandParse p);
    void Shutdown();
    std::string Where() const;

    static void connect_cb(mosquitto*, void* self, int rc);
    static void publish_cb(mosquitto*, void* self, int mid);
    static void message_cb(mosquitto*, void* self, const mosquitto_message* m);
    static void subscribe_cb(mosquitto*, void* self, int mid, int count, const int* granted);
    static void log_cb(mosquitto*, void* self, int level, const char* text);

    MqttSettings settings_;
    MqttTopics topics_;
    std::shared_ptr<spdlog::logger> log_;
    mosquitto* mosq_ = nullptr;
    HistoryStore* store_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    bool simulated_ = false;

    // Loop thread only.
    bool socket_open_ = false;
    double backoff_s_ = 1;
    double next_attempt_ = 0;
    std::minstd_rand random_;
    State state_ = State::Starting;
    std::string last_error_;  // the library's last error line, for the state-change line

    std::mutex state_mutex_;  // the retained state
    std::map<std::string, std::pair<std::string, int>> retained_;

    std::mutex pump_mutex_;  // the outbox rows handed to the library and not yet acknowledged
    std::map<int, std::int64_t> in_flight_;  // message id -> alarm log row
    std::int64_t last_handed_ = 0;
    bool outbox_failed_ = false;
    int offline_mid_ = -1;  // the clean stop's "offline"
    bool offline_acked_ = false;

    ControlInbox* inbox_ = nullptr;
    std::string retained_filter_;
    std::function<void(const std::string&)> retained_found_;
    std::deque<std::string> seen_ids_;  // loop thread only
    // Requests that came without the retain flag, held until a new subscription of the command
    // topic has shown whether the broker keeps them (loop thread only).
    struct HeldRequest {
        std::string payload;
        CommandParse parse;
        bool covered = false;  // by the check asked for (check_mid_)
    };
    std::vector<HeldRequest> held_;
    int check_mid_ = -1;
    double check_acked_ = -1;
    std::set<std::string> refused_retained_;  // retained requests answered on this connection
};

}  // namespace powermon
