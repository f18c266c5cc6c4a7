/*
 * Runs an MQTT client whose connection, callbacks and sends all happen on one thread, the one that
 * run() occupies. publish() only leaves events and the latest plate and snapshot under mtx_; run()
 * picks them up between turns of mosquitto_loop(), which also calls the on_ callbacks, so the
 * fields those share with run() need no lock. A failed attempt or loop goes through
 * connection_lost(), which sets the time of the next try. After each accepted connection the
 * retained messages go out before waiting events. stop() must join the thread before the client is
 * destroyed.
 */
#include "io/mqtt_publisher.h"

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "io/run_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int keepalive_s = 30;
constexpr size_t max_in_flight = 100;  // events handed to the library and not yet acknowledged
constexpr auto max_backoff = std::chrono::seconds(30);
constexpr auto refused_retry = std::chrono::seconds(60);
constexpr auto loop_wait_ms = 50;  // the longest the thread waits on the socket at a time

// The library's global set-up must happen once per process, however many publishers are started.
std::once_flag library_ready;

// A Home Assistant object id: letters, digits, '_' and '-' only.
std::string object_id(const std::string& text) {
    std::string id = text;
    for (char& c : id) {
        // The cast matters because isalnum() is undefined for negative values, which a plain char
        // can hold. "front gate" becomes "front_gate".
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    }
    return id;
}

}  // namespace

MqttPublisher::MqttPublisher(RunStats& stats) : stats_(stats) {}

MqttPublisher::~MqttPublisher() { stop(std::chrono::milliseconds(0)); }

bool MqttPublisher::start(const BrokerSettings& broker, const std::string& camera,
                          StateSource state) {
    // A second start while the thread runs succeeds but ignores the new settings.
    if (thread_.joinable()) return true;
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    broker_ = broker;
    camera_ = camera;
    base_ = broker.prefix + "/" + camera;
    state_ = std::move(state);

    // The base topic is also the client id, and a broker drops an older connection when the same
    // id connects again, so each running publisher needs its own prefix and camera pair. The last
    // argument comes back to the callbacks as self.
    client_ = mosquitto_new(base_.c_str(), true, this);
    if (client_ == nullptr) {
        fprintf(stderr, "[ERROR] Failed to create the MQTT client: %s\n", strerror(errno));
        return false;
    }
    const std::string availability = topic("availability");
    // The will travels in the connect message, so it has to be set before the first attempt. 7 is
    // the length of "offline".
    int rc = mosquitto_will_set(client_, availability.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !broker_.user.empty()) {
        rc = mosquitto_username_pw_set(client_, broker_.user.c_str(),
                                       broker_.password_set ? broker_.password.c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && broker_.tls) {
        // Without a CA file the broker's certificate is checked against the system's store.
        if (broker_.ca_file.empty()) {
            rc = mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(client_, broker_.ca_file.c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "[ERROR] Failed to set up the MQTT client: %s\n", mosquitto_strerror(rc));
        mosquitto_destroy(client_);
        client_ = nullptr;
        return false;
    }
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_publish_callback_set(client_, on_publish);

    stats_.setBrokerLink(BrokerLink::disconnected);
    // No lock is needed here, as the thread that reads these fields does not exist yet.
    stopping_ = false;
    next_attempt_ = Clock::now();
    try {
        thread_ = std::thread(&MqttPublisher::run, this);
    } catch (const std::system_error& error) {
        fprintf(stderr, "[ERROR] Failed to start the MQTT thread: %s\n", error.what());
        mosquitto_destroy(client_);
        client_ = nullptr;
        return false;
    }
    return true;
}

void MqttPublisher::stop(std::chrono::milliseconds linger) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mtx_);
        stopping_ = true;
        linger_ = linger;
    }
    wake_.notify_all();
    // The thread uses client_ until run() returns, so joining comes before destroying.
    thread_.join();
    mosquitto_destroy(client_);
    client_ = nullptr;
    connected_ = false;
}

void MqttPublisher::publish(std::string event, std::string plate, std::vector<uint8_t> snapshot) {
    {
        std::lock_guard lock(mtx_);
        if (queue_.size() >= broker_.queue_limit) {
            queue_.pop_front();  // the oldest goes, so that the newest reach the broker
            stats_.eventDropped();
        }
        queue_.push_back(std::move(event));
        // An empty plate or snapshot leaves one that is still pending in place; a newer one
        // replaces it, so just the latest is sent.
        if (!plate.empty()) plate_ = std::move(plate);
        if (!snapshot.empty()) snapshot_ = std::move(snapshot);
    }
    wake_.notify_all();
}

size_t MqttPublisher::waiting() const {
    std::lock_guard lock(mtx_);
    // in_flight_ belongs to the publishing thread, so other threads read its size through this
    // atomic copy.
    return queue_.size() + in_flight_count_.load(std::memory_order_relaxed);
}

