// The shipped model in the complete application: the plates of the simulated camera's moving
// scene come back in the JSON documents at their places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/app/scene_run.h"

namespace {

// Every plate of the frame has its own box with IoU above 0.5, and no box is left over.
bool boxes_find_plates(const std::vector<PlateBox>& boxes, const std::vector<PlateBox>& plates) {
    if (boxes.size() != plates.size()) return false;
    const std::vector<float> overlaps = paired_overlaps(boxes, plates);
    return std::all_of(overlaps.begin(), overlaps.end(), [](float o) { return o > 0.5f; });
}

TEST(SceneDetection, DocumentsCarryThePlatesOfTheAnalysedFrames) {
    const SceneRun run = run_scene(std::chrono::seconds(12), false);
    ASSERT_TRUE(run.connected);
    EXPECT_EQ(run.other_messages, 0u);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::vector<TruthFrame>& frames = run.frames;
    ASSERT_FALSE(frames.empty());
    // A document goes out with every presented picture; a new set of boxes marks a new analysis.
    std::vector<SceneDocument> analyses;
    for (const SceneDocument& d : run.documents) {
        if (analyses.empty() || !same_boxes(analyses.back().boxes, d.boxes)) analyses.push_back(d);
    }

    // The analysed frame is not named in a document: one delivered in the two seconds before it
    // whose plates the boxes find is taken as it. Plates move about 4 pixels per frame, so a
    // frame a few steps off still fits.
    size_t found = 0, with_plates = 0;
    for (const SceneDocument& d : analyses) {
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
