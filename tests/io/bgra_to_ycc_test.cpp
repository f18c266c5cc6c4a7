// The conversion to the codec's YCbCr: known colours from the JFIF equations, and every vector
// variant against the scalar one over all 2^24 colours.
#include "io/bgra_to_ycc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Samples {
    uint8_t y, cb, cr;
};

Samples scalar_of(uint8_t b, uint8_t g, uint8_t r) {
    const uint8_t pixel[4] = {b, g, r, 255};
    uint8_t y2[2], cb, cr;
    bgra_to_ycc_doubled_scalar(pixel, 1, y2, &cb, &cr);
    EXPECT_EQ(y2[0], y2[1]);
    return {y2[0], cb, cr};
}

// Y = 0.299 R + 0.587 G + 0.114 B, Cb = 128 - 0.1687 R - 0.3313 G + 0.5 B,
// Cr = 128 + 0.5 R - 0.4187 G - 0.0813 B; halves of the chroma round down, as the codec's do.
TEST(BgraToYcc, KnownColoursFollowTheJfifEquations) {
    const struct {
        const char* what;
        uint8_t b, g, r;
        Samples expected;
    } cases[] = {
        {"black", 0, 0, 0, {0, 128, 128}},
        {"white", 255, 255, 255, {255, 128, 128}},
        {"red", 0, 0, 255, {76, 85, 255}},
        {"green", 0, 255, 0, {150, 44, 21}},
        {"blue", 255, 0, 0, {29, 255, 107}},
        {"yellow", 0, 255, 255, {226, 0, 149}},
        {"mid grey", 128, 128, 128, {128, 128, 128}},
        {"the stage times' colour", 0, 240, 255, {217, 5, 155}},
    };
    for (const auto& c : cases) {
        const Samples s = scalar_of(c.b, c.g, c.r);
        EXPECT_EQ(s.y, c.expected.y) << c.what;
        EXPECT_EQ(s.cb, c.expected.cb) << c.what;
        EXPECT_EQ(s.cr, c.expected.cr) << c.what;
    }
}

using Variant = void (*)(const uint8_t*, size_t, uint8_t*, uint8_t*, uint8_t*);

// Every colour, with a fourth byte that must not matter, in runs whose lengths leave every
// remainder for the scalar tail.
void same_as_scalar(Variant variant) {
    constexpr size_t kRun = (size_t{1} << 16) + 13;
    std::vector<uint8_t> bgra(4 * kRun);
    std::vector<uint8_t> y2(2 * kRun), cb(kRun), cr(kRun);
    std::vector<uint8_t> y2_s(2 * kRun), cb_s(kRun), cr_s(kRun);
    for (uint32_t first = 0; first < (1u << 24); first += kRun) {
        size_t n = 0;
        for (uint32_t c = first; c < (1u << 24) && n < kRun; ++c, ++n) {
            bgra[4 * n] = static_cast<uint8_t>(c);
            bgra[4 * n + 1] = static_cast<uint8_t>(c >> 8);
            bgra[4 * n + 2] = static_cast<uint8_t>(c >> 16);
            bgra[4 * n + 3] = static_cast<uint8_t>(c * 7);
        }
        bgra_to_ycc_doubled_scalar(bgra.data(), n, y2_s.data(), cb_s.data(), cr_s.data());
        variant(bgra.data(), n, y2.data(), cb.data(), cr.data());
        ASSERT_EQ(y2, y2_s) << "colours from " << first;
        ASSERT_EQ(cb, cb_s) << "colours from " << first;
        ASSERT_EQ(cr, cr_s) << "colours from " << first;
    }
}

TEST(BgraToYcc, VectorVariantGivesTheScalarBytesForEveryColour) {
#if defined(__x86_64__)
    same_as_scalar(bgra_to_ycc_doubled_sse2);
#elif defined(__aarch64__)
    same_as_scalar(bgra_to_ycc_doubled_neon);
#endif
    same_as_scalar(bgra_to_ycc_doubled);
}

}  // namespace
