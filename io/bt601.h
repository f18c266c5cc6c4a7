// Integer BT.601 conversion of one limited-range YUV sample to RGB, 8 fractional bits.
// Shared by the picture conversion and the simulated accelerator's pre-processing so that both
// give the same bytes.
#pragma once

#include <cstdint>

inline uint8_t bt601_clip(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// y, u, v are the stored bytes; the shifts are arithmetic (they round towards minus infinity).
inline void bt601_to_rgb(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b) {
    const int yd = 298 * (y - 16);
    const int ud = u - 128;
    const int vd = v - 128;
    b = bt601_clip((yd + 516 * ud + 128) >> 8);
    g = bt601_clip((yd - 100 * ud - 208 * vd + 128) >> 8);
    r = bt601_clip((yd + 409 * vd + 128) >> 8);
}
