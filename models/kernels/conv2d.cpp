/*
 * Runs a 2-D convolution with bias and an optional relu or silu, in float32 or int8, through a
 * oneDNN primitive or, for suitable float32 3x3 shapes, a Winograd kernel. DescribeConv checks the
 * node and fills a ConvSetup; Describe turns that into the primitive descriptor, whose layouts the
 * Winograd form and the input and output stages follow. The constructor settles layouts and
 * scratch offsets, but the weights are converted only by Pack, which must come before the first
 * Run and for int8 also remakes the primitive and the bias.
 */
#include "models/kernels/conv2d.h"

#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kernels {

using dnnl::algorithm;
using dnnl::memory;

namespace {

// Throws for "none" as well, so callers test for that name first.
algorithm Activation(const std::string& name) {
    if (name == "relu") return algorithm::eltwise_relu;
    if (name == "silu") return algorithm::eltwise_swish;  // x * sigmoid(alpha x), alpha 1
    throw KernelError("unknown activation " + name);
}

ConvSetup DescribeConv(const NodeArgs& args) {
    args.ExpectInputs(3);
    const kpx_tensor& data = args.input(0);
    const kpx_tensor& weight = args.input(1);
    const kpx_tensor& bias = args.input(2);
    // Weight and bias are float32 even for an int8 convolution; Pack quantizes them.
    for (const kpx_tensor* t : {&weight, &bias})
        args.ExpectType(*t, KPX_FLOAT32, "weight and bias");
    args.ExpectRank(data, 4, "data");
    args.ExpectRank(weight, 4, "weight");
    args.ExpectRank(bias, 1, "bias");

    std::vector<int64_t> kernel = args.Ints("kernel", 2);
    std::vector<int64_t> strides = args.Ints("strides", 2);
    std::vector<int64_t> padding = args.Ints("padding", 4);  // top, left, bottom, right
    int64_t groups = args.Int("groups", 1);
    int64_t n = data.shape[0], c = data.shape[1], h = data.shape[2], w = data.shape[3];
    int64_t o = weight.shape[0];
    // groups < 1 is tested first because the remainders after it would divide by zero. With 64
    // input channels and 4 groups, weight.shape[1] must be 16.
    if (groups < 1 || c % groups != 0 || o % groups != 0 || weight.shape[1] != c / groups) {
        throw KernelError("weight shape does not fit the input channels and groups");
    }
    if (weight.shape[2] != kernel[0] || weight.shape[3] != kernel[1] || bias.shape[0] != o) {
        throw KernelError("weight or bias shape does not fit the kernel size");
    }
    for (int64_t v : strides) {
        if (v < 1) throw KernelError("strides must be positive");
    }
    for (int64_t v : padding) {
        if (v < 0) throw KernelError("padding must not be negative");
    }
    const int64_t padded_h = PaddedExtent(h, padding[0], padding[2], "padding");
    const int64_t padded_w = PaddedExtent(w, padding[1], padding[3], "padding");
    // Keeps the numerators below from going negative: division truncates toward zero, so -1 / 2 +
    // 1 would pass as an extent of 1.
    if (padded_h < kernel[0] || padded_w < kernel[1]) {
        throw KernelError("the kernel is larger than the padded input");
    }
    // Rows and columns that do not fill a last stride are dropped. Height 640 with padding 1 and
    // 1, kernel 3 and stride 2 gives (642 - 3) / 2 + 1 = 320.
    int64_t oh = (padded_h - kernel[0]) / strides[0] + 1;
    int64_t ow = (padded_w - kernel[1]) / strides[1] + 1;
    args.ExpectOutputShape({n, o, oh, ow});

    ConvSetup setup;
    setup.input_scale = ScaleAttribute(args.Text("input_scale", ""), "input_scale");
    setup.uint8_input = data.dtype == KPX_UINT8;
    // uint8 data is accepted only by an int8 convolution. An int8 convolution may also get float32
    // data, which the input stage then quantizes.
    if (!setup.uint8_input || !setup.int8()) args.ExpectType(data, KPX_FLOAT32, "data");
    if (args.output().dtype == KPX_UINT8) {
        setup.output_scale = ScaleAttribute(args.Text("output_scale", ""), "output_scale");
        if (!setup.int8() || setup.output_scale == 0.0f)
            throw KernelError("a uint8 output needs input_scale and output_scale");
    } else {
        args.ExpectType(args.output(), KPX_FLOAT32, "the output");
    }
    setup.out_channels = o;
    setup.winograd_shape = kernel == std::vector<int64_t>{3, 3} &&
                           strides == std::vector<int64_t>{1, 1} &&
                           padding == std::vector<int64_t>{1, 1, 1, 1} && groups == 1;
    // Weights that feed one output channel, the unit that Pack quantizes with one scale: 64 input
    // channels, one group and a 3x3 kernel give 576.
    setup.per_channel = (c / groups) * kernel[0] * kernel[1];
    setup.activation = args.Text("activation", "none");
    if (setup.activation != "none") Activation(setup.activation);  // an unknown one is refused
    const bool int8 = setup.int8();
    auto f32 = memory::data_type::f32;
    // oneDNN takes grouped weights with the group count as an extra first dimension: 32 channels
    // in 32 groups with a 3x3 kernel become {32, 1, 1, 3, 3}.
    memory::dims weight_dims =
        groups == 1 ? memory::dims{o, c, kernel[0], kernel[1]}
                    : memory::dims{groups, o / groups, c / groups, kernel[0], kernel[1]};
    // The tag "any" lets oneDNN choose the layouts of data, weights and output, which the
    // constructor then reads back from the descriptor. The bias is fixed to a plain vector so that
    // Run can bind it without a reorder.
    setup.desc = dnnl::convolution_forward::desc(
        dnnl::prop_kind::forward_inference, algorithm::convolution_direct,
        memory::desc({n, c, h, w}, int8 ? memory::data_type::u8 : f32, memory::format_tag::any),
        memory::desc(weight_dims, int8 ? memory::data_type::s8 : f32, memory::format_tag::any),
        memory::desc({o}, f32, memory::format_tag::a),
        memory::desc({n, o, oh, ow}, setup.uint8_output() ? memory::data_type::u8 : f32,
                     memory::format_tag::any),
        memory::dims{strides[0], strides[1]}, memory::dims{padding[0], padding[1]},
        memory::dims{padding[2], padding[3]});
    return setup;
}

// The step a uint8 output is written in (1 for a float32 output).
float OutputStep(const ConvSetup& setup) {
    return setup.uint8_output() ? setup.output_scale : 1.0f;
}

// What an int8 primitive multiplies each output channel's sums by: their steps, divided by the
// output's step when no activation follows (else the activation's post-op divides by it, as
// SiLU does not commute with a scale).
std::vector<float> OutputScales(const ConvSetup& setup, std::vector<float> sum_steps) {
    // With sums in steps of 0.002 and an output step of 0.05 the factor is 0.04. With an
    // activation the factor stays 0.002, and Describe multiplies the activation's result by 1 /
    // 0.05 = 20.
    if (setup.activation == "none")
        for (float& s : sum_steps) s /= OutputStep(setup);
    return sum_steps;
}

// The primitive; int8 ones scale each output channel's sums back by `sum_steps`.
dnnl::convolution_forward::primitive_desc Describe(const ConvSetup& setup,
                                                   const std::vector<float>& sum_steps) {
    dnnl::primitive_attr attr;
    // The primitive works in memory that Run hands it, at the offset planned by the constructor.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    // The mask 1 << 1 selects dimension 1 of the output, so there is one scale per output channel.
    if (setup.int8()) attr.set_output_scales(1 << 1, OutputScales(setup, sum_steps));
    if (setup.activation != "none") {
        dnnl::post_ops ops;
        algorithm kind = Activation(setup.activation);
        // alpha: the slope below zero for relu, the sigmoid's factor for swish.
        ops.append_eltwise(1.0f / OutputStep(setup), kind,
                           kind == algorithm::eltwise_swish ? 1.0f : 0.0f, 0.0f);
        attr.set_post_ops(ops);
    }
    return dnnl::convolution_forward::primitive_desc(*setup.desc, attr, Engine());
}

// Unlike Activation this never throws: DescribeConv has already refused unknown names, so only
// "none" reaches the last line.
ConvActivation WinogradActivation(const std::string& name) {
    if (name == "relu") return ConvActivation::kRelu;
    if (name == "silu") return ConvActivation::kSilu;
    return ConvActivation::kNone;
}

// The channels per block of a float32 layout the Winograd kernel reads: nChw8c, nChw16c, or
// channels-last (one block of all the channels); 0 for any other.
int64_t WinogradBlock(const memory::desc& md) {
    if (const int64_t block = ChannelBlock(md)) return block;
    if (md.dims().size() == 4 &&
        md == memory::desc(md.dims(), memory::data_type::f32, memory::format_tag::acdb)) {
        return md.dims()[1];
    }
    return 0;
}

// The Winograd form of a float32 convolution that has its shape, in the primitive's own layouts
// (so that its neighbours see no difference), where this processor runs it.
std::optional<WinogradConv> WinogradFor(const ConvSetup& setup,
                                        const dnnl::convolution_forward::primitive_desc& pd) {
    // The value "direct" keeps the oneDNN primitive; any other value changes nothing.
    const char* algorithm = std::getenv("KPX_CONV_ALGORITHM");
    if (setup.int8() || !setup.winograd_shape || !WinogradConv::Available() ||
        (algorithm != nullptr && std::strcmp(algorithm, "direct") == 0)) {
        return std::nullopt;
    }
    const memory::dims src = pd.src_desc().dims(), dst = pd.dst_desc().dims();
    const int64_t in_block = WinogradBlock(pd.src_desc()), out_block = WinogradBlock(pd.dst_desc());
    // Only whole blocks are accepted, so no block carries padding channels. 20 channels in nChw16c
    // fail because 20 % 16 is 4; in channels-last they form one block of 20, which is not a
    // multiple of 8.
    if (in_block == 0 || out_block == 0 || in_block % 8 != 0 || out_block % 8 != 0 ||
        src[1] % in_block != 0 || dst[1] % out_block != 0) {
        return std::nullopt;
    }
    if (!WinogradConv::Worthwhile(src[0], src[1], dst[1], src[2], src[3])) return std::nullopt;
    return WinogradConv(src[0], src[1], dst[1], src[2], src[3], in_block, out_block,
                        WinogradConv::Lanes(in_block, out_block),
                        WinogradActivation(setup.activation), omp_get_max_threads());
}

}  // namespace

