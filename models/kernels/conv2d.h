// conv2d: convolution + bias with the activation fused as a post-op. Weights are repacked once
// into the primitive's blocked layout; the output keeps the primitive's layout. A node with an
// "input_scale" runs in int8 (int8_quantize.h). Its output stays float32, unless the graph
// declares it uint8: it is then written in steps of the node's "output_scale" (held to 0..255),
// for int8 convolutions that read it with that scale as their input_scale. A uint8 input is
// read as it stands, as steps of the node's input_scale. Float32 3x3 convolutions of stride 1
// and padding 1 run by Winograd's F(2x2, 3x3) (winograd_conv.h) where the primitive's layouts
// are channel blocked, unless KPX_CONV_ALGORITHM=direct is set in the environment.
#pragma once

#include <optional>
#include <vector>

#include "models/kernels/dnnl_support.h"
#include "models/kernels/int8_quantize.h"
#include "models/kernels/kernel.h"
#include "models/kernels/winograd_conv.h"

namespace kernels {

struct ConvSetup {
    std::optional<dnnl::convolution_forward::desc> desc;
    std::string activation;
    float input_scale = 0.0f;   // 0: float32
    float output_scale = 0.0f;  // 0: float32 output, else uint8 in steps of it
    bool uint8_input = false;
    int64_t out_channels = 0;
    int64_t per_channel = 0;  // weights per output channel
    bool winograd_shape = false;  // 3x3, stride 1, padding 1, no groups
    bool int8() const { return input_scale > 0.0f; }
    bool uint8_output() const { return output_scale > 0.0f; }
};

class Conv2d : public Kernel {
  public:
    explicit Conv2d(const NodeArgs& args);
    void Pack(const void* const* inputs) override;
    void Run(const void* const* inputs, void* output, char* scratch) override;

  private:
    // Reorders weights of the user layout into the primitive's.
    void Repack(const void* weights);

    ConvSetup setup_;
    dnnl::convolution_forward::primitive_desc pd_;
    dnnl::convolution_forward conv_;
    dnnl::memory::desc user_weights_;
    dnnl::memory packed_weights_;
    std::vector<float> scaled_bias_;  // int8: the bias in units of the sums
    std::optional<WinogradConv> winograd_;
    InputStage input_;
    OutputStage output_;
    uint64_t scratchpad_offset_ = 0;
    std::unordered_map<int, dnnl::memory> args_;
};

}  // namespace kernels
