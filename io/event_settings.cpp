/*
 * Turns environment variables into checked settings for the camera name, the picture limits and
 * the MQTT broker. read_event_settings() takes them in that order and stops at the first unusable
 * one, leaving one line in `error`; the settings may then be partly filled and are not to be used.
 * Optional values that are unset keep the defaults of the structs. The broker part is read only
 * when a URL is given, and the URL comes first because the certificate check depends on its
 * scheme.
 */
#include "io/event_settings.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr size_t max_password_bytes = 65535;  // what an MQTT connect packet can carry

// Whether `text` is valid UTF-8 without control characters.
bool printable_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Control bytes are refused here, before the lead byte tells how many continuation bytes
        // follow.
        if (c < 0x20 || c == 0x7F) return false;
        size_t more = 0;
        if (c < 0x80) {
            // The lead byte gives the number of bytes still to come: 0xC3 0xA9 has more = 1, so i
            // advances by 2. 0xC0 and 0xC1 could only start overlong forms, and lead bytes above
            // 0xF4 would lie beyond the last Unicode code point; both end in the final branch.
            more = 0;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            more = 1;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            more = 3;
        } else {
            return false;
        }
        if (i + more >= text.size()) return false;  // cut short
        for (size_t k = 1; k <= more; ++k) {
            // Continuation bytes have the bit pattern 10xxxxxx.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

// A whole number from `low` to `high`; false when the text is anything else.
bool whole_number(const char* text, unsigned long long low, unsigned long long high,
                  unsigned long long& value) {
    // strtoull itself would accept leading spaces and a sign, and would turn "-1" into a huge
    // number, so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = strtoull(text, &end, 10);
    // The end test refuses "80x", and errno reports a number too large for the type. `value` is
    // written even when the result is false.
    return *end == '\0' && errno == 0 && value >= low && value <= high;
}

std::string host_name() {
    // The buffer is zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even if it was cut. A failure gives an empty name, which read_event_settings()
    // then refuses.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// mqtt://host[:port] or mqtts://host[:port], host a name, an IPv4 address or an IPv6 address in
// brackets; a trailing '/' is allowed.
bool parse_url(const std::string& url, BrokerSettings& broker, std::string& error) {
    const auto fail = [&](const char* why) {
        error = "LPD_CAM_MQTT_URL \"" + url + "\": " + why;
        return false;
    };
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        broker.tls = false;
        broker.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        broker.tls = true;
        broker.port = 8883;
    } else {
        return fail("expected mqtt://host:port or mqtts://host:port");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos)
        return fail("the login goes in LPD_CAM_MQTT_USER and LPD_CAM_MQTT_PASSWORD_FILE");
    std::string port_text;
    // An IPv6 address holds colons itself, so the port is looked for only after the ']'.
    // "[::1]:1884" gives the host "::1" and the port 1884.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return fail("unclosed '[' of an IPv6 address");
        broker.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("expected ':' and a port after the address");
            port_text = after.substr(1);
            if (port_text.empty()) return fail("the port is empty");
        }
        for (const char c : broker.host) {
            if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return fail("not an IPv6 address in brackets");
        }
    } else {
        // Without a colon the position is npos and substr takes the whole text. With several
        // colons the split is at the first, and whole_number() refuses the remainder, such as
        // "1:2".
        const size_t colon = rest.find(':');
        broker.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) return fail("the port is empty");
        }
        // A path after the host fails here too, since '/' is not among the allowed characters.
        for (const char c : broker.host) {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
                return fail("the host holds a character that no host name has");
        }
    }
    if (broker.host.empty()) return fail("no host");
    // With no port in the URL, the default set with the scheme stays: 1883, or 8883 with TLS.
    if (!port_text.empty()) {
        unsigned long long port = 0;
        if (!whole_number(port_text.c_str(), 1, 65535, port))
            return fail("the port is not a whole number from 1 to 65535");
        broker.port = static_cast<int>(port);
    }
    return true;
}

bool read_password(const std::string& path, std::string& password, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "LPD_CAM_MQTT_PASSWORD_FILE \"" + path + "\" cannot be read: " + strerror(errno);
        return false;
    }
    password.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "LPD_CAM_MQTT_PASSWORD_FILE \"" + path + "\" cannot be read";
        return false;
    }
    // The line end that an editor or echo puts after the password is not part of it.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    // Measured after the line end is removed, so a password of exactly 65535 bytes followed by a
    // newline is accepted.
    if (password.size() > max_password_bytes) {
        error = "LPD_CAM_MQTT_PASSWORD_FILE \"" + path + "\" holds more than 65535 bytes";
        return false;
    }
    return true;
}

