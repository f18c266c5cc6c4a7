// Detection events of the complete application against a real Mosquitto broker that each test
// starts on free loopback ports: the events and the retained topics with their fields, the last
// will after a kill, a broker that goes away and comes back, refused and accepted logins, TLS with
// a certificate authority made by the test; and without a broker, events saved and listed only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <thread>

#include "tests/app/process_runner.h"
#include "tests/io/exposition_check.h"
#include "tests/io/mosquitto_broker.h"
#include "tests/io/mqtt_subscriber.h"
#include "tests/io/ws_test_client.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

namespace {

// The application in the background in its own run directory. ENTER (or SIGKILL, for a run that
// is to be killed) comes with finish() or when the object goes, so a failed check never leaves it
// running.
class AppRun {
  public:
    // Prepares the run directory, picks the port for the pages and starts the application on a
    // second thread, so that the test can watch it while it runs. With killed set, the run ends by
    // SIGKILL instead of ENTER; in both cases it is finish() that sets this off.
    AppRun(Env env, bool with_reader, bool killed = false) {
        prepare_run_directory(dir_.path());
        // The link puts the plate reader's folder into the run directory. A failure to make it is
        // not reported here; a test that waits for a text would then run into its time limit.
        if (with_reader) {
            std::error_code ignored;
            fs::create_directory_symlink(fs::path(RUN_DIR) / "plate_reader",
                                         fs::path(dir_.path()) / "plate_reader", ignored);
        }
        port_ = free_port();
        env.emplace_back("YOLOX_WS_PORT", std::to_string(port_));
        ProcessOptions options;
        options.cwd = dir_.path();
        options.env = std::move(env);
        options.time_limit = 240s;
        if (killed) {
            options.signal = SIGKILL;
            // The lambda holds its own reference to the flag and not to the object, since it is
            // called on the thread that runs the process.
            options.signal_when = [flag = end_] { return flag->load(); };
        } else {
            options.input = "\n";
            options.input_when = [flag = end_] { return flag->load(); };
        }
        // The options are copied into the task, because the constructor's local is gone while the
        // process still runs. The future becomes ready when run_process returns.
        result_ = std::async(std::launch::async,
                             [options] { return run_process(APP_BINARY, options); });
    }
    // Sets the end flag before the members go. A future from std::async waits in its destructor,
    // so without the flag a failed check would hold the test until the process ended some other
    // way. The run directory is still there at this point.
    ~AppRun() { finish(); }

    // Ends the run, waits for it and keeps its result. The future is no longer valid after get(),
    // so a second call, such as the destructor's after an explicit finish, returns the stored
    // result.
    ProcessResult finish() {
        if (!result_.valid()) return finished_;
        end_->store(true);
        finished_ = result_.get();
        return finished_;
    }

    // Fetches a page and parses it without exceptions. Another status than 200 gives null and a
    // body that is not JSON gives a discarded value; neither is an object, so callers test
    // is_object() before they read members.
    json page(const std::string& path) const {
        const HttpAnswer answer = http_get(port_, path);
        return answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
    }
    json state() const { return page("/state"); }
    // Gives an empty array when the page did not answer, so that callers can loop over the result
    // without a check.
    json events() const {
        const json page_ = page("/events");
        return page_.is_object() ? page_["events"] : json::array();
    }
    // Joins the run's log files as they are now, so it can be polled while the application is
    // still writing.
    std::string log() const {
        std::string text;
        for (const auto& file : files_in(dir_.path() + "/logs", ".log")) text += read_file(file);
        return text;
    }
    const std::string& dir() const { return dir_.path(); }
    int port() const { return port_; }

