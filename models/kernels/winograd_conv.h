// 3x3 convolutions of stride 1 and padding 1 by Winograd's minimal filtering F(2x2, 3x3): each
// 2x2 block of outputs comes from the 4x4 block of inputs around it, transformed so that an input
// and output channel pair costs 16 multiplications instead of 36. Data are in one of oneDNN's
// channel blocked layouts (nChw8c or nChw16c: `block` channels of a pixel side by side; a block
// of all the channels is channels-last, nhwc); the sums run as 16 small matrix products per
// group of tiles, whose inputs stay in the processor's cache.
#pragma once

#include <cstdint>
#include <vector>

namespace kernels {

enum class ConvActivation { kNone, kRelu, kSilu };

class WinogradConv {
  public:
    // Whether this processor runs the kernel (x86: AVX2 and FMA; arm64: always).
    static bool Available();
    // The widest vector (in floats) this processor runs the kernel on for these blocks: 16 with
    // AVX-512 where both blocks are multiples of 16, else 8.
    static int Lanes(int64_t in_block, int64_t out_block);
    // Whether a convolution is large enough for it: its products fill at least two threads.
    // Smaller ones (the plate reader's first ones) run faster as oneDNN's direct convolution,
    // above all beside another model's inference.
    static bool Worthwhile(int64_t batch, int64_t in_channels, int64_t out_channels,
                           int64_t height, int64_t width);

    // The input's channels lie in blocks of `in_block`, the output's in blocks of `out_block`;
    // channel counts are multiples of their blocks, and blocks multiples of `lanes` (8, or 16
    // where Lanes() says so). Every run takes a team of `threads` (the kernels' team), each
    // thread its share of the scratch.
    WinogradConv(int64_t batch, int64_t in_channels, int64_t out_channels, int64_t height,
                 int64_t width, int64_t in_block, int64_t out_block, int lanes,
                 ConvActivation activation, int threads);

    // Transforms the weights (out_channels x in_channels x 3 x 3, row-major).
    void Pack(const float* weights);
    // output = activation(convolution(input) + bias); scratch holds scratch_bytes().
    void Run(const float* input, const float* bias, float* output, char* scratch) const;
    uint64_t scratch_bytes() const;

  private:
    int64_t batch_, in_, out_, height_, width_, in_block_, out_block_;
    int lanes_;
    ConvActivation activation_;
    int threads_;
    int64_t tiles_h_, tiles_w_;
    int64_t group_;  // 2x2 output tiles per matrix product, a multiple of 6
    // The transformed weights, per position of the 4x4 block: the output channels in panels of
    // two vectors (the last one of one vector when the count is not a multiple of two), each
    // in_channels x width.
    std::vector<float> weights_;
};

}  // namespace kernels
