// The shipped plate reader in the complete application: on the simulated camera's moving scene
// the tracks' texts come back in the JSON documents and are the plates' own, and every ended
// track has its log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/app/process_runner.h"
#include "tests/app/scene_truth.h"
#include "tests/io/ws_test_client.h"

namespace {

namespace fs = std::filesystem;

int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(SceneReading, TracksShowThePlatesTexts) {
    TempDir dir;
    prepare_run_directory(dir.path());
    std::error_code error;
    fs::create_directory_symlink(fs::path(RUN_DIR) / "plate_reader",
                                 fs::path(dir.path()) / "plate_reader", error);
    ASSERT_FALSE(error) << error.message();
    const std::string truth = dir.path() + "/truth.jsonl";
    const int port = free_port();
    auto app = std::async(std::launch::async, [&] {
        ProcessOptions options;
        options.cwd = dir.path();
        options.env = {{"YOLOX_WS_PORT", std::to_string(port)}, {"HOSTBOARD_TRUTH", truth}};
        options.input = "\n";
        options.input_delay = std::chrono::seconds(25);
        options.time_limit = std::chrono::seconds(90);
        return run_process(APP_BINARY, options);
    });

    WsTestClient client;
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        usleep(50000);
        connected = client.connect(port) && client.upgrade("json").protocol == "json";
    }
    ASSERT_TRUE(connected);
    struct Shown {
        int64_t time_us;
        PlateBox box;
    };
    std::vector<Shown> shown;  // boxes that carry a text
    while (const auto message = client.receive(3000)) {
        if (message->opcode == 8) break;
        const auto parsed = nlohmann::json::parse(message->payload);
        for (const PlateBox& box : boxes_of(parsed.at("boxes")))
            if (!box.text.empty()) shown.push_back({monotonic_us(), box});
    }
    const ProcessResult r = app.get();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<TruthFrame> frames = parse_truth(read_file(truth));
    ASSERT_FALSE(frames.empty());

    // Each shown text against the plate its box covers in a frame delivered shortly before.
    std::map<uint64_t, std::string> track_text;  // the latest text of each track
    std::map<uint64_t, std::string> track_plate;
    for (const Shown& s : shown) {
        for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
            if (f->delivered_us > s.time_us || f->delivered_us < s.time_us - 2'000'000) continue;
            bool found = false;
            for (const PlateBox& plate : f->plates) {
                if (iou(plate, s.box) > 0.5f) {
                    track_text[s.box.track] = s.box.text;
                    track_plate[s.box.track] = plate.text;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    size_t right = 0;
    for (const auto& [track, text] : track_text) {
        right += text == track_plate[track];
        std::printf("track %llu: %s, plate %s\n", static_cast<unsigned long long>(track),
                    text.c_str(), track_plate[track].c_str());
    }
    std::printf("%zu tracks with a text, %zu of them the plate's\n", track_text.size(), right);
    // The reader is not perfect: most shown texts, and at least two, must be the plates' own.
    EXPECT_GE(right, 2u);
    EXPECT_GE(right * 10, track_text.size() * 6) << right << " of " << track_text.size();

    // One line per track in the log (the tracks still in view end with the run).
    const std::vector<std::string> logs = files_in(dir.path() + "/logs", ".log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = read_file(logs[0]);
    EXPECT_GE(count_of(log, " Track "), track_text.size());
    EXPECT_EQ(count_of(log, "Plate reader loaded from \"plate_reader\""), 1u);
}

}  // namespace