// The weights are not known yet, so the descriptor is made with scales of 1 to settle layouts and
// scratch size. For int8, Pack makes it again with the real scales and insists on the same
// layouts.
Conv2d::Conv2d(const NodeArgs& args)
    : setup_(DescribeConv(args)),
      pd_(Describe(setup_, std::vector<float>(setup_.out_channels, 1.0f))),
      conv_(pd_) {
    winograd_ = WinogradFor(setup_, pd_);
    ScratchPlan scratch;
    // The convolution's own scratch: the Winograd kernel's buffers, or the primitive's scratchpad.
    scratchpad_offset_ = scratch.Add(winograd_ ? winograd_->scratch_bytes()
                                               : pd_.scratchpad_desc().get_size());
    const bool int8 = setup_.int8();
    const bool quantize_input = int8 && !setup_.uint8_input;
    // input_scale is the value of one uint8 step, so float data is multiplied by its inverse: with
    // 0.02 the factor is 50 and 1.0 becomes 50. Data that is already uint8 keeps the factor 1.
    input_ = InputStage(LayoutOf(args.input(0)), pd_.src_desc(), scratch,
                        quantize_input ? 1.0f / setup_.input_scale : 1.0f);
    output_ = OutputStage(pd_.dst_desc(), args.output(), args.dense_output(), scratch);
    output_layout_ = output_.layout();
    // Read after the convolution and both stages have been given the plan, so that the total
    // covers them all.
    scratch_bytes_ = scratch.total();

    // Run binds a float32 convolution's bias straight from the caller's buffer, so any layout but
    // the dense one would be misread.
    if (pd_.bias_desc() != DenseDesc(args.input(2))) throw KernelError("unexpected bias layout");
    memory::desc weights = pd_.weights_desc();
    // The plain layout Repack reads from: five dimensions mean grouped weights. For int8 it
    // describes the quantized values, not the caller's floats.
    user_weights_ = memory::desc(
        weights.dims(), int8 ? memory::data_type::s8 : memory::data_type::f32,
        weights.dims().size() == 4 ? memory::format_tag::oihw : memory::format_tag::goihw);
    // Allocated once, filled by Pack; the Winograd kernel keeps weights of its own.
    if (!winograd_) packed_weights_ = memory(weights, Engine());
    // A dnnl::memory is a shared handle, so what Repack later writes to packed_weights_ is seen
    // through args_ too. The unbound entries get their buffers in each Run.
    args_ = {{DNNL_ARG_SRC, Unbound(pd_.src_desc())},
             {DNNL_ARG_WEIGHTS, packed_weights_},
             {DNNL_ARG_BIAS, Unbound(pd_.bias_desc())},
             {DNNL_ARG_DST, Unbound(pd_.dst_desc())},
             {DNNL_ARG_SCRATCHPAD, Unbound(pd_.scratchpad_desc())}};
}

