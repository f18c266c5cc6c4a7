// The text lines of the presented picture: the stage times on the right and one line per live
// detection on the left, compared pixel for pixel with the expected lines written one by one.
#include "app/presentation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/stage_times.h"
#include "io/image_yolov6.h"
#include "postproc/detections.h"

namespace {

constexpr size_t FRAME_BYTES = size_t{1920} * 1080 * 4;

TEST(Presentation, TextLinesShowTheStageTimesAndTheLiveDetections) {
    // Halves round away from zero for display: 2.25 shows as 2.3, 0.75 as 0.8.
    pre_time = 2.25;
    ai_time = 100.5;
    post_time = 0.75;
    {
        std::lock_guard lock(mtx);
        det = {{{100, 100, 40, 20}, 0, 0.8734f},
               {{300, 200, 40, 20}, 0, 0.0f},  // suppressed: no line
               {{500, 300, 40, 20}, 0, 0.5f}};
    }
    std::vector<uint8_t> drawn(2 * FRAME_BYTES, 0);
    std::vector<uint8_t> expected(2 * FRAME_BYTES, 0);
    Image image;
    Image reference;
    image.init(640, 480, 2, 1920, 1080, 4, drawn.data());
    reference.init(640, 480, 2, 1920, 1080, 4, expected.data());

    EXPECT_EQ(print_result(&image), 0);

    const struct {
        const char* text;
        unsigned align, x, y;
        float scale;
        unsigned colour;
    } lines[] = {
        {"Total AI Time : 103.5msec", 2, 10, 50, 0.8f, 0xFFF000},
        {"  Inference   : 100.5msec", 2, 10, 80, 0.8f, 0xFFF000},
        {"  PreProcess  : 2.3msec", 2, 10, 110, 0.8f, 0xFFF000},
        {"  PostProcess : 0.8msec", 2, 10, 140, 0.8f, 0xFFF000},
        {"License plate  87.0%", 1, 50, 50, 0.7f, 0x808080},
        {"License plate  50.0%", 1, 50, 80, 0.7f, 0x808080},
    };
    for (const auto& l : lines) {
        reference.write_string_rgb(l.text, l.align, l.x, l.y, l.scale, l.colour);
    }
    EXPECT_EQ(std::memcmp(drawn.data(), expected.data(), drawn.size()), 0);
    // Something was drawn at all: the comparison is not between two empty frames.
    EXPECT_NE(std::memcmp(drawn.data(), std::vector<uint8_t>(FRAME_BYTES, 0).data(), FRAME_BYTES),
              0);

    std::lock_guard lock(mtx);
    det.clear();
}

}  // namespace