  private:
    // Declared first and so destroyed last: the directory outlives the future, whose destructor
    // may still wait for the process running in it.
    TempDir dir_;
    int port_ = 0;
    std::shared_ptr<std::atomic<bool>> end_ = std::make_shared<std::atomic<bool>>(false);
    std::future<ProcessResult> result_;
    ProcessResult finished_;
};

// Parses the payloads on one topic in the order they arrived. A payload that is not JSON becomes a
// discarded value instead of an exception.
std::vector<json> events_of(const std::vector<MqttMessage>& messages, const std::string& topic) {
    std::vector<json> events;
    for (const std::string& payload : payloads_on(messages, topic))
        events.push_back(json::parse(payload, nullptr, false));
    return events;
}

bool has_event(const std::vector<json>& events, const std::function<bool(const json&)>& what) {
    return std::any_of(events.begin(), events.end(), what);
}

// The newest payload on a topic, which for a retained topic is its present value. It is empty
// while nothing has arrived, so the waits can call it from the start.
std::string last_payload(const std::vector<MqttMessage>& messages, const std::string& topic) {
    const std::vector<std::string> all = payloads_on(messages, topic);
    return all.empty() ? std::string() : all.back();
}

// The broker's own folder in the test's.
std::string broker_dir(const TempDir& dir) {
    const std::string path = dir.path() + "/broker";
    fs::create_directories(path);
    return path;
}

// UTC with milliseconds in a fixed width, so that comparing two such texts also compares the
// times.
const std::regex iso_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Every field of one event as the issue lists them.
void check_event_fields(const json& e, const std::string& camera) {
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e.is_object());
    std::vector<std::string> keys;
    for (const auto& item : e.items()) keys.push_back(item.key());
    // Text and text_prob come as a pair: an event has nine members before its plate is read and
    // eleven after.
    const bool read = e.contains("text");
    std::vector<std::string> expected = {"type", "camera", "track", "start", "end", "time", "box",
                                         "score"};
    if (read) expected.insert(expected.end(), {"text", "text_prob"});
    expected.push_back("pictures");
    // nlohmann's json orders members by name; compare as sets, the order is the writer's.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    // Comparing the complete list of names also catches a member that was added, not just one that
    // is missing.
    EXPECT_EQ(keys, expected);
    const std::string type = e["type"];
    EXPECT_TRUE(type == "new" || type == "update" || type == "end");
    EXPECT_EQ(e["camera"], camera);
    EXPECT_GE(e["track"].get<int>(), 1);
    EXPECT_TRUE(std::regex_match(e["start"].get<std::string>(), iso_time));
    EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), iso_time));
    if (type == "end") {
        ASSERT_TRUE(e["end"].is_string());
        EXPECT_TRUE(std::regex_match(e["end"].get<std::string>(), iso_time));
        // A comparison of texts, valid because both have just matched the fixed-width format. An
        // event may start and end in the same millisecond.
        EXPECT_GE(e["end"].get<std::string>(), e["start"].get<std::string>());
    } else {
        EXPECT_TRUE(e["end"].is_null());
    }
    EXPECT_GT(e["box"]["w"].get<int>(), 0);
    EXPECT_GT(e["box"]["h"].get<int>(), 0);
    EXPECT_GT(e["score"].get<double>(), 0.5);
    EXPECT_LE(e["score"].get<double>(), 1.0);
    if (read) {
        EXPECT_TRUE(std::regex_match(e["text"].get<std::string>(), std::regex("[A-Z0-9]+")));
        EXPECT_GE(e["text_prob"].get<double>(), 0.5);
    }
    // Pictures may be null, but when present both names are checked. They are made of a UTC time,
    // the track and the kind, as in 20240305T070809.123Z-t7-crop.jpg.
    if (!e["pictures"].is_null()) {
        EXPECT_TRUE(std::regex_match(e["pictures"]["crop"].get<std::string>(),
                                     std::regex(R"(\d{8}T\d{6}\.\d{3}Z-t\d+-crop\.jpg)")));
        EXPECT_TRUE(std::regex_match(e["pictures"]["frame"].get<std::string>(),
                                     std::regex(R"(\d{8}T\d{6}\.\d{3}Z-t\d+-frame\.jpg)")));
    }
}

// Fetches a picture and decodes it. A status other than 200, another content type or bytes that do
// not decode all give an empty matrix, so callers need just one check.
cv::Mat picture_from(int port, const std::string& path) {
    const HttpAnswer answer = http_get(port, path);
    if (answer.status != 200 || header_value(answer.headers, "content-type") != "image/jpeg")
        return {};
    const std::vector<unsigned char> bytes(answer.body.begin(), answer.body.end());
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

}  // namespace

