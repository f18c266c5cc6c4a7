// Publishing of detection events to an MQTT broker (libmosquitto) on a thread of its own, so that
// a slow or absent broker never holds up the stream or the inference. Events wait in a bounded
// queue (when it is full the oldest is dropped and counted); a broker that is down at start or
// goes away is retried with back-off, and what waits is delivered when it returns; a refused
// login is logged once with the broker's reason and retried slowly.
//
// Topics under <prefix>/<camera>/: events (JSON, QoS 1), availability ("online"/"offline",
// retained, also the last will), plate (the latest text, retained), state (the state document
// every 30 s) and snapshot (the latest event's crop as JPEG, retained); with discovery, Home
// Assistant's configuration messages of a "last plate" and an "online" sensor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io/event_settings.h"

struct mosquitto;
class RunStats;

class MqttPublisher {
  public:
    // The state document to publish (empty while there is none yet); called on the publisher's
    // thread.
    using StateSource = std::function<std::string()>;

    // Seconds between two state messages.
    static constexpr std::chrono::seconds state_period{30};

    explicit MqttPublisher(RunStats& stats);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Starts the publishing thread for `broker` (enabled) as camera `camera`. False, after an
    // error line, when the client cannot be made.
    bool start(const BrokerSettings& broker, const std::string& camera, StateSource state);
    // Says "offline", gives the queue up to `linger` to reach the broker, disconnects and ends the
    // thread. Nothing when not running.
    void stop(std::chrono::milliseconds linger = std::chrono::seconds(2));

    // Queues one event (its JSON text); `plate`, when not empty, becomes the latest text and
    // `snapshot`, when not empty, the latest crop. Any thread; never waits for the broker.
    void publish(std::string event, std::string plate, std::vector<uint8_t> snapshot);

    // Events the broker acknowledged, and events waiting (queued or not yet acknowledged).
    uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
    size_t waiting() const;
    bool connected() const { return connected_.load(std::memory_order_relaxed); }

    // Topic of `leaf` under this camera's base, e.g. lpd_cam/gate/events.
    std::string topic(const char* leaf) const { return base_ + "/" + leaf; }

  private:
    void run();
    // False when the attempt failed at once (the next one is scheduled).
    bool attempt_connection(bool first);
    void connection_lost(int rc);
    void on_connected();
    void send_waiting();
    void send_latest();
    void send_discovery();
    void send_state_when_due();
    void say_goodbye(std::chrono::milliseconds linger);
    int send(const std::string& topic, const void* payload, size_t size, bool retain, int* mid);

    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_disconnect(mosquitto* m, void* self, int rc);
    static void on_publish(mosquitto* m, void* self, int mid);

    RunStats& stats_;
    BrokerSettings broker_;
    std::string camera_;
    std::string base_;
    StateSource state_;
    mosquitto* client_ = nullptr;
    std::thread thread_;

    // Shared with the callers of publish(), under mtx_.
    mutable std::mutex mtx_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::milliseconds linger_{0};
    std::deque<std::string> queue_;
    std::optional<std::string> plate_;        // a new latest text to send
    std::optional<std::vector<uint8_t>> snapshot_;  // a new latest crop to send

    // The publishing thread's own.
    std::set<int> in_flight_;  // message ids of events handed to the library, not yet acknowledged
    std::string last_plate_;   // sent again after every connection
    std::vector<uint8_t> last_snapshot_;
    bool session_fresh_ = false;  // connected; the retained messages are still to be sent
    bool refused_ = false;        // the last attempt's login was refused
    bool refusal_logged_ = false;
    bool outage_logged_ = false;
    int goodbye_mid_ = -1;  // the "offline" message of stop()
    bool goodbye_acked_ = false;
    std::chrono::seconds backoff_{1};
    std::chrono::steady_clock::time_point next_attempt_{};
    std::chrono::steady_clock::time_point next_state_{};
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<size_t> in_flight_count_{0};
};
