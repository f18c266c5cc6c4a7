// Half- to single-precision conversion: known values and all 65536 inputs.
#include "postproc/float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Float16, ConvertsKnownValues) {
    const struct {
        uint16_t half;
        uint32_t bits;
    } cases[] = {
        {0x3C00, 0x3F800000},                         // 1.0
        {0xC000, 0xC0000000},                         // -2.0
        {0x7BFF, bits_of(65504.0f)},                  // largest normal
        {0x0400, bits_of(std::ldexp(1.0f, -14))},     // smallest normal
        {0x0001, bits_of(std::ldexp(1.0f, -24))},     // smallest subnormal
        {0x03FF, bits_of(std::ldexp(1023.0f, -24))},  // largest subnormal
        {0x8001, bits_of(-std::ldexp(1.0f, -24))},
        {0x0000, 0x00000000},
        {0x8000, 0x80000000},  // -0.0
        {0x7C00, 0x7F800000},  // +infinity
        {0xFC00, 0xFF800000},  // -infinity
        {0x7E00, 0x7FC00000},  // quiet NaN
        {0x7C01, 0x7F802000},  // signalling NaN stays signalling, payload kept
        {0xFD55, 0xFFAAA000},  // negative signalling NaN with payload
        {0x7FFF, 0x7FFFE000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits_of(float16_to_float32(c.half)), c.bits) << std::hex << c.half;
    }
}

// Independent form of the conversion: the value from its fields, NaNs from their bits.
uint32_t reference_bits(uint16_t h) {
    const bool negative = h & 0x8000;
    const int exponent = (h >> 10) & 0x1F;
    const int fraction = h & 0x3FF;
    if (exponent == 0x1F) {
        return (negative ? 0x80000000u : 0) | 0x7F800000u | (static_cast<uint32_t>(fraction) << 13);
    }
    const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(fraction), -24)
                                          : std::ldexp(1.0f + fraction / 1024.0f, exponent - 15);
    return bits_of(negative ? -magnitude : magnitude);
}

TEST(Float16, EveryInputFollowsTheRule) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        ASSERT_EQ(bits_of(float16_to_float32(static_cast<uint16_t>(h))), reference_bits(h))
            << std::hex << h;
    }
}

TEST(Float16, VectorConversionMatchesScalarForEveryInput) {
    std::vector<uint16_t> halves(0x10000);
    for (uint32_t h = 0; h <= 0xFFFF; ++h) halves[h] = static_cast<uint16_t>(h);
    // Offsets and lengths that are not multiples of the vector width exercise the scalar tail.
    for (size_t offset : {0, 3}) {
        const size_t count = halves.size() - offset;
        std::vector<float> converted(count);
        float16_to_float32_n(halves.data() + offset, converted.data(), count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(bits_of(converted[i]), bits_of(float16_to_float32(halves[offset + i])))
                << std::hex << halves[offset + i];
        }
    }
}

}  // namespace