TEST(MqttEvents, EventsAndRetainedTopicsReachTheBrokerWithTheirFields) {
    TempDir dir;
    MosquittoBroker broker(broker_dir(dir));
    ASSERT_TRUE(broker.start());
    MqttSubscriber sub;
    ASSERT_TRUE(sub.subscribe(broker.port(), "#"));

    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    AppRun app({{"LPD_CAM_MQTT_URL", url}, {"LPD_CAM_NAME", "gate-1"},
                {"LPD_CAM_MQTT_DISCOVERY", "1"}},
               true);
    const std::string base = "lpd_cam/gate-1/";
    // A plate that passed: its track's end, and a text read on the way. The latest plate and
    // snapshot topics may run ahead of the events still waiting for their turn, or behind them,
    // so the wait lasts until both have come and the event that carried the text too.
    std::vector<MqttMessage> messages;  // those that met the wait
    ASSERT_TRUE(sub.wait_for(
        [&](const std::vector<MqttMessage>& received) {
            const auto events = events_of(received, base + "events");
            const std::string plate = last_payload(received, base + "plate");
            const bool met =
                has_event(events, [](const json& e) { return e["type"] == "end"; }) &&
                has_event(events, [](const json& e) { return e.contains("text"); }) &&
                !plate.empty() &&
                has_event(events, [&](const json& e) { return e.value("text", "") == plate; }) &&
                !last_payload(received, base + "snapshot").empty();
            if (met) messages = received;
            return met;
        },
        150s))
        << app.log();

    const auto events = events_of(messages, base + "events");
    std::map<int, std::vector<std::string>> kinds;  // per track, in arrival order
    for (const json& e : events) {
        check_event_fields(e, "gate-1");
        kinds[e["track"].get<int>()].push_back(e["type"]);
    }
    for (const auto& [track, list] : kinds) {
        SCOPED_TRACE(track);
        EXPECT_EQ(list.front(), "new");
        for (size_t i = 1; i < list.size(); ++i) {
            EXPECT_NE(list[i], "new");
            if (list[i - 1] == "end") ADD_FAILURE() << "an event after the end";
        }
    }
    EXPECT_EQ(payloads_on(messages, base + "availability").front(), "online");
    // The latest text is one that an event carried; the snapshot is a JPEG crop.
    const std::string plate = last_payload(messages, base + "plate");
    EXPECT_TRUE(has_event(events, [&](const json& e) { return e.value("text", "") == plate; }))
        << plate;
    const std::string snapshot = last_payload(messages, base + "snapshot");
    const cv::Mat crop = cv::imdecode(std::vector<unsigned char>(snapshot.begin(), snapshot.end()),
                                      cv::IMREAD_COLOR);
    EXPECT_FALSE(crop.empty());
    EXPECT_LT(crop.cols, 640);

    // Home Assistant's discovery of the two sensors.
    const json sensor = json::parse(
        last_payload(messages, "homeassistant/sensor/lpd_cam_gate-1/last_plate/config"), nullptr,
        false);
    ASSERT_TRUE(sensor.is_object());
    EXPECT_EQ(sensor["state_topic"], base + "plate");
    EXPECT_EQ(sensor["availability_topic"], base + "availability");
    const json online = json::parse(
        last_payload(messages, "homeassistant/binary_sensor/lpd_cam_gate-1/online/config"),
        nullptr, false);
    ASSERT_TRUE(online.is_object());
    EXPECT_EQ(online["state_topic"], base + "availability");
    EXPECT_EQ(online["payload_on"], "online");
    EXPECT_EQ(online["payload_off"], "offline");
    EXPECT_EQ(sensor["device"]["identifiers"], online["device"]["identifiers"]);

    // The state document comes with the connection; the pages show the link.
    const json published_state = json::parse(last_payload(messages, base + "state"), nullptr, false);
    ASSERT_TRUE(published_state.is_object());
    EXPECT_TRUE(published_state.contains("frames_captured"));
    const json state = app.state();
    EXPECT_EQ(state["events"]["broker"], "connected") << state.dump();
    EXPECT_EQ(state["events"]["dropped"], 0);
    const Exposition metrics = check_exposition(http_get(app.port(), "/metrics").body);
    ASSERT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.values.at("lpd_cam_broker_connected"), 1);
    EXPECT_GE(metrics.values.at("lpd_cam_events_total"), events.size());

    // The events page lists what the broker received, newest first (the reverse of their
    // arrival), with pictures that it serves.
    const json page = app.events();
    ASSERT_GE(page.size(), 2u);
    std::vector<long> arrival;  // of each listed event, in the page's order
    EXPECT_TRUE(wait_for(
        [&] {
            const auto now = events_of(sub.messages(), base + "events");
            arrival.clear();
            for (const json& e : page) {
                const auto at = std::find(now.begin(), now.end(), e);
                if (at == now.end()) return false;
                arrival.push_back(at - now.begin());
            }
            return true;
        },
        30s));
    EXPECT_TRUE(std::is_sorted(arrival.rbegin(), arrival.rend()));
    const auto with_pictures = std::find_if(page.begin(), page.end(), [](const json& e) {
        return !e["pictures"].is_null();
    });
    ASSERT_NE(with_pictures, page.end());
    const cv::Mat saved_crop =
        picture_from(app.port(), "/events/" + (*with_pictures)["pictures"]["crop"].get<std::string>());
    const cv::Mat saved_frame = picture_from(
        app.port(), "/events/" + (*with_pictures)["pictures"]["frame"].get<std::string>());
    EXPECT_FALSE(saved_crop.empty());
    EXPECT_EQ(saved_frame.cols, 640);
    EXPECT_EQ(saved_frame.rows, 480);
    EXPECT_TRUE(fs::exists(fs::path(app.dir()) / "events" /
                           (*with_pictures)["pictures"]["crop"].get<std::string>()));

    // A clean end says "offline" itself.
    const ProcessResult r = app.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sub.wait_for(
        [&](const std::vector<MqttMessage>& m) {
            return last_payload(m, base + "availability") == "offline";
        },
        20s));
}

