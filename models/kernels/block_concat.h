// Concatenation along the channels of 4-dimensional tensors whose layout keeps each image's
// channels in whole blocks one after another (dense, or channel-blocked with every input's
// channels filling whole blocks): each image of the output is then its inputs' images back to
// back, so the kernel copies contiguous runs instead of gathering element by element.
#pragma once

#include <cstddef>
#include <vector>

#include "models/kernels/dnnl_support.h"
#include "models/kernels/kernel.h"

namespace kernels {

class BlockConcat : public Kernel {
  public:
    // `output_layout`: the output in the inputs' layout. Raises KernelError when the output is
    // not its inputs' images back to back (a padded or otherwise ordered layout).
    BlockConcat(const NodeArgs& args, const dnnl::memory::desc& output_layout);
    void Run(const void* const* inputs, void* output, char* scratch) override;

  private:
    std::vector<size_t> image_bytes_;  // per input, the bytes of one image
    size_t images_ = 0;
};

}  // namespace kernels
