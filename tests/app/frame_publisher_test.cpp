// Publishing of the presented frames on a real server with loopback clients: a frame that does
// not encode is an error, not a presented picture, and the last good frame stays published.
#include "app/frame_publisher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "io/run_stats.h"
#include "io/ws_server.h"
#include "tests/io/ws_test_client.h"

namespace {

constexpr int W = 640, H = 32;

// Whether the client receives `document` within two seconds (the server repeats the newest one).
bool receives(WsTestClient& client, const std::string& document) {
    for (int i = 0; i < 60; ++i) {
        const auto message = client.receive(2000);
        if (!message) return false;
        if (message->payload == document) return true;
    }
    return false;
}

TEST(FramePublisher, FrameThatDoesNotEncodeIsAnErrorAndTheLastGoodFrameStays) {
    std::ostringstream log;
    const auto previous_logger = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);

    const int port = free_port();
    WSServer server;
    ASSERT_TRUE(server.start(port));
    WsTestClient documents;
    ASSERT_TRUE(documents.connect(port));
    ASSERT_EQ(documents.upgrade("json").status, 101);

    const std::vector<uint8_t> pixels(W * H * 4, 0x80);
    const std::vector<FrameArea> content{{0, 0, W, H}};
    const FrameToEncode good{pixels.data(), &content, nullptr};
    const FrameToEncode broken{nullptr, &content, nullptr};  // no pixels: the encoder refuses it
    std::vector<unsigned char> good_jpeg;
    ASSERT_TRUE(JpegEncoder(W, H, 80, kJpegTileW).encode(good, good_jpeg));

    RunStats stats;
    FramePublisher publisher(W, H, server, stats);
    const struct {
        const FrameToEncode* frame;
        bool encoded;
        int snapshot_status;  // a snapshot exists only once a frame encoded
        uint64_t presented, errors;
    } steps[] = {
        {&broken, false, 503, 0, 1},
        {&good, true, 200, 1, 1},
        {&broken, false, 200, 1, 2},
        {&broken, false, 200, 1, 3},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        const std::string document = R"({"step":)" + std::to_string(i) + "}";
        EXPECT_EQ(publisher.publish(*step.frame, document), step.encoded) << i;
        EXPECT_TRUE(receives(documents, document)) << i;  // the document goes out either way
        const HttpAnswer snapshot = http_get(port, "/snapshot.jpg");
        EXPECT_EQ(snapshot.status, step.snapshot_status) << i;
        if (step.snapshot_status == 200) {
            EXPECT_TRUE(snapshot.body == std::string(good_jpeg.begin(), good_jpeg.end())) << i;
        }
        EXPECT_EQ(stats.counters().presented, step.presented) << i;
        EXPECT_EQ(stats.counters().errors, step.errors) << i;
    }
    EXPECT_EQ(stats.lastError().text, "Failed to encode the presented picture as JPEG.");
    server.stop();

    spdlog::set_default_logger(previous_logger);
    // One line for all the failures.
    EXPECT_EQ(log.str(),
              "error Failed to encode the presented picture as JPEG. The last good picture stays "
              "published; every such failure is counted as an error.\n");
}

}  // namespace