// A client leaves its last will with the broker when it connects, and the broker publishes it when
// the connection breaks without a proper goodbye. SIGKILL gives the application no chance to send
// one.
TEST(MqttEvents, LastWillSaysOfflineAfterTheApplicationIsKilled) {
    TempDir dir;
    MosquittoBroker broker(broker_dir(dir));
    ASSERT_TRUE(broker.start());
    MqttSubscriber sub;
    ASSERT_TRUE(sub.subscribe(broker.port(), "lpd_cam/#"));
    AppRun app({{"LPD_CAM_MQTT_URL", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                {"LPD_CAM_NAME", "door"}},
               false, true);
    const std::string availability = "lpd_cam/door/availability";
    // The kill has to wait for this: before the connection stands, the broker holds no will to
    // publish.
    ASSERT_TRUE(sub.wait_for(
        [&](const std::vector<MqttMessage>& m) { return last_payload(m, availability) == "online"; },
        60s));
    const ProcessResult r = app.finish();  // SIGKILL: no goodbye of its own
    // A run ended by the signal has no exit status of its own and is reported as -1.
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(sub.wait_for(
        [&](const std::vector<MqttMessage>& m) { return last_payload(m, availability) == "offline"; },
        60s));
    // Retained: a subscriber that comes later learns it at once.
    MqttSubscriber later;
    ASSERT_TRUE(later.subscribe(broker.port(), availability));
    EXPECT_TRUE(later.wait_for(
        [&](const std::vector<MqttMessage>& m) {
            // The retained flag tells a stored message from a live one: the broker sets it when it
            // answers a new subscription from its store. The first subscriber, already there when
            // the will was published, could not show this.
            return !m.empty() && m.back().payload == "offline" && m.back().retained;
        },
        10s));
}

TEST(MqttEvents, BrokerAwayAndBackGetsTheEventsOfTheGap) {
    TempDir dir;
    MosquittoBroker broker(broker_dir(dir));
    ASSERT_TRUE(broker.start());
    // A lasting session: the restarted broker keeps for it what arrives before it is back.
    MqttSubscriber sub("gap-test-subscriber");
    ASSERT_TRUE(sub.subscribe(broker.port(), "lpd_cam/#"));
    AppRun app({{"LPD_CAM_MQTT_URL", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                {"LPD_CAM_NAME", "lane-2"}},
               false);
    const std::string topic = "lpd_cam/lane-2/events";
    // One event has to get through first, so that what follows is a broken connection and not one
    // that never came about.
    ASSERT_TRUE(sub.wait_for(
        [&](const std::vector<MqttMessage>& m) { return !payloads_on(m, topic).empty(); }, 120s))
        << app.log();

    broker.stop();
    // The counts from which the progress during the gap is measured, taken once the broker is
    // down.
    const json before = app.state();
    ASSERT_TRUE(before.is_object());
    const uint64_t events_before = before["events"]["total"];
    const uint64_t presented_before = before["frames_presented"];
    // While the broker is away, events are made and the stream goes on.
    json during;
    EXPECT_TRUE(wait_for(
        [&] {
            // Asked again until it shows the lost link, two more events and over 60 more frames:
            // from 3 events and 200 frames, at least 5 and 261. The test for an object comes first
            // because a page that was not answered has no members to read.
            during = app.state();
            return during.is_object() && during["events"]["broker"] == "disconnected" &&
                   during["events"]["total"].get<uint64_t>() >= events_before + 2 &&
                   during["frames_presented"].get<uint64_t>() > presented_before + 60;
        },
        120s))
        << during.dump();

    // The application still has the URL from its start, so the broker must come back on the same
    // port.
    ASSERT_TRUE(broker.start());
    // Every event the page lists (those of the gap among them) reaches the subscriber.
    std::vector<std::string> missing;
    EXPECT_TRUE(wait_for(
        [&] {
            // Events are compared by their dumped text. That works because nlohmann's json orders
            // the members by name, so equal events give equal text whatever order they were sent
            // in.
            std::set<std::string> received;
            for (const json& e : events_of(sub.messages(), topic)) received.insert(e.dump());
            missing.clear();
            // The page is read anew on each attempt, so events made after the broker's return have
            // to arrive as well.
            for (const json& e : app.events()) {
                if (!received.count(e.dump())) missing.push_back(e.dump());
            }
            return missing.empty();
        },
        90s))
        << missing.size() << " missing, first " << (missing.empty() ? "" : missing.front());
    const json after = app.state();
    // Nothing dropped: the events of the gap were held until the broker was back.
    EXPECT_EQ(after["events"]["dropped"], 0);
    EXPECT_EQ(after["events"]["broker"], "connected");
    // The searched text stops before the port, which differs from run to run.
    EXPECT_NE(app.log().find("MQTT: no connection to 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(app.finish().status, 0);
}

// A login the broker accepts gets the camera online; a refused one is logged once with the
// broker's reason, and the application runs on. The password never appears in any output.
TEST(MqttEvents, LoginsAcceptedAndRefused) {
    struct Case {
        const char* password;
        bool accepted;
    };
    // Each case has its own directory, broker and application, so that no log line or retained
    // message of the first can count for the second.
    for (const Case& c : {Case{"right-horse-battery", true}, Case{"wrong-staple-4711", false}}) {
        SCOPED_TRACE(c.password);
        TempDir dir;
        const std::string passwords = broker_dir(dir) + "/passwords";
        // The broker knows the right password in both cases; what differs is the password given to
        // the application.
        ASSERT_EQ(run_shell("mosquitto_passwd -b -c " + passwords +
                            " camera right-horse-battery 2>/dev/null"),
                  0);
        BrokerOptions options;
        options.password_file = passwords;
        MosquittoBroker broker(broker_dir(dir), options);
        ASSERT_TRUE(broker.start());
        MqttSubscriber sub;
        // The subscriber logs in with the right password in both cases, so it does not depend on
        // the application's login.
        ASSERT_TRUE(sub.subscribe(broker.port(), "lpd_cam/#", "camera", "right-horse-battery"));
        const std::string password_file = dir.path() + "/mqtt-password";
        // The file ends with a newline, as an editor would leave it. The accepted case passes only
        // if that newline is not taken as part of the password.
        std::ofstream(password_file) << c.password << "\n";
        AppRun app({{"LPD_CAM_MQTT_URL", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                    {"LPD_CAM_NAME", "yard"},
                    {"LPD_CAM_MQTT_USER", "camera"},
                    {"LPD_CAM_MQTT_PASSWORD_FILE", password_file}},
                   false);
        if (c.accepted) {
            EXPECT_TRUE(sub.wait_for(
                [&](const std::vector<MqttMessage>& m) {
                    return last_payload(m, "lpd_cam/yard/availability") == "online";
                },
                60s));
        } else {
            const std::string refusal = "MQTT: the broker 127.0.0.1:" +
                                        std::to_string(broker.port()) +
                                        " refused the connection: Connection Refused: not authorised.";
            // The log is polled because the refusal comes at some moment after the start, once the
            // broker has answered.
            EXPECT_TRUE(wait_for([&] { return app.log().find(refusal) != std::string::npos; },
                                   60s))
                << app.log();
            // It runs on: frames keep coming and the page says the broker is not connected. A
            // page that a busy machine does not answer in time is asked again.
            json first;
            // The assignment inside the condition keeps the first answer that is an object as the
            // starting point for the frame count.
            ASSERT_TRUE(wait_for([&] { return (first = app.state()).is_object(); }, 60s));
            EXPECT_TRUE(wait_for(
                [&] {
                    // More than 30 frames beyond the first answer show that the refused login does
                    // not hold up the pictures.
                    const json now = app.state();
                    return now.is_object() && now["frames_presented"].get<uint64_t>() >
                                                  first["frames_presented"].get<uint64_t>() + 30;
                },
                60s));
            EXPECT_EQ(app.state()["events"]["broker"], "disconnected");
            // Counted after those frames, so a line repeated in the meantime would show.
            EXPECT_EQ(count_of(app.log(), "refused the connection"), 1u);
        }
        const ProcessResult r = app.finish();
        EXPECT_EQ(r.status, 0);
        // Searched after the process has ended, so that the lines of its shutdown are covered too.
        // The log files remain until the object goes.
        for (const std::string& output : {r.out, r.err, app.log()})
            EXPECT_EQ(output.find(c.password), std::string::npos);
    }
}

// mqtts:// with the certificate authority that signed the broker's certificate connects; with
// another one the certificate is refused, the log says so, and nothing is published.
TEST(MqttEvents, TlsWithTheTestsOwnCertificateAuthority) {
    TempDir dir;
    const std::string d = dir.path();
    const std::string make =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.crt -days 2 -subj '/CN=lpd test CA' "
        "&& openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout other.key -out other.crt -days 2 -subj '/CN=another CA' "
        "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=localhost' "
        "&& printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.cnf "
        "&& openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
        "-out server.crt -days 2 -extfile san.cnf";
    // The commands are chained with &&, so the first that fails ends the chain and gives a status
    // other than 0.
    ASSERT_EQ(run_shell("(" + make + ") >/dev/null 2>&1"), 0);
    BrokerOptions options;
    options.ca_file = d + "/ca.crt";
    options.cert_file = d + "/server.crt";
    options.key_file = d + "/server.key";
    MosquittoBroker broker(broker_dir(dir), options);
    ASSERT_TRUE(broker.start()) << broker.log();
    MqttSubscriber sub;
    // Uses the broker's port without TLS, so the subscriber sees what is published whatever
    // becomes of the application's certificate check.
    ASSERT_TRUE(sub.subscribe(broker.port(), "lpd_cam/#"));

    const std::string url = "mqtts://localhost:" + std::to_string(broker.tls_port());
    {
        // The block ends this run before the next one starts. The two differ in the authority and
        // in the camera name, which keeps their topics apart.
        AppRun app({{"LPD_CAM_MQTT_URL", url}, {"LPD_CAM_MQTT_CA", d + "/other.crt"},
                    {"LPD_CAM_NAME", "untrusted"}},
                   false);
        EXPECT_TRUE(wait_for(
            [&] { return app.log().find("MQTT: no connection to localhost:") != std::string::npos; },
            60s))
            << app.log();
        EXPECT_EQ(app.state()["events"]["broker"], "disconnected");
        EXPECT_EQ(app.finish().status, 0);
        // Checked after the end, when this run can publish nothing more.
        EXPECT_TRUE(payloads_on(sub.messages(), "lpd_cam/untrusted/availability").empty());
    }
    AppRun app({{"LPD_CAM_MQTT_URL", url}, {"LPD_CAM_MQTT_CA", d + "/ca.crt"},
                {"LPD_CAM_NAME", "trusted"}},
               false);
    EXPECT_TRUE(sub.wait_for(
        [&](const std::vector<MqttMessage>& m) {
            return last_payload(m, "lpd_cam/trusted/availability") == "online";
        },
        60s))
        << app.log();
    EXPECT_EQ(app.finish().status, 0);
}

// A setting that cannot be used stops the start with a line that names it; the password file's
// content never appears.
TEST(MqttEvents, UnusableSettingsStopTheStart) {
    TempDir dir;
    const std::string password_file = dir.path() + "/password";
    std::ofstream(password_file) << "hunter2-secret\n";
    const struct {
        Env env;
        std::string line;
    } cases[] = {
        {{{"LPD_CAM_NAME", "gate/1"}},
         "[ERROR] LPD_CAM_NAME \"gate/1\" (default: the host name) must be 1 to 64 bytes of "
         "UTF-8 without '/', '+', '#' or control characters\n"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://broker:99999"}},
         "[ERROR] LPD_CAM_MQTT_URL \"mqtt://broker:99999\": the port is not a whole number from "
         "1 to 65535\n"},
        {{{"LPD_CAM_MQTT_URL", "mqtt://broker"}, {"LPD_CAM_MQTT_PASSWORD_FILE", password_file}},
         "[ERROR] LPD_CAM_MQTT_PASSWORD_FILE is set without LPD_CAM_MQTT_USER\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AppRun app(c.env, false);
        // The run should end by itself with the error. The ENTER that finish() allows keeps the
        // test from waiting for the time limit if a bad setting were accepted.
        const ProcessResult r = app.finish();
        EXPECT_EQ(r.status, 255);
        // The whole line with its newline must appear, but other output on standard error is
        // allowed.
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // Even a refused start goes through the program's normal last line.
        EXPECT_EQ(last_line(r.out), "Application End");
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    }
}

// Without LPD_CAM_MQTT_URL the events are saved and listed, the pictures kept within their limit.
TEST(MqttEvents, WithoutABrokerEventsAreSavedAndListed) {
    // A limit of 4 files leaves room for the crop and frame of two events.
    AppRun app({{"LPD_CAM_NAME", "alone"}, {"LPD_CAM_EVENT_PICTURES_MAX", "4"}}, false);
    const fs::path folder = fs::path(app.dir()) / "events";
    json events;
    // Three events with pictures make six files: the oldest go.
    EXPECT_TRUE(wait_for(
        [&] {
            events = app.events();
            // Adds one for each event whose pictures member is not null; events without pictures
            // do not count towards the three.
            size_t with_pictures = 0;
            for (const json& e : events) with_pictures += !e["pictures"].is_null();
            return with_pictures >= 3;
        },
        150s))
        << events.dump();
    const json state = app.state();
    EXPECT_EQ(state["events"]["broker"], "off");
    // The total is read after the page and counts all events made, so it may be larger than the
    // list.
    EXPECT_GE(state["events"]["total"].get<size_t>(), events.size());
    for (const json& e : events) check_event_fields(e, "alone");
    EXPECT_EQ(app.finish().status, 0);
    // Counted after the end, so that no picture is being written or removed meanwhile.
    const std::vector<std::string> files = files_in(folder.string(), ".jpg");
    EXPECT_LE(files.size(), 4u);
    // At least one crop and frame must remain: a limit that cleared the folder would pass the
    // check above.
    EXPECT_GE(files.size(), 2u);
    for (const std::string& file : files) {
        EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(),
                                     std::regex(R"(\d{8}T\d{6}\.\d{3}Z-t\d+-(crop|frame)\.jpg)")))
            << file;
    }
}
