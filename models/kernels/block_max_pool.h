// Max pooling of stride 1 in oneDNN's channel blocked layouts (nChw8c, nChw16c): each output
// row takes the maxima down the window's rows first, then along the row, so that a k x k window
// costs 2k comparisons instead of k*k. Padding takes no part (every window covers some input).
#pragma once

#include <cstdint>

namespace kernels {

class BlockMaxPool {
  public:
    // planes: images times channel blocks; block: 8 or 16 channels; size: window height and
    // width; padding: top, left, bottom, right, each below its size; every extent positive.
    // Every run takes a team of `threads` (the kernels' team), each thread its share of the
    // scratch.
    BlockMaxPool(int64_t planes, int64_t block, int64_t height, int64_t width,
                 const int64_t size[2], const int64_t padding[4], int threads);

    int64_t out_height() const { return out_h_; }
    int64_t out_width() const { return out_w_; }
    uint64_t scratch_bytes() const;
    void Run(const float* input, float* output, char* scratch) const;

  private:
    int64_t planes_, block_, height_, width_, out_h_, out_w_;
    int64_t size_h_, size_w_, pad_top_, pad_left_;
    int threads_;
};

}  // namespace kernels
