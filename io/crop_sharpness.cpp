#include "io/crop_sharpness.h"

#include <algorithm>
#include <cmath>

#include "io/plate_crop.h"

float crop_sharpness(const float* input) {
    constexpr int W = READER_INPUT_W, H = READER_INPUT_H;
    double sum = 0, squares = 0;
    for (int i = 0; i < W * H; ++i) {
        sum += input[i];
        squares += static_cast<double>(input[i]) * input[i];
    }
    const double mean = sum / (W * H);
    const double deviation = std::sqrt(std::max(0.0, squares / (W * H) - mean * mean));
    // Below a thousandth of the luma range the crop carries nothing to read.
    if (deviation < 1e-3) return 0.0f;
    double laplacian = 0;
    for (int y = 1; y < H - 1; ++y) {
        const float* row = input + y * W;
        for (int x = 1; x < W - 1; ++x) {
            laplacian += std::fabs(4.0 * row[x] - row[x - 1] - row[x + 1] - row[x - W] - row[x + W]);
        }
    }
    return static_cast<float>(laplacian / ((W - 2) * (H - 2)) / deviation);
}
