// Detection events and the MQTT broker. First the publisher alone against a real Mosquitto broker
// on loopback with a subscriber: events per second acknowledged by the broker (QoS 1), against
// libmosquitto publishing the same messages straight from its own network thread (the reference,
// measured in the same run). Then the whole application in turns without a broker and with a
// broker and a subscriber of every topic: the stream's distinct pictures per second and the
// analysed frames per second, and their ratio.
//
// Usage: mqtt_events_bench [--events N] [--seconds S] [--rounds R]
//   --events N   events per publisher measurement (default 20000)
//   --seconds S  measuring time of each application run (default 15)
//   --rounds R   pairs of application runs, without and with the broker (default 2)
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "io/mqtt_publisher.h"
#include "io/run_stats.h"
#include "pipeline_run.h"
#include "pipeline_stats.h"
#include "tests/io/mosquitto_broker.h"
#include "tests/io/mqtt_subscriber.h"

namespace {

using Clock = std::chrono::steady_clock;

// An event of the size the application sends.
std::string sample_event(int i) {
    return R"({"type":"update","camera":"bench","track":)" + std::to_string(i) +
           R"(,"start":"2026-12-17T05:00:00.123Z","end":null,"time":"2026-12-17T05:00:01.456Z",)"
           R"("box":{"x":321,"y":260,"w":96,"h":31},"score":0.873,"text":"AB123CD",)"
           R"("text_prob":0.912,"pictures":{"crop":"20261217T050000.123Z-t42-crop.jpg",)"
           R"("frame":"20261217T050000.123Z-t42-frame.jpg"}})";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Events per second that the publisher gets acknowledged; 0 when they do not all arrive.
double publisher_rate(int port, int events) {
    RunStats stats;
    MqttPublisher publisher(stats);
    BrokerSettings broker;
    broker.enabled = true;
    broker.host = "127.0.0.1";
    broker.port = port;
    broker.queue_limit = static_cast<size_t>(events);
    if (!publisher.start(broker, "bench", {})) return 0;
    while (!publisher.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) publisher.publish(sample_event(i), "", {});
    const auto deadline = start + std::chrono::seconds(120);
    while (publisher.delivered() < static_cast<uint64_t>(events) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = seconds_since(start);
    const bool all = publisher.delivered() == static_cast<uint64_t>(events);
    publisher.stop();
    return all ? events / seconds : 0;
}

// The same messages published straight with libmosquitto's own network thread.
double library_rate(int port, int events) {
    std::atomic<int> acknowledged{0};
    mosquitto* client = mosquitto_new(nullptr, true, &acknowledged);
    mosquitto_publish_callback_set(client, [](mosquitto*, void* count, int) {
        static_cast<std::atomic<int>*>(count)->fetch_add(1);
    });
    mosquitto_max_inflight_messages_set(client, 100);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client);
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the connection's answer
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
        const std::string event = sample_event(i);
        mosquitto_publish(client, nullptr, "lpd_cam/reference/events",
                          static_cast<int>(event.size()), event.data(), 1, false);
    }
    const auto deadline = start + std::chrono::seconds(120);
    while (acknowledged.load() < events && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = seconds_since(start);
    const bool all = acknowledged.load() == events;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return all ? events / seconds : 0;
}

struct StreamFigures {
    double presented_fps = 0;
    double analysed_fps = 0;
};

bool figures_of(const PipelineRecord& record, StreamFigures& figures) {
    if (!record.started || record.window_end_us <= record.window_start_us) return false;
    const double seconds = static_cast<double>(record.window_end_us - record.window_start_us) / 1e6;
    figures.presented_fps = static_cast<double>(distinct_pictures_in_window(record)) / seconds;
    figures.analysed_fps = static_cast<double>(cycles_in_window(record).size()) / seconds;
    return true;
}

double median(std::vector<double> values) { return percentile(std::move(values), 50); }

}  // namespace

int main(int argc, char** argv) {
    int events = 20000;
    int rounds = 2;
    PipelineRunOptions options;
    options.binary = APP_BINARY;
    options.run_dir = RUN_DIR;
    options.seconds = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--events" && has_value && (events = std::atoi(argv[++i])) > 0) continue;
        if (arg == "--seconds" && has_value && (options.seconds = std::atof(argv[++i])) > 0) continue;
        if (arg == "--rounds" && has_value && (rounds = std::atoi(argv[++i])) > 0) continue;
        std::fprintf(stderr, "usage: mqtt_events_bench [--events N] [--seconds S] [--rounds R]\n");
        return 2;
    }
    mosquitto_lib_init();
    char folder[] = "/tmp/mqtt-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    MosquittoBroker broker(folder);
    if (!broker.start()) {
        std::fprintf(stderr, "mqtt_events_bench: the broker did not start\n");
        return 1;
    }
    MqttSubscriber subscriber;
    if (!subscriber.subscribe(broker.port(), "#")) {
        std::fprintf(stderr, "mqtt_events_bench: the subscriber did not connect\n");
        return 1;
    }

    std::printf("publisher: %d events of %zu bytes, QoS 1, to a broker on loopback with a "
                "subscriber\n", events, sample_event(0).size());
    const double ours = publisher_rate(broker.port(), events);
    const double reference = library_rate(broker.port(), events);
    std::printf("| publisher | events/s acknowledged |\n|---|---|\n");
    std::printf("| MqttPublisher (bounded queue, own thread) | %.0f |\n", ours);
    std::printf("| libmosquitto straight (reference) | %.0f |\n", reference);
    std::printf("ratio publisher / reference: %.3f\n\n", reference > 0 ? ours / reference : 0.0);
    std::fflush(stdout);

    std::vector<double> presented[2], analysed[2];
    for (int round = 0; round < rounds; ++round) {
        for (int with = 0; with < 2; ++with) {
            options.env.clear();
            if (with) {
                options.env = {{"LPD_CAM_MQTT_URL", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
                               {"LPD_CAM_NAME", "bench-app"}};
            }
            std::printf("round %d: application %s a broker, %.0f s ...\n", round + 1,
                        with ? "with" : "without", options.seconds);
            std::fflush(stdout);
            StreamFigures figures;
            if (!figures_of(run_pipeline(options), figures)) {
                std::fprintf(stderr, "mqtt_events_bench: the application did not run\n");
                return 1;
            }
            presented[with].push_back(figures.presented_fps);
            analysed[with].push_back(figures.analysed_fps);
        }
    }
    size_t received = 0;
    for (const MqttMessage& m : subscriber.messages()) received += m.topic == "lpd_cam/bench-app/events";
    std::printf("\n| figure (median of %d runs) | without broker | with broker | ratio |\n", rounds);
    std::printf("|---|---|---|---|\n");
    const double p0 = median(presented[0]), p1 = median(presented[1]);
    const double a0 = median(analysed[0]), a1 = median(analysed[1]);
    std::printf("| presented pictures /s | %.2f | %.2f | %.3f |\n", p0, p1, p0 > 0 ? p1 / p0 : 0.0);
    std::printf("| analysed frames /s | %.2f | %.2f | %.3f |\n", a0, a1, a0 > 0 ? a1 / a0 : 0.0);
    std::printf("events the subscriber received from the application runs: %zu\n", received);
    broker.stop();
    std::string remove = std::string("rm -rf ") + folder;
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
