// A subscriber on a real broker for tests (libmosquitto, its own network thread): keeps every
// message it receives, and waits for conditions on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class MqttSubscriber {
  public:
    // client_id non-empty: a lasting session (the broker keeps what arrives while it is away).
    explicit MqttSubscriber(const std::string& client_id = "");
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // Connects to 127.0.0.1:port and subscribes to `filter` with QoS 1; true once subscribed.
    bool subscribe(int port, const std::string& filter, const std::string& user = "",
                   const std::string& password = "");
    std::vector<MqttMessage> messages() const;
    // Waits until `condition` holds for the messages received so far, at most `limit`.
    bool wait_for(const std::function<bool(const std::vector<MqttMessage>&)>& condition,
                  std::chrono::seconds limit);

  private:
    static void on_message(mosquitto*, void* self, const struct mosquitto_message* message);
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int, int, const int*);

    mosquitto* client_ = nullptr;
    std::string filter_;
    mutable std::mutex mtx_;
    std::condition_variable changed_;
    std::vector<MqttMessage> messages_;
    bool subscribed_ = false;
};

// The payloads of the messages on `topic`, in arrival order.
std::vector<std::string> payloads_on(const std::vector<MqttMessage>& messages,
                                     const std::string& topic);