void Conv2d::Repack(const void* weights) {
    memory user(user_weights_, Engine(), const_cast<void*>(weights));
    dnnl::reorder(user, packed_weights_).execute(Stream(), user, packed_weights_);
    // The source must stay alive until the reorder is done; for int8 it is a local of Pack.
    Stream().wait();
}

// Converts the weights into the form Run uses. Run does not look at the weights input again, so
// changed weights need another Pack.
void Conv2d::Pack(const void* const* inputs) {
    if (winograd_) {
        winograd_->Pack(static_cast<const float*>(inputs[1]));
        return;
    }
    if (!setup_.int8()) {
        Repack(inputs[1]);
        return;
    }
    // int8: the weights' scales are the output scales' factors, so the primitive is made again.
    Int8Weights q = QuantizeWeights(static_cast<const float*>(inputs[1]), setup_.out_channels,
                                    setup_.per_channel);
    const float* bias = static_cast<const float*>(inputs[2]);
    std::vector<float> sum_steps(q.scales.size());
    scaled_bias_.resize(q.scales.size());
    // The primitive adds the bias to the integer sums before scaling, so the bias must be in the
    // sums' steps. With input_scale 0.02 and a weight scale of 0.005 a step is 0.0001, and a bias
    // of 0.5 becomes 5000.
    for (size_t o = 0; o < q.scales.size(); ++o) {
        sum_steps[o] = setup_.input_scale * q.scales[o];
        scaled_bias_[o] = bias[o] / sum_steps[o];
    }
    const std::vector<float> output_scales = OutputScales(setup_, sum_steps);
    // Refuses factors that underflowed to zero or are not finite, and a bias that is not finite
    // after the division by its step.
    for (size_t o = 0; o < output_scales.size(); ++o) {
        if (output_scales[o] == 0.0f || !std::isfinite(output_scales[o]) ||
            !std::isfinite(scaled_bias_[o])) {
            throw KernelError("input_scale does not fit the weights and bias");
        }
    }
    dnnl::convolution_forward::primitive_desc pd = Describe(setup_, sum_steps);
    // The stages, args_, packed_weights_ and the scratch plan were built from the constructor's
    // descriptor, so the new one must match it. A smaller scratchpad still fits the reserved
    // space; a larger one would run past it.
    if (pd.src_desc() != pd_.src_desc() || pd.dst_desc() != pd_.dst_desc() ||
        pd.weights_desc() != pd_.weights_desc() ||
        pd.scratchpad_desc().get_size() > pd_.scratchpad_desc().get_size()) {
        throw KernelError("the int8 convolution changed its layout with its scales");
    }
    pd_ = pd;
    conv_ = dnnl::convolution_forward(pd_);
    Repack(q.values.data());
}

