/*
 * Gives the softmax-weighted mean bin index of values step floats apart.
 */
#include "postproc/expected_bin.h"

#include <cmath>

#include "postproc/output_buffers.h"

float expected_bin(const float* v, int step) {
    float m = -1e9f;
    for (int b = 0; b < DFL_BINS; ++b) {
        if (v[b * step] > m) m = v[b * step];
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (int b = 0; b < DFL_BINS; ++b) {
        // Subtracting the maximum keeps exponents at or below zero, preventing overflow.
        const float e = expf(v[b * step] - m);
        weighted += static_cast<float>(b) * e;
        total += e;
    }
    return weighted / total;
}
