/*
 * Converts BGR rows to YUYV, two pixels (6 bytes) at a time into 4 bytes: each pixel keeps its own
 * luma, and the pair shares one U and one V.
 */
#include "hostboard/uvc/yuyv.h"

namespace hostboard {
namespace {

inline uint8_t clip(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}
// White gives (56100 + 128 >> 8) + 16 = 235, black 16.
inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }

}  // namespace

void bgr_to_yuyv(const cv::Mat& picture, uint8_t* out) {
    CV_Assert(picture.type() == CV_8UC3 && picture.cols % 2 == 0);
    for (int y = 0; y < picture.rows; ++y) {
        const uint8_t* p = picture.ptr<uint8_t>(y);
        for (int x = 0; x < picture.cols; x += 2, p += 6, out += 4) {
            const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
            // Chroma of the pair's average colour.
            const int r = (r0 + r1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, b = (b0 + b1 + 1) >> 1;
            out[0] = clip(luma(r0, g0, b0));
            // The weights sum to 0, so any grey gives 128.
            out[1] = clip(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            out[2] = clip(luma(r1, g1, b1));
            out[3] = clip(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

}  // namespace hostboard
