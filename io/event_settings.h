// The settings of detection events, read from the environment: the camera's name, the event
// pictures' retention, and the MQTT broker (optional). A setting that is wrong stops the start
// with a message that names it; the password is read from its file and never appears in one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct BrokerSettings {
    bool enabled = false;  // LPD_CAM_MQTT_URL is set
    bool tls = false;      // mqtts://
    std::string host;
    int port = 0;
    std::string ca_file;   // empty: the system's certificate authorities
    std::string user;      // empty: no login
    std::string password;  // from LPD_CAM_MQTT_PASSWORD_FILE
    bool password_set = false;
    std::string prefix = "lpd_cam";
    bool discovery = false;  // Home Assistant's discovery messages
    std::string discovery_prefix = "homeassistant";
    size_t queue_limit = 1000;  // events waiting for the broker
};

struct EventSettings {
    std::string camera;  // LPD_CAM_NAME, by default the host name
    size_t pictures_max = 1000;                 // picture files kept in events/
    size_t pictures_max_bytes = 200ull << 20;   // and their total size
    BrokerSettings broker;
};

// Looks up one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Reads every setting through `env` (getenv by default). False with `error` set to one line that
// names the setting when one is unusable.
bool read_event_settings(EventSettings& settings, std::string& error,
                         const EnvLookup& env = ::getenv);

// Whether `level` may stand as one level of an MQTT topic that is also published to: not empty,
// no '/', '+', '#', no control characters, valid UTF-8 and at most 64 bytes.
bool safe_topic_level(const std::string& level);
