// Concatenation along the channels of 4-dimensional tensors whose layout keeps the channels in
// runs that follow each other input by input: dense or channel-blocked with every input's
// channels filling whole blocks (a run is an image), or channels-last (a run is a pixel). The
// kernel copies contiguous runs instead of gathering element by element.
#pragma once

#include <cstddef>
#include <vector>

#include "models/kernels/dnnl_support.h"
#include "models/kernels/kernel.h"

namespace kernels {

class BlockConcat : public Kernel {
  public:
    // `output_layout`: the output in the inputs' layout, made of `runs` runs of each input's
    // channels in turn. Raises KernelError when the sizes do not add up.
    BlockConcat(const NodeArgs& args, const dnnl::memory::desc& output_layout, size_t runs);
    void Run(const void* const* inputs, void* output, char* scratch) override;

  private:
    std::vector<size_t> run_bytes_;  // per input, the bytes of one run
    size_t runs_ = 0;
    size_t output_run_bytes_ = 0;
};

}  // namespace kernels
