#include "hostboard/preproc_convert.h"

#include <vector>

namespace hostboard {
namespace {

// One channel from its integer sum (the BT.601 numerator before the shift), exactly as
// bt601_clip(sum >> 8) and then scaled. The sums are integers below 2^24, so float holds them
// exactly and sum / 256 is exact; clamping to [0, 255] before truncation gives floor() for the
// values that survive the clip. Written branch-free so that the compiler vectorises it.
inline float channel(float sum, float scale) {
    float q = sum * (1.0f / 256.0f);
    q = q < 0.0f ? 0.0f : q;
    q = q > 255.0f ? 255.0f : q;
    return static_cast<float>(static_cast<int>(q)) * scale;
}

}  // namespace

void yuyv_to_rgb_planes(const uint8_t* yuyv, uint32_t width, uint32_t height, uint32_t stride,
                        float scale, float* r_plane, float* g_plane, float* b_plane) {
    // Per line: first the luma term and the three chroma terms per pixel, then the channels, so
    // that both loops run over contiguous arrays.
    std::vector<float> luma(width), r_chroma(width), g_chroma(width), b_chroma(width);
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* line = yuyv + static_cast<uint64_t>(row) * stride;
        for (uint32_t i = 0; i < width; i += 2) {
            const uint8_t* quad = line + 2 * i;
            const float ud = static_cast<float>(quad[1]) - 128.0f;
            const float vd = static_cast<float>(quad[3]) - 128.0f;
            luma[i] = 298.0f * (static_cast<float>(quad[0]) - 16.0f);
            luma[i + 1] = 298.0f * (static_cast<float>(quad[2]) - 16.0f);
            const float rc = 409.0f * vd + 128.0f;
            const float gc = -100.0f * ud - 208.0f * vd + 128.0f;
            const float bc = 516.0f * ud + 128.0f;
            r_chroma[i] = r_chroma[i + 1] = rc;
            g_chroma[i] = g_chroma[i + 1] = gc;
            b_chroma[i] = b_chroma[i + 1] = bc;
        }
        const uint64_t base = static_cast<uint64_t>(row) * width;
        float* r = r_plane + base;
        float* g = g_plane + base;
        float* b = b_plane + base;
        for (uint32_t i = 0; i < width; ++i) {
            r[i] = channel(luma[i] + r_chroma[i], scale);
            g[i] = channel(luma[i] + g_chroma[i], scale);
            b[i] = channel(luma[i] + b_chroma[i], scale);
        }
    }
}

}  // namespace hostboard