void Conv2d::Run(const void* const* inputs, void* output, char* scratch) {
    // The Winograd kernel holds the weights from Pack, takes the bias from the caller, and
    // bypasses conv_ and args_.
    if (winograd_) {
        winograd_->Run(static_cast<const float*>(input_.Prepare(inputs[0], scratch)),
                       static_cast<const float*>(inputs[2]),
                       static_cast<float*>(output_.Target(output, scratch)),
                       scratch + scratchpad_offset_);
        output_.Finish(output, scratch);
        return;
    }
    // Each Run rebinds the shared args_, so one object can serve only one such Run at a time.
    args_[DNNL_ARG_SRC].set_data_handle(input_.Prepare(inputs[0], scratch));
    // int8 uses the bias as Pack converted it, so a changed bias takes effect only after another
    // Pack; float32 reads the caller's bias on each Run.
    args_[DNNL_ARG_BIAS].set_data_handle(
        setup_.int8() ? scaled_bias_.data() : const_cast<void*>(inputs[2]));
    args_[DNNL_ARG_DST].set_data_handle(output_.Target(output, scratch));
    args_[DNNL_ARG_SCRATCHPAD].set_data_handle(scratch + scratchpad_offset_);
    Execute(conv_, args_);
    // Comes last because it works on what the convolution wrote to the buffer from Target.
    output_.Finish(output, scratch);
}

}  // namespace kernels
