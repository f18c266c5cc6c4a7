// The pre-processing object's operation: a YUYV 4:2:2 picture to three float planes R, G, B.
// Each sample is the integer BT.601 conversion of the picture object (io/bt601.h) times `scale`,
// so the result is bit-identical to
//     bt601_to_rgb(y, u, v, r, g, b);  plane[i] = static_cast<float>(r) * scale;
#pragma once

#include <cstdint>

namespace hostboard {

// `width` is even; `stride` is the number of bytes per input line (at least 2 * width). Each plane
// holds width * height floats.
void yuyv_to_rgb_planes(const uint8_t* yuyv, uint32_t width, uint32_t height, uint32_t stride,
                        float scale, float* r_plane, float* g_plane, float* b_plane);

}  // namespace hostboard
