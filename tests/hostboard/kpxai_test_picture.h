// Test pictures for the accelerator's pre-processing and the reference result: each sample
// converted on its own with the picture object's BT.601 formula and scaled by 1/255.
#pragma once

#include <cstdint>
#include <vector>

#include "io/bt601.h"

namespace kpxai_test {

// A YUYV picture of reproducible noise: every byte value occurs, so clipping at both ends is hit.
inline std::vector<uint8_t> noise_picture(uint32_t width, uint32_t height, uint32_t seed = 1) {
    std::vector<uint8_t> picture(uint64_t{width} * height * 2);
    uint32_t state = seed;
    for (uint8_t& b : picture) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return picture;
}

// Planes R, G, B of width * height floats each.
inline std::vector<float> reference_planes(const uint8_t* yuyv, uint32_t width, uint32_t height) {
    const uint64_t plane = uint64_t{width} * height;
    std::vector<float> out(3 * plane);
    for (uint64_t p = 0; p < plane; ++p) {
        const uint8_t* quad = yuyv + (p / 2) * 4;
        uint8_t r, g, b;
        bt601_to_rgb(quad[(p % 2) * 2], quad[1], quad[3], r, g, b);
        out[p] = static_cast<float>(r) * (1.0f / 255.0f);
        out[plane + p] = static_cast<float>(g) * (1.0f / 255.0f);
        out[2 * plane + p] = static_cast<float>(b) * (1.0f / 255.0f);
    }
    return out;
}

}  // namespace kpxai_test
