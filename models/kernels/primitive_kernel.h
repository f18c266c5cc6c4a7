// A kernel made of one oneDNN primitive that reads its inputs in the layouts their producers
// chose (pooling, resampling, concatenation, element-wise sum).
#pragma once

#include <vector>

#include "models/kernels/dnnl_support.h"
#include "models/kernels/kernel.h"

namespace kernels {

class PrimitiveKernel : public Kernel {
public:
    // `pd` was made with destination format `any`, or dense when the output must be dense.
    PrimitiveKernel(const NodeArgs& args, const dnnl::primitive_desc_base& pd,
                    std::vector<int> input_args);
    void Run(const void* const* inputs, void* output, char* scratch) override;

private:
    dnnl::primitive primitive_;
    std::vector<int> input_args_;
    OutputStage output_;
    uint64_t scratchpad_offset_ = 0;
    std::unordered_map<int, dnnl::memory> args_;
};

// Primitive attributes with the scratchpad in the executor's scratch area.
dnnl::primitive_attr UserScratchpad();
// The destination description a primitive should choose: its own, or dense when required.
dnnl::memory::desc DestinationDesc(const NodeArgs& args);

// Factories for the kernels built on PrimitiveKernel.
Kernel* MakeMaxPool2d(const NodeArgs& args);
Kernel* MakeUpsampling(const NodeArgs& args);
Kernel* MakeConcatenate(const NodeArgs& args);
Kernel* MakeAdd(const NodeArgs& args);

}  // namespace kernels
