// The detection events' settings from the environment: defaults, every accepted form, and a clear
// error naming the setting for each unusable one (never with the password in it).
#include "io/event_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>

#include "tests/io/scratch_dir.h"

namespace {

using Vars = std::map<std::string, std::string>;

// The returned function keeps a reference to the map and hands out pointers into its strings, so
// the map has to outlive it and stay unchanged. A missing name gives a null pointer, as getenv
// does, which differs from a variable set to an empty text: the first leads to the default, the
// second is refused for LPD_CAM_NAME.
EnvLookup lookup(const Vars& vars) {
    return [&vars](const char* name) -> const char* {
        const auto found = vars.find(name);
        return found == vars.end() ? nullptr : found->second.c_str();
    };
}

TEST(EventSettings, Defaults) {
    const Vars none;
    EventSettings s;
    std::string error;
    ASSERT_TRUE(read_event_settings(s, error, lookup(none))) << error;
    // A host name that is cut off may come without its terminating zero. The zero-filled array and
    // the length shortened by one keep the text terminated in that case.
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(s.camera, host);
    EXPECT_FALSE(s.broker.enabled);
    EXPECT_EQ(s.broker.prefix, "lpd_cam");
    EXPECT_EQ(s.pictures_max, 1000u);
    // The limit is held in bytes: 200 << 20 is 209715200.
    EXPECT_EQ(s.pictures_max_bytes, 200u << 20);
}

TEST(EventSettings, AcceptedForms) {
    // Without a port the scheme decides: 1883 for mqtt and 8883 for mqtts. A closing slash is
    // accepted, and the brackets around an IPv6 address are not part of the host.
    const struct {
        Vars vars;
        bool tls;
        std::string host;
        int port;
    } cases[] = {
        {{{"LPD_CAM_MQTT_URL", "mqtt://broker.local"}}, false, "broker.local", 1883},
        {{{"LPD_CAM_MQTT_URL", "mqtt://10.0.0.5:1884/"}}, false, "10.0.0.5", 1884},
        {{{"LPD_CAM_MQTT_URL", "mqtts://broker"}}, true, "broker", 8883},
        {{{"LPD_CAM_MQTT_URL", "mqtts://[::1]:8884"}}, true, "::1", 8884},
    };
    for (const auto& c : cases) {
        // These rows hold a single variable, so the first value of the map is the URL.
        SCOPED_TRACE(c.vars.begin()->second);
        EventSettings s;
        std::string error;
        ASSERT_TRUE(read_event_settings(s, error, lookup(c.vars))) << error;
        EXPECT_TRUE(s.broker.enabled);
        EXPECT_EQ(s.broker.tls, c.tls);
        EXPECT_EQ(s.broker.host, c.host);
        EXPECT_EQ(s.broker.port, c.port);
    }
    // The name may hold blanks and UTF-8 letters beyond ASCII, and the prefix may have several
    // levels separated by a slash.
    const Vars many = {{"LPD_CAM_MQTT_URL", "mqtt://b:1"},
                       {"LPD_CAM_NAME", "Einfahrt Süd"},
                       {"LPD_CAM_MQTT_PREFIX", "site-4/cams"},
                       {"LPD_CAM_MQTT_DISCOVERY", "1"},
                       {"LPD_CAM_MQTT_QUEUE", "50"},
                       {"LPD_CAM_EVENT_PICTURES_MAX", "20"},
                       {"LPD_CAM_EVENT_PICTURES_MAX_MB", "3"}};
    EventSettings s;
    std::string error;
    ASSERT_TRUE(read_event_settings(s, error, lookup(many))) << error;
    EXPECT_EQ(s.camera, "Einfahrt Süd");
    EXPECT_EQ(s.broker.prefix, "site-4/cams");
    EXPECT_TRUE(s.broker.discovery);
    EXPECT_EQ(s.broker.queue_limit, 50u);
    EXPECT_EQ(s.pictures_max, 20u);
    // The setting is given in units of 1 << 20 bytes, so "3" becomes 3145728.
    EXPECT_EQ(s.pictures_max_bytes, 3u << 20);
}

TEST(EventSettings, PasswordComesFromItsFileWithoutTheLineEnd) {
    ScratchDir dir;
    const std::string file = dir.path() + "/password";
    // Both characters of the line end have to go, while the blank inside the password stays.
    std::ofstream(file) << "s3cr et\r\n";
    const Vars vars = {{"LPD_CAM_MQTT_URL", "mqtt://b"},
                       {"LPD_CAM_MQTT_USER", "cam"},
                       {"LPD_CAM_MQTT_PASSWORD_FILE", file}};
    EventSettings s;
    std::string error;
    ASSERT_TRUE(read_event_settings(s, error, lookup(vars))) << error;
    EXPECT_EQ(s.broker.user, "cam");
    EXPECT_EQ(s.broker.password, "s3cr et");
    EXPECT_TRUE(s.broker.password_set);
}

TEST(EventSettings, UnusableSettingsAreNamed) {
    ScratchDir dir;
    const std::string ca = dir.path() + "/ca.pem";
    // The file can be read, so the rows that use it fail because of the combination of settings
    // and not because of the file.
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
    // Nothing creates this path, so opening it fails with "No such file".
    const std::string missing = dir.path() + "/missing";
    // A slash separates the levels of an MQTT topic and '+' and '#' are its wildcards, which is
    // why a name with one of them is refused. The byte 0xff cannot occur in UTF-8. For the port
    // both ends of the range are tried, 0 and 70000, as well as a text that is no number and an
    // empty one.
    const struct {
        Vars vars;
        // A part that the message has to contain, not the whole message: the setting's name and,
        // where it matters, the value or the reason.
        std::string error;
    } cases[] = {
        {{{"LPD_CAM_NAME", "gate/1"}}, "LPD_CAM_NAME \"gate/1\""},
        {{{"LPD_CAM_NAME", "gate+"}}, "LPD_CAM_NAME \"gate+\""},
        {{{"LPD_CAM_NAME", "#"}}, "LPD_CAM_NAME \"#\""},
        {{{"LPD_CAM_NAME", ""}}, "LPD_CAM_NAME \"\""},
        {{{"LPD_CAM_NAME", "a\tb"}}, "LPD_CAM_NAME"},
        {{{"LPD_CAM_NAME", "bad\xff"}}, "LPD_CAM_NAME"},
        {{{"LPD_CAM_NAME", std::string(65, 'a')}}, "LPD_CAM_NAME"},
        {{{"LPD_CAM_MQTT_URL", "http://b"}}, "LPD_CAM_MQTT_URL \"http://b\": expected mqtt://"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://"}}, "LPD_CAM_MQTT_URL \"mqtt://\": no host"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b:0"}}, "the port is not a whole number from 1 to 65535"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b:70000"}}, "the port is not a whole number"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b:x1"}}, "the port is not a whole number"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b:"}}, "the port is empty"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://u:p@b"}}, "the login goes in LPD_CAM_MQTT_USER"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b/x"}}, "no host name has"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://[::1"}}, "unclosed '['"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_CA", ca}},
         "LPD_CAM_MQTT_CA is set but LPD_CAM_MQTT_URL is not mqtts://"},
        {{{"LPD_CAM_MQTT_URL", "mqtts://b"}, {"LPD_CAM_MQTT_CA", missing}},
         "LPD_CAM_MQTT_CA \"" + missing + "\" cannot be read"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_PASSWORD_FILE", ca}},
         "LPD_CAM_MQTT_PASSWORD_FILE is set without LPD_CAM_MQTT_USER"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"},
          {"LPD_CAM_MQTT_USER", "u"},
          {"LPD_CAM_MQTT_PASSWORD_FILE", missing}},
         "LPD_CAM_MQTT_PASSWORD_FILE \"" + missing + "\" cannot be read: No such file"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_PREFIX", "a//b"}}, "LPD_CAM_MQTT_PREFIX"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_PREFIX", "cams/#"}},
         "LPD_CAM_MQTT_PREFIX \"cams/#\""},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_PREFIX", ""}}, "LPD_CAM_MQTT_PREFIX"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_DISCOVERY", "yes"}},
         "LPD_CAM_MQTT_DISCOVERY \"yes\": expected 1 or 0"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://b"}, {"LPD_CAM_MQTT_QUEUE", "0"}}, "LPD_CAM_MQTT_QUEUE \"0\""},
        {{{"LPD_CAM_EVENT_PICTURES_MAX", "-1"}}, "LPD_CAM_EVENT_PICTURES_MAX \"-1\""},
        {{{"LPD_CAM_EVENT_PICTURES_MAX_MB", "1e3"}}, "LPD_CAM_EVENT_PICTURES_MAX_MB \"1e3\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A new object for each row, so that nothing read for one row can affect the next.
        EventSettings s;
        std::string error;
        // A failed expectation does not end the loop, so one run shows the result of all rows; the
        // trace tells which row it was.
        EXPECT_FALSE(read_event_settings(s, error, lookup(c.vars)));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
