/*
 * Collects MQTT messages for tests through a libmosquitto client whose network loop runs on its
 * own thread. subscribe() connects, starts that thread and waits for the broker's acknowledgement.
 * The callbacks then record state under mtx_ and signal changed_, on which the waiting test thread
 * sleeps.
 */
#include "tests/io/mqtt_subscriber.h"

#include <mosquitto.h>

#include <mutex>

namespace {
std::once_flag library_ready;
}

MqttSubscriber::MqttSubscriber(const std::string& client_id) {
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    // Without an id the library requires a clean session. With one, the broker keeps the session,
    // and its queued messages, across disconnections.
    client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), client_id.empty(),
                            this);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    // A constant one-second delay, so that the client soon returns to a restarted broker.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
}

// The loop thread ends by itself once it sees the disconnection. It is not cancelled: a thread
// cancelled inside the library's wait for the socket never leaves that call properly, which
// ThreadSanitizer reports as a thread that finished with its ignores enabled.
MqttSubscriber::~MqttSubscriber() {
    mosquitto_disconnect(client_);
    // Joins the loop thread, so no callback can use this object or the client once it is
    // destroyed.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

bool MqttSubscriber::subscribe(int port, const std::string& filter, const std::string& user,
                               const std::string& password) {
    // Set before the loop starts, because on_connect reads it on the loop thread without the lock.
    filter_ = filter;
    if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock lock(mtx_);
    // A refused login never subscribes, so it ends here as false after ten seconds.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; });
}

void MqttSubscriber::on_connect(mosquitto* m, void* self, int rc) {
    // After every connection, so that a restarted broker without the session still delivers.
    auto* s = static_cast<MqttSubscriber*>(self);
    if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
}

void MqttSubscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<MqttSubscriber*>(self);
    std::lock_guard lock(s->mtx_);
    s->subscribed_ = true;
    s->changed_.notify_all();
}

void MqttSubscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* s = static_cast<MqttSubscriber*>(self);
    std::lock_guard lock(s->mtx_);
    // Copied, because the library frees the message after the callback; the explicit length keeps
    // zero bytes in the payload.
    s->messages_.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload),
                     static_cast<size_t>(message->payloadlen)),
         message->retain});
    s->changed_.notify_all();
}

std::vector<MqttMessage> MqttSubscriber::messages() const {
    std::lock_guard lock(mtx_);
    return messages_;
}

bool MqttSubscriber::wait_for(
    const std::function<bool(const std::vector<MqttMessage>&)>& condition,
    std::chrono::seconds limit) {
    std::unique_lock lock(mtx_);
    // The condition runs with mtx_ held, so it should use only the vector it is given. Messages
    // that came earlier count too.
    return changed_.wait_for(lock, limit, [&] { return condition(messages_); });
}

std::vector<std::string> payloads_on(const std::vector<MqttMessage>& messages,
                                     const std::string& topic) {
    std::vector<std::string> found;
    for (const MqttMessage& m : messages) {
        // Compares the exact topic, without wildcards, and keeps the order of arrival.
        if (m.topic == topic) found.push_back(m.payload);
    }
    return found;
}