bool safe_prefix(const std::string& prefix) {
    if (prefix.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = prefix.find('/', start);
        // For "site/gate" the levels are "site" (start 0, slash 4) and "gate" (start 5, no slash,
        // where the count runs past the end and substr stops there). A leading, doubled or
        // trailing '/' gives an empty level, which is refused.
        if (!safe_topic_level(prefix.substr(start, slash - start))) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// An optional setting that is a whole number from `low` (at least 1) to `high`: 0 when it is not
// set; false with the error when it is set to anything else.
bool read_count(const EnvLookup& env, const char* name, unsigned long long low,
                unsigned long long high, unsigned long long& value, std::string& error) {
    value = 0;
    const char* text = env(name);
    // A variable that is set but empty is an error here, unlike the URL and the file settings,
    // where empty means not set.
    if (text == nullptr || whole_number(text, low, high, value)) return true;
    error = std::string(name) + " \"" + text + "\": expected a whole number from " +
            std::to_string(low) + " to " + std::to_string(high);
    return false;
}

// An optional setting of topic levels, such as "lpd_cam" or "site/gate": `prefix` is left alone
// when it is not set; false with the error when it is not such levels.
bool read_prefix(const EnvLookup& env, const char* name, std::string& prefix, std::string& error) {
    const char* text = env(name);
    if (text == nullptr) return true;
    if (!safe_prefix(text)) {
        error = std::string(name) + " \"" + text +
                "\": topic levels must be non-empty, without '+', '#' or control characters";
        return false;
    }
    prefix = text;
    return true;
}

bool read_broker(BrokerSettings& broker, std::string& error, const EnvLookup& env) {
    const char* url = env("LPD_CAM_MQTT_URL");
    // Without a URL the broker stays disabled, and the other MQTT variables are not even looked
    // at, so mistakes in them go unreported.
    if (url == nullptr || *url == '\0') return true;
    broker.enabled = true;
    if (!parse_url(url, broker, error)) return false;

    if (const char* ca = env("LPD_CAM_MQTT_CA"); ca != nullptr && *ca != '\0') {
        if (!broker.tls) {
            error = "LPD_CAM_MQTT_CA is set but LPD_CAM_MQTT_URL is not mqtts://";
            return false;
        }
        // Tested now so that an unreadable file stops the start with a message rather than showing
        // up at the first connection.
        if (access(ca, R_OK) != 0) {
            error = std::string("LPD_CAM_MQTT_CA \"") + ca + "\" cannot be read: " + strerror(errno);
            return false;
        }
        broker.ca_file = ca;
    }
    if (const char* user = env("LPD_CAM_MQTT_USER"); user != nullptr) broker.user = user;
    if (const char* file = env("LPD_CAM_MQTT_PASSWORD_FILE"); file != nullptr && *file != '\0') {
        if (broker.user.empty()) {
            error = "LPD_CAM_MQTT_PASSWORD_FILE is set without LPD_CAM_MQTT_USER";
            return false;
        }
        if (!read_password(file, broker.password, error)) return false;
        // An empty password file is accepted; this flag tells an empty password from none at all.
        broker.password_set = true;
    }
    if (!read_prefix(env, "LPD_CAM_MQTT_PREFIX", broker.prefix, error)) return false;
    if (const char* discovery = env("LPD_CAM_MQTT_DISCOVERY"); discovery != nullptr) {
        if (strcmp(discovery, "1") != 0 && strcmp(discovery, "0") != 0) {
            error = std::string("LPD_CAM_MQTT_DISCOVERY \"") + discovery + "\": expected 1 or 0";
            return false;
        }
        broker.discovery = strcmp(discovery, "1") == 0;
    }
    if (!read_prefix(env, "LPD_CAM_MQTT_DISCOVERY_PREFIX", broker.discovery_prefix, error))
        return false;
    unsigned long long queue = 0;
    if (!read_count(env, "LPD_CAM_MQTT_QUEUE", 1, 1000000, queue, error)) return false;
    // 0 means not set, so the default limit stays.
    if (queue != 0) broker.queue_limit = static_cast<size_t>(queue);
    return true;
}

}  // namespace

bool safe_topic_level(const std::string& level) {
    // The limit counts bytes, not characters: 32 two-byte characters fit, 33 do not.
    return !level.empty() && level.size() <= 64 &&
           level.find_first_of("/+#") == std::string::npos && printable_utf8(level);
}

bool read_event_settings(EventSettings& settings, std::string& error, const EnvLookup& env) {
    const char* name = env("LPD_CAM_NAME");
    // The host name stands in only for an unset variable; one set to an empty text is refused
    // below.
    settings.camera = name != nullptr ? name : host_name();
    if (!safe_topic_level(settings.camera)) {
        error = "LPD_CAM_NAME \"" + settings.camera +
                "\" (default: the host name) must be 1 to 64 bytes of UTF-8 without '/', '+', "
                "'#' or control characters";
        return false;
    }
    unsigned long long count = 0, mb = 0;
    if (!read_count(env, "LPD_CAM_EVENT_PICTURES_MAX", 1, 10000000, count, error) ||
        !read_count(env, "LPD_CAM_EVENT_PICTURES_MAX_MB", 1, 1000000, mb, error)) {
        return false;
    }
    if (count != 0) settings.pictures_max = static_cast<size_t>(count);
    // Megabytes of 2^20 bytes: 200 becomes 209715200.
    if (mb != 0) settings.pictures_max_bytes = static_cast<size_t>(mb) << 20;
    return read_broker(settings.broker, error, env);
}
