// The sharpness of the reader's crop: lower for a blurred plate and for a plate seen small, the
// same at any brightness and contrast, 0 for a flat crop.
#include "io/crop_sharpness.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "io/plate_crop.h"

namespace {

// A 640x480 YUYV picture, mid-grey, with dark characters in `area`.
std::vector<uint8_t> PictureWithPlate(const cv::Rect& area, double blur) {
    cv::Mat luma(480, 640, CV_8U, cv::Scalar(200));
    const double scale = area.height / 24.0;
    cv::putText(luma, "AB12CD", {area.x, area.y + area.height - 2}, cv::FONT_HERSHEY_SIMPLEX,
                scale, cv::Scalar(30), std::max(1, static_cast<int>(scale * 2)), cv::LINE_AA);
    if (blur > 0) cv::GaussianBlur(luma, luma, {0, 0}, blur);
    std::vector<uint8_t> yuyv(640 * 480 * 2, 128);
    for (int i = 0; i < 640 * 480; ++i) yuyv[2 * i] = luma.data[i];
    return yuyv;
}

float SharpnessOf(const cv::Rect& area, double blur) {
    const std::vector<uint8_t> yuyv = PictureWithPlate(area, blur);
    const Box box{area.x + area.width / 2.0f, area.y + area.height / 2.0f,
                  static_cast<float>(area.width), static_cast<float>(area.height)};
    std::vector<float> crop(READER_INPUT_W * READER_INPUT_H);
    EXPECT_TRUE(plate_crop(yuyv.data(), 640, 480, box, crop.data()));
    return crop_sharpness(crop.data());
}

TEST(CropSharpness, FallsWithBlurAndWithTheSizeOfTheView) {
    const cv::Rect large(100, 200, 200, 40), small(100, 200, 50, 10);
    const float sharp = SharpnessOf(large, 0);
    EXPECT_GT(sharp, 1.2f * SharpnessOf(large, 2.0)) << "blurred";
    EXPECT_GT(sharp, 1.2f * SharpnessOf(small, 0)) << "seen small";
    EXPECT_GT(SharpnessOf(small, 0), SharpnessOf(small, 1.5)) << "seen small and blurred";
}

TEST(CropSharpness, SameAtAnyContrastAndZeroWhenFlat) {
    std::vector<float> crop(READER_INPUT_W * READER_INPUT_H), dim(crop.size());
    for (size_t i = 0; i < crop.size(); ++i) {
        crop[i] = (i / 7 + i % 11) % 3 == 0 ? 0.9f : 0.2f;
        dim[i] = 0.3f + 0.25f * crop[i];
    }
    EXPECT_GT(crop_sharpness(crop.data()), 0.0f);
    EXPECT_NEAR(crop_sharpness(dim.data()), crop_sharpness(crop.data()),
                1e-4f * crop_sharpness(crop.data()));
    const std::vector<float> flat(crop.size(), 0.5f);
    EXPECT_EQ(crop_sharpness(flat.data()), 0.0f);
}

}  // namespace