int MqttPublisher::send(const std::string& topic, const void* payload, size_t size, bool retain,
                        int* mid) {
    return mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(size), payload, 1,
                             retain);
}

void MqttPublisher::on_connect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (rc == 0) {
        p->on_connected();
        return;
    }
    // Stays set until a connection is accepted, so connection_lost() uses the slow retry for every
    // failure until then.
    p->refused_ = true;
    if (!p->refusal_logged_) {
        p->refusal_logged_ = true;
        spdlog::error("MQTT: the broker {}:{} refused the connection: {}. Retrying every {} s.",
                      p->broker_.host, p->broker_.port, mosquitto_connack_string(rc),
                      refused_retry.count());
    }
}

void MqttPublisher::on_connected() {
    connected_ = true;
    refused_ = false;
    refusal_logged_ = false;
    outage_logged_ = false;
    backoff_ = std::chrono::seconds(1);
    // Just marks the work: run() sends the retained messages after the loop call that led here has
    // returned.
    session_fresh_ = true;
    stats_.setBrokerLink(BrokerLink::connected);
    spdlog::info("MQTT: connected to {}:{}, publishing under \"{}/\"", broker_.host, broker_.port,
                 base_);
}

void MqttPublisher::on_disconnect(mosquitto*, void* self, int) {
    auto* p = static_cast<MqttPublisher*>(self);
    p->connected_ = false;
    p->stats_.setBrokerLink(BrokerLink::disconnected);
}

void MqttPublisher::on_publish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (mid == p->goodbye_mid_) p->goodbye_acked_ = true;
    // Plate, snapshot, state and discovery messages are acknowledged here too, but their ids were
    // never inserted, so delivered_ counts events alone.
    if (p->in_flight_.erase(mid) > 0) {
        p->in_flight_count_.store(p->in_flight_.size(), std::memory_order_relaxed);
        p->delivered_.fetch_add(1, std::memory_order_relaxed);
    }
}

bool MqttPublisher::attempt_connection(bool first) {
    // Non-blocking: the connection completes in the loop. Messages handed to the library before a
    // connection was lost stay with it and go out again once the broker answers.
    const int rc = first ? mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port,
                                                   keepalive_s)
                         : mosquitto_reconnect_async(client_);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    connection_lost(rc);
    return false;
}

void MqttPublisher::connection_lost(int rc) {
    connected_ = false;
    stats_.setBrokerLink(BrokerLink::disconnected);
    if (refused_) {
        next_attempt_ = Clock::now() + refused_retry;
        return;
    }
    if (!outage_logged_) {
        outage_logged_ = true;
        const char* reason =
            rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        spdlog::warn("MQTT: no connection to {}:{} ({}). Events wait in the queue (at most {}); "
                     "retrying with back-off.",
                     broker_.host, broker_.port, reason, broker_.queue_limit);
    }
    next_attempt_ = Clock::now() + backoff_;
    // Successive failures wait 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to the maximum.
    // on_connected() sets it back to 1.
    backoff_ = std::min(backoff_ * 2, std::chrono::seconds(max_backoff));
}

