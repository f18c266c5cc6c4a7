// The plate reader's crop: the box grown by its margins and clipped to the picture, and the luma
// it carries (the even bytes of YUYV), scaled to 0..1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "io/plate_crop.h"

namespace {

TEST(PlateCrop, AreaIsTheGrownBoxClippedToThePicture) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Box box;
        bool inside;
        cv::Rect area;
    };
    const Case cases[] = {
        // 100x20 at (320, 240): 6 px more each side across, 2.4 (rounded out to 3) up and down.
        {"inside", {320, 240, 100, 20}, true, {264, 227, 112, 26}},
        {"cut at the left and top edges", {10, 5, 100, 20}, true, {0, 0, 66, 18}},
        {"cut at the right and bottom edges", {630, 475, 100, 20}, true, {574, 462, 66, 18}},
        {"outside the picture", {-200, 240, 100, 20}, false, {}},
        {"less than two pixels inside", {-55, 240, 100, 20}, false, {}},
        {"not a number", {nan, 240, 100, 20}, false, {}},
        {"larger than any int", {320, 240, 1e30f, 1e30f}, true, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        cv::Rect area;
        EXPECT_EQ(plate_crop_area(c.box, 640, 480, area), c.inside) << c.name;
        if (c.inside) {
            EXPECT_EQ(area, c.area) << c.name;
        }
    }
}

TEST(PlateCrop, CarriesTheLumaScaledToOne) {
    // Luma 200 left of x = 320, 50 from there on; chroma bytes 128 must not show.
    std::vector<uint8_t> yuyv(640 * 480 * 2, 128);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) yuyv[(y * 640 + x) * 2] = x < 320 ? 200 : 50;
    std::vector<float> input(READER_INPUT_W * READER_INPUT_H, -1.0f);
    ASSERT_TRUE(plate_crop(yuyv.data(), 640, 480, {320, 240, 200, 40}, input.data()));
    EXPECT_FLOAT_EQ(input[0], 200.0f / 255);
    EXPECT_FLOAT_EQ(input[READER_INPUT_W - 1], 50.0f / 255);
    EXPECT_FLOAT_EQ(input[(READER_INPUT_H - 1) * READER_INPUT_W], 200.0f / 255);
    EXPECT_FALSE(plate_crop(yuyv.data(), 640, 480, {-500, 240, 200, 40}, input.data()));
}

}  // namespace
