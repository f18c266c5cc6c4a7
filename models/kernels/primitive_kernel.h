// A kernel made of one oneDNN primitive (pooling, resampling, concatenation, element-wise sum).
// Inputs are read in the layouts their producers chose, or first brought to the layouts the
// primitive was made for.
#pragma once

#include <vector>

#include "models/kernels/dnnl_support.h"
#include "models/kernels/kernel.h"

namespace kernels {

class PrimitiveKernel : public Kernel {
  public:
    // `pd` was made for the `sources` layouts and a destination of format `any`, or dense
    // when the output must be dense.
    PrimitiveKernel(const NodeArgs& args, const dnnl::primitive_desc_base& pd,
                    std::vector<int> input_args, const std::vector<dnnl::memory::desc>& sources);
    void Run(const void* const* inputs, void* output, char* scratch) override;

  private:
    dnnl::primitive primitive_;
    std::vector<int> input_args_;
    std::vector<InputStage> inputs_;
    OutputStage output_;
    uint64_t scratchpad_offset_ = 0;
    std::unordered_map<int, dnnl::memory> args_;
};

// Primitive attributes with the scratchpad in the executor's scratch area.
dnnl::primitive_attr UserScratchpad();
// The layout in which a multi-input kernel reads all its inputs, so that its fast
// implementations apply: `undef` (dense) when all are dense or one is not 4-dimensional; else one
// of the convolutions' layouts when every input has it (no conversion; for a concatenation along
// the channels, whole_channel_blocks, only when each input's channels fill whole blocks); else
// channels-last. channel_block: the channels per block (1: none); shared: every input already
// lies in that layout.
struct CommonFormat {
    dnnl::memory::format_tag format;
    int64_t channel_block;
    bool shared;
};
CommonFormat SharedFormat(const NodeArgs& args, bool whole_channel_blocks);
// The description of a tensor of the given shape in that layout.
dnnl::memory::desc LayoutIn(const CommonFormat& common, const kpx_tensor& shape);
// The destination description a primitive should choose: its own, or dense when required.
dnnl::memory::desc DestinationDesc(const NodeArgs& args);

// Factories for the kernels built on PrimitiveKernel (a max pooling of stride 1 in a channel
// blocked layout runs by BlockMaxPool instead).
Kernel* MakeMaxPool2d(const NodeArgs& args);
Kernel* MakeUpsampling(const NodeArgs& args);
Kernel* MakeConcatenate(const NodeArgs& args);
Kernel* MakeAdd(const NodeArgs& args);

}  // namespace kernels
