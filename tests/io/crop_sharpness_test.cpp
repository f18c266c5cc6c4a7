// The sharpness of the reader's crop: lower for a blurred plate, a plate seen small and a dim
// one, about the same with pixel noise, the same at any brightness, near 0 for a flat noisy crop.
#include "io/crop_sharpness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "io/plate_crop.h"

namespace {

struct View {
    cv::Rect area;  // where the characters stand in the 640x480 picture
    int background, ink;
    double blur, noise;  // Gaussian sigmas, pixels and luma steps
};

// The sharpness of the reader's crop of a plate drawn into a 640x480 YUYV picture.
float SharpnessOf(const View& v) {
    cv::Mat luma(480, 640, CV_8U, cv::Scalar(v.background));
    const double scale = v.area.height / 24.0;
    cv::putText(luma, "AB12CD", {v.area.x, v.area.y + v.area.height - 2},
                cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(v.ink),
                std::max(1, static_cast<int>(scale * 2)), cv::LINE_AA);
    if (v.blur > 0) cv::GaussianBlur(luma, luma, {0, 0}, v.blur);
    if (v.noise > 0) {
        cv::Mat noise(luma.size(), CV_16S), wide;
        cv::setRNGSeed(7);
        cv::randn(noise, 0, v.noise);
        luma.convertTo(wide, CV_16S);
        wide += noise;
        wide.convertTo(luma, CV_8U);
    }
    std::vector<uint8_t> yuyv(640 * 480 * 2, 128);
    for (int i = 0; i < 640 * 480; ++i) yuyv[2 * i] = luma.data[i];
    const Box box{v.area.x + v.area.width / 2.0f, v.area.y + v.area.height / 2.0f,
                  static_cast<float>(v.area.width), static_cast<float>(v.area.height)};
    std::vector<float> crop(READER_INPUT_W * READER_INPUT_H);
    EXPECT_TRUE(plate_crop(yuyv.data(), 640, 480, box, crop.data()));
    return crop_sharpness(crop.data());
}

TEST(CropSharpness, RanksViewsBySizeFocusAndContrast) {
    const cv::Rect large(100, 200, 200, 40), small(100, 200, 50, 10);
    const float clear = SharpnessOf({large, 200, 30, 0, 0});
    const struct {
        const char* what;
        View view;
        float low, high;  // bounds as shares of the clear large view's sharpness
    } cases[] = {
        {"blurred", {large, 200, 30, 2.0, 0}, 0, 0.85f},
        {"seen small", {small, 200, 30, 0, 0}, 0, 0.8f},
        {"seen small and blurred", {small, 200, 30, 1.5, 0}, 0, 0.4f},
        {"dim", {large, 60, 35, 0, 0}, 0, 0.6f},
        {"with pixel noise", {large, 200, 30, 0, 4}, 0.9f, 1.1f},
        {"brighter", {large, 225, 55, 0, 0}, 0.99f, 1.01f},
        {"flat with pixel noise", {large, 120, 120, 0, 4}, 0, 0.2f},
    };
    for (const auto& c : cases) {
        const float share = SharpnessOf(c.view) / clear;
        EXPECT_GE(share, c.low) << c.what;
        EXPECT_LE(share, c.high) << c.what;
    }
}

TEST(CropSharpness, ZeroForAFlatCrop) {
    const std::vector<float> flat(READER_INPUT_W * READER_INPUT_H, 0.5f);
    EXPECT_EQ(crop_sharpness(flat.data()), 0.0f);
}

}  // namespace
