// The shipped plate reader in the complete application: on the simulated camera's moving scene
// the tracks' texts come back in the JSON documents and are the plates' own, and every track
// has its log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/app/scene_run.h"

namespace {

// The plate that `box` covers (IoU above 0.5) in the latest frame delivered in the two seconds
// before `time_us`; nullptr when there is none.
const PlateBox* plate_under(const PlateBox& box, int64_t time_us,
                            const std::vector<TruthFrame>& frames) {
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        if (f->delivered_us > time_us || f->delivered_us < time_us - 2'000'000) continue;
        for (const PlateBox& plate : f->plates)
            if (iou(plate, box) > 0.5f) return &plate;
    }
    return nullptr;
}

TEST(SceneReading, TracksShowThePlatesTexts) {
    const SceneRun run = run_scene(std::chrono::seconds(25), true);
    ASSERT_TRUE(run.connected);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_FALSE(run.frames.empty());

    // Each shown text against the plate its box covers; a track's latest text counts.
    std::map<uint64_t, std::string> track_text, track_plate;
    for (const SceneDocument& d : run.documents) {
        for (const PlateBox& box : d.boxes) {
            if (box.text.empty()) continue;
            if (const PlateBox* plate = plate_under(box, d.time_us, run.frames)) {
                track_text[box.track] = box.text;
                track_plate[box.track] = plate->text;
            }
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
    EXPECT_GE(count_of(run.log, " Track "), track_text.size());
    EXPECT_EQ(count_of(run.log, "Plate reader loaded from \"plate_reader\""), 1u);
}

}  // namespace
