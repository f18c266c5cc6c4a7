// The int8 form of a convolution, opted into per node by the graph's "input_scale" attribute
// (written by the model tools' calibration). The node's input x is read as unsigned 8-bit
// q = saturate(round_half_even(x * (1 / input_scale))), so only inputs that cannot be negative
// (after ReLU) are calibrated. Weights are quantized per output channel to 7 bits,
// w = round_half_even(w / s_o) with s_o = max|w_o| / 63, so that AVX2's 16-bit pair sums of
// 255 * 63 products cannot saturate; the bias becomes b_o / (input_scale * s_o), and the 32-bit
// sums are scaled back by input_scale * s_o before the activation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernels {

inline constexpr int kInt8WeightLimit = 63;

struct Int8Weights {
    std::vector<int8_t> values;  // same order as the float weights (output channel outermost)
    std::vector<float> scales;   // one per output channel
};

Int8Weights QuantizeWeights(const float* weights, int64_t out_channels, int64_t per_channel);

// The value of a scale attribute (input_scale, output_scale; `name` for its error): a positive
// finite number, or 0 when the text is empty (the node stays float32).
float ScaleAttribute(const std::string& text, const char* name);

}  // namespace kernels