void MqttPublisher::send_waiting() {
    // Stops at 100 unacknowledged events, so that during a slow spell the rest stay in the bounded
    // queue, where the oldest can still be dropped.
    while (in_flight_.size() < max_in_flight) {
        std::string event;
        {
            std::lock_guard lock(mtx_);
            if (queue_.empty()) break;
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        int mid = 0;
        // Sent without the lock, so publish() is not held up by the library. A failed event
        // returns to the front, which keeps the order.
        if (send(topic("events"), event.data(), event.size(), false, &mid) != MOSQ_ERR_SUCCESS) {
            std::lock_guard lock(mtx_);
            queue_.push_front(std::move(event));  // waits for the next connection
            break;
        }
        // The acknowledgement is handled in a later mosquitto_loop() on this same thread, so the
        // id is in the set before on_publish() looks for it.
        in_flight_.insert(mid);
        in_flight_count_.store(in_flight_.size(), std::memory_order_relaxed);
    }
}

void MqttPublisher::send_latest() {
    bool new_plate = false, new_snapshot = false;
    {
        std::lock_guard lock(mtx_);
        if (plate_) {
            // Kept after sending, because a fresh session publishes it again even when nothing new
            // came.
            last_plate_ = std::move(*plate_);
            plate_.reset();
            new_plate = true;
        }
        if (snapshot_) {
            last_snapshot_ = std::move(*snapshot_);
            snapshot_.reset();
            new_snapshot = true;
        }
    }
    if ((new_plate || session_fresh_) && !last_plate_.empty())
        send(topic("plate"), last_plate_.data(), last_plate_.size(), true, nullptr);
    if ((new_snapshot || session_fresh_) && !last_snapshot_.empty())
        send(topic("snapshot"), last_snapshot_.data(), last_snapshot_.size(), true, nullptr);
}

void MqttPublisher::send_discovery() {
    using json = nlohmann::ordered_json;
    const std::string node = object_id(broker_.prefix + "_" + camera_);
    // Both sensors carry the same device block, which makes Home Assistant group them under one
    // device.
    const json device = {{"identifiers", {node}},
                         {"name", camera_},
                         {"model", "lpd_cam"},
                         {"sw_version", LPD_CAM_VERSION}};
    const json plate = {{"name", "Last plate"},
                        {"unique_id", node + "_last_plate"},
                        {"state_topic", topic("plate")},
                        {"availability_topic", topic("availability")},
                        {"icon", "mdi:car"},
                        {"device", device}};
    // Has no availability topic: that topic is its state here, so "offline" shows as off rather
    // than as unavailable.
    const json online = {{"name", "Online"},
                         {"unique_id", node + "_online"},
                         {"state_topic", topic("availability")},
                         {"payload_on", "online"},
                         {"payload_off", "offline"},
                         {"device_class", "connectivity"},
                         {"device", device}};
    const std::string prefix = broker_.discovery_prefix;
    // The replace handler substitutes invalid UTF-8, for instance in a camera name, where the
    // default would throw and end the thread.
    const std::string plate_text = plate.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string online_text = online.dump(-1, ' ', false, json::error_handler_t::replace);
    send(prefix + "/sensor/" + node + "/last_plate/config", plate_text.data(), plate_text.size(),
         true, nullptr);
    send(prefix + "/binary_sensor/" + node + "/online/config", online_text.data(),
         online_text.size(), true, nullptr);
}

void MqttPublisher::send_state_when_due() {
    const auto now = Clock::now();
    if (now < next_state_ || !state_) return;
    const std::string state = state_();
    if (state.empty()) return;  // none yet: asked again on the next turn
    next_state_ = now + state_period;
    send(topic("state"), state.data(), state.size(), false, nullptr);
}

void MqttPublisher::run() {
    bool linked = attempt_connection(true);  // a socket is open or opening
    for (;;) {
        {
            // The lock covers the stop check and the wait, and is released before any network
            // call.
            std::unique_lock lock(mtx_);
            if (stopping_) break;
            if (!linked) {
                // Waits for the next attempt; stop() wakes it.
                wake_.wait_until(lock, next_attempt_, [&] { return stopping_; });
                if (stopping_) break;
                if (Clock::now() < next_attempt_) continue;
            }
        }
        if (!linked) {
            linked = attempt_connection(false);
            continue;
        }
        // Nothing on this path waits on wake_, so a new event or a stop is noticed when this call
        // returns, after about 50 ms at most on a quiet socket.
        const int rc = mosquitto_loop(client_, loop_wait_ms, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            connection_lost(rc);
            linked = false;
            continue;
        }
        // The socket may be open while the broker's answer to the login is still due.
        if (!connected_) continue;
        if (session_fresh_) {
            static const char online[] = "online";
            send(topic("availability"), online, sizeof online - 1, true, nullptr);
            if (broker_.discovery) send_discovery();
            // Makes the state document due at once instead of up to 30 s after a reconnect.
            next_state_ = Clock::now();
        }
        send_latest();
        // Cleared only after send_latest(), which reads it to decide on repeating the retained
        // plate and snapshot.
        session_fresh_ = false;
        send_waiting();
        send_state_when_due();
    }
    std::chrono::milliseconds linger;
    {
        std::lock_guard lock(mtx_);
        linger = linger_;
    }
    if (connected_ && linked) say_goodbye(linger);
}

void MqttPublisher::say_goodbye(std::chrono::milliseconds linger) {
    const auto deadline = Clock::now() + linger;
    // What waits gets until the deadline to reach the broker.
    while (connected_ && Clock::now() < deadline) {
        send_latest();
        send_waiting();
        // Empty right after send_waiting() means that no event is left to wait for.
        if (in_flight_.empty()) break;
        if (mosquitto_loop(client_, loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) return;
    }
    static const char offline[] = "offline";
    // A regular disconnect makes the broker discard the will, so "offline" has to be published
    // explicitly.
    if (send(topic("availability"), offline, sizeof offline - 1, true, &goodbye_mid_) ==
        MOSQ_ERR_SUCCESS) {
        // With a linger of 0 the acknowledgement still gets 500 ms; with 2 s and a queue emptied
        // after 0.3 s, it gets the remaining 1.7 s.
        const auto last = std::max(deadline, Clock::now() + std::chrono::milliseconds(500));
        while (connected_ && !goodbye_acked_ && Clock::now() < last) {
            if (mosquitto_loop(client_, loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) return;
        }
    }
    mosquitto_disconnect(client_);
    // One more turn lets the library write out what is still pending.
    mosquitto_loop(client_, loop_wait_ms, 1);
}
