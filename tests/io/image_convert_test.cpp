// Colour conversion of the picture object: formula edge values, every vector variant against the
// scalar one for every (Y, U, V), and in-place conversion with any pair count.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/image_yolov6.h"
#include "io/yuyv_to_bgra.h"
#include "tests/io/frame_sizes.h"

namespace {

struct EdgeCase {
    uint8_t y, u, v;
    std::array<uint8_t, 4> bgra;
};

TEST(ImageConvert, EdgeValuesOfTheFormula) {
    const EdgeCase cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},         // black
        {235, 128, 128, {255, 255, 255, 255}},  // white
        {0, 128, 128, {0, 0, 0, 255}},          // below black clips to 0
        {255, 128, 128, {255, 255, 255, 255}},  // above white clips to 255
        {128, 255, 128, {255, 81, 130, 255}},   // strong blue: B clips, G and R rounded down
        {128, 128, 255, {130, 27, 255, 255}},   // strong red: R clips at 255
        {128, 0, 0, {0, 255, 0, 255}},          // green: B and R clip at 0, G clips at 255
        {100, 150, 100, {142, 112, 53, 255}},   // no clipping: every channel rounds down
    };
    std::vector<uint8_t> memory(2ull * kOutW * kOutH * 4);
    Image image;
    image.init(kCamW, kCamH, 2, kOutW, kOutH, 4, memory.data());
    for (const EdgeCase& c : cases) {
        std::vector<uint8_t> frame(kCamW * kCamH * 2);
        for (size_t i = 0; i < frame.size(); i += 4) {
            frame[i] = c.y;
            frame[i + 1] = c.u;
            frame[i + 2] = c.y;
            frame[i + 3] = c.v;
        }
        image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
        image.convert_format();
        const uint8_t* out = image.complete_img(image.get_buf_id());
        for (size_t px :
             {size_t{0}, size_t{1}, size_t{kCamW * kCamH / 2}, size_t{kCamW * kCamH - 1}}) {
            const std::array<uint8_t, 4> got{out[4 * px], out[4 * px + 1], out[4 * px + 2],
                                             out[4 * px + 3]};
            EXPECT_EQ(got, c.bgra)
                << "Y=" << int(c.y) << " U=" << int(c.u) << " V=" << int(c.v) << " pixel " << px;
        }
    }
}

TEST(ImageConvert, BothPixelsOfAPairShareTheChroma) {
    const uint8_t pair[4] = {16, 128, 235, 128};
    uint8_t out[8];
    yuyv_to_bgra(pair, out, 1);
    const uint8_t expected[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    EXPECT_EQ(0, std::memcmp(out, expected, 8));
}

struct Variant {
    std::string name;
    std::function<void(const uint8_t*, uint8_t*, size_t)> convert;
};

std::vector<Variant> vector_variants() {
    std::vector<Variant> variants{{"dispatched", yuyv_to_bgra}};
#if defined(__x86_64__)
    variants.push_back({"sse2", yuyv_to_bgra_sse2});
    if (cpu_has_avx2()) variants.push_back({"avx2", yuyv_to_bgra_avx2});
    if (cpu_has_avx512bw()) variants.push_back({"avx512bw", yuyv_to_bgra_avx512});
#elif defined(__aarch64__)
    variants.push_back({"neon", yuyv_to_bgra_neon});
#endif
    return variants;
}

TEST(ImageConvert, VectorVariantsMatchScalarForEveryInput) {
    // 65536 pairs hold every (U, V); the pass for y puts y in the first pixel of each pair and
    // 255 - y in the second, so the 256 passes cover every (Y, U, V) in both positions.
    constexpr size_t kPairs = 65536;
    std::vector<uint8_t> src(kPairs * 4), expected(kPairs * 8), got(kPairs * 8);
    const std::vector<Variant> variants = vector_variants();
    for (int y = 0; y < 256; ++y) {
        for (size_t p = 0; p < kPairs; ++p) {
            src[4 * p] = static_cast<uint8_t>(y);
            src[4 * p + 1] = static_cast<uint8_t>(p & 0xFF);
            src[4 * p + 2] = static_cast<uint8_t>(255 - y);
            src[4 * p + 3] = static_cast<uint8_t>(p >> 8);
        }
        yuyv_to_bgra_scalar(src.data(), expected.data(), kPairs);
        for (const Variant& variant : variants) {
            variant.convert(src.data(), got.data(), kPairs);
            ASSERT_EQ(expected, got) << variant.name << " differs for Y=" << y;
        }
    }
}

TEST(ImageConvert, InPlaceWithAnyPairCount) {
    // Pair counts around the block sizes exercise the scalar rest and the overlap of source and
    // destination near the start of the buffer.
    for (const Variant& variant : vector_variants()) {
        for (size_t pairs = 0; pairs <= 70; ++pairs) {
            std::vector<uint8_t> src(pairs * 4);
            for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
            std::vector<uint8_t> expected(pairs * 8);
            yuyv_to_bgra_scalar(src.data(), expected.data(), pairs);
            std::vector<uint8_t> buffer(pairs * 8 + 16, 0xAA);
            std::copy(src.begin(), src.end(), buffer.begin());
            variant.convert(buffer.data(), buffer.data(), pairs);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()))
                << variant.name << " in place with " << pairs << " pairs";
            for (size_t i = pairs * 8; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], 0xAA) << variant.name << " wrote past the end";
        }
    }
}

}  // namespace
