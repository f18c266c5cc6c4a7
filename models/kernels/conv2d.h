// conv2d: convolution + bias with the activation fused as a post-op. Weights are repacked once
// into the primitive's blocked layout; the output keeps the primitive's layout.
#pragma once

#include "models/kernels/dnnl_support.h"
#include "models/kernels/kernel.h"

namespace kernels {

class Conv2d : public Kernel {
  public:
    explicit Conv2d(const NodeArgs& args);
    void Pack(const void* const* inputs) override;
    void Run(const void* const* inputs, void* output, char* scratch) override;

  private:
    dnnl::convolution_forward::primitive_desc pd_;
    dnnl::convolution_forward conv_;
    dnnl::memory::desc user_weights_;
    dnnl::memory packed_weights_;
    InputStage input_;
    OutputStage output_;
    uint64_t scratchpad_offset_ = 0;
    std::unordered_map<int, dnnl::memory> args_;
};

}  // namespace kernels
