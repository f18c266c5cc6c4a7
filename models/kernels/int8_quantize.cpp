/*
 * Turns float weights into 7-bit integers with one scale per output channel, and parses the scale
 * texts that switch a node to int8.
 */
#include "models/kernels/int8_quantize.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "models/kernels/kernel.h"

namespace kernels {

Int8Weights QuantizeWeights(const float* weights, int64_t out_channels, int64_t per_channel) {
    Int8Weights q;
    q.values.resize(static_cast<size_t>(out_channels * per_channel));
    q.scales.resize(static_cast<size_t>(out_channels));
    for (int64_t o = 0; o < out_channels; ++o) {
        const float* w = weights + o * per_channel;
        float largest = 0.0f;
        for (int64_t i = 0; i < per_channel; ++i) largest = std::max(largest, std::fabs(w[i]));
        if (!std::isfinite(largest)) throw KernelError("weights must be finite for int8");
        // An all-zero channel keeps scale 1: its values are zero whatever the scale.
        const float scale = largest > 0.0f ? largest / kInt8WeightLimit : 1.0f;
        // With a largest magnitude of 1.26 the scale is 0.02, so a weight of 0.5 becomes 25 and
        // -1.26 becomes -63.
        q.scales[o] = scale;
        for (int64_t i = 0; i < per_channel; ++i) {
            const float v = std::nearbyint(w[i] / scale);  // the default rounding: half to even
            q.values[o * per_channel + i] = static_cast<int8_t>(
                std::clamp(v, float(-kInt8WeightLimit), float(kInt8WeightLimit)));
        }
    }
    return q;
}

float ScaleAttribute(const std::string& text, const char* name) {
    // A written "0" is refused below, so a returned 0 can only mean an empty text.
    if (text.empty()) return 0.0f;
    float value = 0.0f;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // Parsing must use up the whole text, so "0.02x" is refused, and so is "inf", which from_chars
    // accepts as a number.
    if (error != std::errc() || stop != end || !std::isfinite(value) || value <= 0.0f) {
        throw KernelError(std::string("attribute ") + name + " must be a positive number, not \"" +
                          text + "\"");
    }
    return value;
}

}  // namespace kernels
