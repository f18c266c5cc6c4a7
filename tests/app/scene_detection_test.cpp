// The shipped model in the complete application: the plates of the simulated camera's moving
// scene come back in the JSON documents at their places.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "tests/app/process_runner.h"
#include "tests/app/scene_truth.h"
#include "tests/io/ws_test_client.h"

namespace {

struct Document {
    int64_t time_us;  // arrival, CLOCK_MONOTONIC as the truth file's time stamps
    std::vector<PlateBox> boxes;
};

int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every plate of the frame has its own box with IoU above 0.5, and no box is left over.
bool boxes_find_plates(const std::vector<PlateBox>& boxes, const std::vector<PlateBox>& plates) {
    if (boxes.size() != plates.size()) return false;
    const std::vector<float> overlaps = paired_overlaps(boxes, plates);
    return std::all_of(overlaps.begin(), overlaps.end(), [](float o) { return o > 0.5f; });
}

TEST(SceneDetection, DocumentsCarryThePlatesOfTheAnalysedFrames) {
    TempDir dir;
    prepare_run_directory(dir.path());
    const std::string truth = dir.path() + "/truth.jsonl";
    const int port = free_port();
    auto app = std::async(std::launch::async, [&] {
        ProcessOptions options;
        options.cwd = dir.path();
        options.env = {{"YOLOX_WS_PORT", std::to_string(port)}, {"HOSTBOARD_TRUTH", truth}};
        options.input = "\n";
        options.input_delay = std::chrono::seconds(12);
        options.time_limit = std::chrono::seconds(60);
        return run_process(APP_BINARY, options);
    });

    WsTestClient client;
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        usleep(50000);
        connected = client.connect(port) && client.upgrade("json").protocol == "json";
    }
    ASSERT_TRUE(connected);
    // A document goes out with every presented picture; a new set of boxes marks a new analysis.
    std::vector<Document> analyses;
    // Until the server's Close frame at the end of the run (or the connection's end).
    while (const auto message = client.receive(3000)) {
        if (message->opcode == 8) break;
        ASSERT_EQ(message->opcode, 1);
        const auto parsed = nlohmann::json::parse(message->payload);
        Document d{monotonic_us(), boxes_of(parsed.at("boxes"))};
        if (analyses.empty() || !same_boxes(analyses.back().boxes, d.boxes))
            analyses.push_back(std::move(d));
    }
    const ProcessResult r = app.get();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<TruthFrame> frames = parse_truth(read_file(truth));
    ASSERT_FALSE(frames.empty());

    // The analysed frame is not named in a document: one delivered in the two seconds before it
    // whose plates the boxes find is taken as it. Plates move about 4 pixels per frame, so a
    // frame a few steps off still fits.
    size_t found = 0, with_plates = 0;
    for (const Document& d : analyses) {
        with_plates += !d.boxes.empty();
        for (const TruthFrame& f : frames) {
            if (f.delivered_us <= d.time_us && f.delivered_us >= d.time_us - 2'000'000 &&
                boxes_find_plates(d.boxes, f.plates)) {
                ++found;
                break;
            }
        }
    }
    std::printf("%zu of %zu analyses fit a frame, %zu with boxes\n", found, analyses.size(),
                with_plates);
    EXPECT_GE(with_plates, 5u);
    EXPECT_GE(found * 10, analyses.size() * 8)
        << found << " of " << analyses.size() << " analyses fit a frame";
}

}  // namespace
