// The pre-processing kernel against the picture object's formula, for every YUV combination.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hostboard/kpxai/preproc_convert.h"
#include "tests/hostboard/kpxai_test_picture.h"

namespace {

// Compares the conversion kernel with a reference computed from the same pixels. Both tests build
// a picture of two-pixel groups, convert it into one buffer holding the three colour planes back
// to back, and compare all the planes at once. The first walks through all byte values with
// tightly packed lines and demands equal bits; the second uses a tiny picture whose lines are
// longer than their pixels.
TEST(KpxaiPreprocConvert, BitIdenticalToTheFormulaForEveryYuv) {
    // One picture per u: line v holds 256 pixel pairs with y0 = i and y1 = 255 - i.
    constexpr uint32_t width = 512;
    constexpr uint32_t height = 256;
    std::vector<uint8_t> picture(width * height * 2);
    std::vector<float> planes(3 * width * height);
    const uint64_t plane = uint64_t{width} * height;
    for (int u = 0; u < 256; ++u) {
        for (uint32_t v = 0; v < height; ++v) {
            for (uint32_t i = 0; i < width / 2; ++i) {
                // Four bytes describe two pixels that share u and v. For i = 10 they are 10, u,
                // 245, v, so over a line both the first and the second pixel take each brightness
                // from 0 to 255.
                uint8_t* quad = &picture[(v * width + 2 * i) * 2];
                quad[0] = static_cast<uint8_t>(i);
                quad[1] = static_cast<uint8_t>(u);
                quad[2] = static_cast<uint8_t>(255 - i);
                quad[3] = static_cast<uint8_t>(v);
            }
        }
        hostboard::yuyv_to_rgb_planes(picture.data(), width, height, width * 2, 1.0f / 255.0f,
                                      planes.data(), planes.data() + plane,
                                      planes.data() + 2 * plane);
        const std::vector<float> expected =
            kpxai_test::reference_planes(picture.data(), width, height);
        // Compares bytes instead of float values, so even a difference in the last bit fails, and
        // the assertion stops at the first u that differs.
        ASSERT_EQ(std::memcmp(planes.data(), expected.data(), planes.size() * sizeof(float)), 0)
            << "u=" << u;
    }
}

TEST(KpxaiPreprocConvert, HonoursTheLineStride) {
    constexpr uint32_t width = 6;
    constexpr uint32_t height = 3;
    constexpr uint32_t stride = 16;  // 4 bytes of padding per line
    const std::vector<uint8_t> packed = kpxai_test::noise_picture(width, height, 7);
    // The filler differs from zero, so padding mistaken for pixels would show up in the planes.
    std::vector<uint8_t> padded(stride * height, 0xEE);
    for (uint32_t row = 0; row < height; ++row) {
        // Row 1 moves from byte 12 of the packed picture to byte 16 of the padded one.
        std::memcpy(&padded[row * stride], &packed[row * width * 2], width * 2);
    }
    std::vector<float> planes(3 * width * height);
    hostboard::yuyv_to_rgb_planes(padded.data(), width, height, stride, 1.0f / 255.0f,
                                  planes.data(), planes.data() + width * height,
                                  planes.data() + 2 * width * height);
    EXPECT_EQ(planes, kpxai_test::reference_planes(packed.data(), width, height));
}

}  // namespace
