/*
 * Turns graph nodes for max pooling, nearest-neighbour up-sampling, concatenation and addition
 * into runnable kernels. Each factory checks types, attributes and shapes first, then settles the
 * source layouts, and builds a oneDNN primitive descriptor from which a PrimitiveKernel is made;
 * some poolings and concatenations go to a specialised kernel instead. The constructor does the
 * planning once: scratch offsets, conversion stages and memory objects. Run then only binds
 * addresses and executes, but it writes them into the kernel's own args_, so one kernel object
 * serves one run at a time.
 */
#include "models/kernels/primitive_kernel.h"

#include <omp.h>

#include "models/kernels/block_concat.h"
#include "models/kernels/block_max_pool.h"

namespace kernels {

using dnnl::memory;

// In user mode oneDNN allocates no scratchpad itself: it reports the size through the descriptor's
// scratchpad_md and expects the buffer as DNNL_ARG_SCRATCHPAD. PrimitiveKernel relies on both, so
// each descriptor given to it is created with these attributes.
dnnl::primitive_attr UserScratchpad() {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

// With format `any` the primitive picks its own output layout; PrimitiveKernel reads the choice
// back through dst_md.
memory::desc DestinationDesc(const NodeArgs& args) {
    if (args.dense_output()) return DenseDesc(args.output());
    return memory::desc(Dims(args.output()), memory::data_type::f32, memory::format_tag::any);
}

CommonFormat SharedFormat(const NodeArgs& args, bool whole_channel_blocks) {
    using tag = memory::format_tag;
    // The blocked layouts the convolutions choose (by instruction set), then channels-last.
    const CommonFormat candidates[] = {{tag::aBcd16b, 16, true},
                                       {tag::aBcd8b, 8, true},
                                       {tag::aBcd4b, 4, true},
                                       {tag::acdb, 1, true}};
    // A dense input of another rank still counts here, so dense inputs of any rank end as `undef`
    // with shared true.
    bool all_dense = true;
    bool all_4d = true;
    for (size_t i = 0; i < args.num_inputs(); ++i) {
        const kpx_tensor& t = args.input(i);
        all_dense = all_dense && LayoutOf(t) == DenseDesc(t);
        all_4d = all_4d && t.ndim == 4;
    }
    if (all_dense || !all_4d) return {tag::undef, 1, all_dense};
    for (const CommonFormat& c : candidates) {
        bool shared = true;
        for (size_t i = 0; i < args.num_inputs() && shared; ++i) {
            const kpx_tensor& t = args.input(i);
            // The whole descriptor is compared, not just the block size. With
            // whole_channel_blocks, 24 channels in blocks of 16 are refused (24 % 16 = 8), because
            // the next input's channels could not start on a block boundary.
            shared = LayoutOf(t) == memory::desc(Dims(t), memory::data_type::f32, c.format) &&
                     (!whole_channel_blocks || t.shape[1] % c.channel_block == 0);
        }
        if (shared) return c;
    }
    // No common layout: shared is false, which sends a concatenation to the oneDNN primitive and
    // lets the input stages convert.
    return {tag::acdb, 1, false};
}

memory::desc LayoutIn(const CommonFormat& common, const kpx_tensor& shape) {
    if (common.format == memory::format_tag::undef) return DenseDesc(shape);
    return memory::desc(Dims(shape), memory::data_type::f32, common.format);
}

// The three lists run in parallel: input_args[i] and sources[i] both describe args.input(i), and
// sources[i] must be the layout `pd` was created with.
PrimitiveKernel::PrimitiveKernel(const NodeArgs& args, const dnnl::primitive_desc_base& pd,
                                 std::vector<int> input_args,
                                 const std::vector<memory::desc>& sources)
    : primitive_(pd.get()), input_args_(std::move(input_args)) {
    // The scratchpad and every stage reserve their part in this one plan, so its total is read
    // only after the output stage has been made.
    ScratchPlan scratch;
    memory::desc scratchpad = pd.query_md(dnnl::query::scratchpad_md);
    scratchpad_offset_ = scratch.Add(scratchpad.get_size());
    for (size_t i = 0; i < input_args_.size(); ++i) {
        inputs_.emplace_back(LayoutOf(args.input(i)), sources[i], scratch);
    }
    memory::desc dst = pd.query_md(dnnl::query::dst_md);
    output_ = OutputStage(dst, args.output(), args.dense_output(), scratch);
    output_layout_ = output_.layout();
    scratch_bytes_ = scratch.total();
    // The memory objects are built once with their layouts but no data; Run supplies the
    // addresses.
    for (size_t i = 0; i < input_args_.size(); ++i) args_[input_args_[i]] = Unbound(sources[i]);
    args_[DNNL_ARG_DST] = Unbound(dst);
    args_[DNNL_ARG_SCRATCHPAD] = Unbound(scratchpad);
}

// The order matters: Prepare yields the address the primitive reads for each input, Target the one
// it writes, and Finish may complete the output only once Execute has filled that target.
void PrimitiveKernel::Run(const void* const* inputs, void* output, char* scratch) {
    for (size_t i = 0; i < input_args_.size(); ++i) {
        args_[input_args_[i]].set_data_handle(inputs_[i].Prepare(inputs[i], scratch));
    }
    args_[DNNL_ARG_DST].set_data_handle(output_.Target(output, scratch));
    args_[DNNL_ARG_SCRATCHPAD].set_data_handle(scratch + scratchpad_offset_);
    Execute(primitive_, args_);
    output_.Finish(output, scratch);
}

namespace {

// An `ndim` of 0 skips the rank check, for callers that accept any rank and compare the ranks
// themselves.
void ExpectFloatTensors(const NodeArgs& args, int ndim) {
    for (size_t i = 0; i < args.num_inputs(); ++i) {
        args.ExpectType(args.input(i), KPX_FLOAT32, "every input");
        if (ndim > 0) args.ExpectRank(args.input(i), ndim, "every input");
    }
    args.ExpectType(args.output(), KPX_FLOAT32, "the output");
}

// A max pooling of stride 1 in a channel blocked layout, by the separable kernel; the output in
// the input's layout.
class BlockMaxPoolKernel : public Kernel {
  public:
    // Batch and channel blocks are pooled as one run of planes, the last partly filled block
    // included: 1 image of 20 channels in blocks of 16 gives (20 + 15) / 16 = 2 planes. The team
    // size is read here, so the kernel should be created and run under the same KernelThreadScope.
    BlockMaxPoolKernel(const NodeArgs& args, int64_t block, const int64_t size[2],
                       const int64_t padding[4])
        : pool_(args.input(0).shape[0] * ((args.input(0).shape[1] + block - 1) / block), block,
                args.input(0).shape[2], args.input(0).shape[3], size, padding,
                omp_get_max_threads()) {
        output_layout_ = memory::desc(
            Dims(args.output()), memory::data_type::f32,
            block == 16 ? memory::format_tag::nChw16c : memory::format_tag::nChw8c);
        scratch_bytes_ = pool_.scratch_bytes();
    }
    void Run(const void* const* inputs, void* output, char* scratch) override {
        pool_.Run(static_cast<const float*>(inputs[0]), static_cast<float*>(output), scratch);
    }

  private:
    BlockMaxPool pool_;
};

}  // namespace

Kernel* MakeMaxPool2d(const NodeArgs& args) {
    args.ExpectInputs(1);
    ExpectFloatTensors(args, 4);
    const kpx_tensor& data = args.input(0);
    std::vector<int64_t> size = args.Ints("pool_size", 2);
    std::vector<int64_t> strides = args.Ints("strides", 2);
    std::vector<int64_t> padding = args.Ints("padding", 4);  // top, left, bottom, right
    int64_t padded[2];
    for (int i = 0; i < 2; ++i) {
        if (size[i] < 1 || strides[i] < 1)
            throw KernelError("pool size and strides must be positive");
        // A window made only of padding would have no maximum.
        if (padding[i] < 0 || padding[i + 2] < 0 || padding[i] >= size[i] ||
            padding[i + 2] >= size[i]) {
            throw KernelError("padding must be smaller than the pool size");
        }
        padded[i] = PaddedExtent(data.shape[2 + i], padding[i], padding[i + 2], "padding");
        // Needed before the division below, which truncates towards zero: a padded extent of 4
        // with size 5 and stride 2 would give -1 / 2 + 1 = 1 output instead of an error.
        if (padded[i] < size[i]) throw KernelError("the pool is larger than the padded input");
    }
    // Windows that do not fit whole are dropped: extent 7, size 2, stride 2 gives 5 / 2 + 1 = 3.
    // Extent 20 padded by 2 on both sides, size 5, stride 1 gives 19 + 1 = 20.
    int64_t oh = (padded[0] - size[0]) / strides[0] + 1;
    int64_t ow = (padded[1] - size[1]) / strides[1] + 1;
    args.ExpectOutputShape({data.shape[0], data.shape[1], oh, ow});
    // Stride 1 in a channel blocked layout: the separable kernel, in that layout.
    const int64_t block = ChannelBlock(LayoutOf(data));
    const bool extents = data.shape[0] > 0 && data.shape[1] > 0 && data.shape[2] > 0 &&
                         data.shape[3] > 0;
    // The separable kernel writes only the input's blocked layout, so a required dense output
    // takes the primitive, as do empty tensors.
    if (block != 0 && strides[0] == 1 && strides[1] == 1 && extents && !args.dense_output()) {
        return new BlockMaxPoolKernel(args, block, size.data(), padding.data());
    }
    dnnl::pooling_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max, LayoutOf(data),
        DestinationDesc(args), {strides[0], strides[1]}, {size[0], size[1]},
        {padding[0], padding[1]}, {padding[2], padding[3]});
    dnnl::pooling_forward::primitive_desc pd(desc, UserScratchpad(), Engine());
    // The source layout is the one the data already has, so the input needs no conversion.
    return new PrimitiveKernel(args, pd, {DNNL_ARG_SRC}, {LayoutOf(data)});
}

Kernel* MakeUpsampling(const NodeArgs& args) {
    args.ExpectInputs(1);
    ExpectFloatTensors(args, 4);
    std::string method = args.Text("method", "nearest_neighbor");
    if (method != "nearest_neighbor") throw KernelError("unknown up-sampling method " + method);
    // The default of 0 makes a missing scale fail the check below.
    int64_t scale_h = args.Int("scale_h", 0);
    int64_t scale_w = args.Int("scale_w", 0);
    if (scale_h < 1 || scale_w < 1)
        throw KernelError("scale_h and scale_w must be positive integers");
    const kpx_tensor& data = args.input(0);
    // The descriptor below gets no scale factors and derives them from the two shapes, so this
    // check is what guarantees whole scales.
    args.ExpectOutputShape({data.shape[0], data.shape[1],
                            ScaledExtent(data.shape[2], scale_h, "scale_h"),
                            ScaledExtent(data.shape[3], scale_w, "scale_w")});
    // With whole scales, oneDNN's nearest neighbour takes source index = destination / scale.
    dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                        dnnl::algorithm::resampling_nearest, LayoutOf(data),
                                        DestinationDesc(args));
    dnnl::resampling_forward::primitive_desc pd(desc, UserScratchpad(), Engine());
    return new PrimitiveKernel(args, pd, {DNNL_ARG_SRC}, {LayoutOf(data)});
}

Kernel* MakeConcatenate(const NodeArgs& args) {
    if (args.num_inputs() < 1) throw KernelError("expects at least one input");
    ExpectFloatTensors(args, 0);
    int ndim = args.input(0).ndim;
    int64_t axis = args.Int("axis", 1);
    // A negative axis counts from the end: -1 of 4 dimensions becomes 3.
    if (axis < 0) axis += ndim;
    if (axis < 0 || axis >= ndim) throw KernelError("axis out of range");
    std::vector<int64_t> shape(args.input(0).shape, args.input(0).shape + ndim);
    // The axis starts at 0 and sums the inputs' extents: 64 and 32 channels give 96. The other
    // extents must equal the first input's.
    shape[axis] = 0;
    for (size_t i = 0; i < args.num_inputs(); ++i) {
        const kpx_tensor& t = args.input(i);
        args.ExpectRank(t, ndim, "every input");
        for (int d = 0; d < ndim; ++d) {
            if (d != axis && t.shape[d] != shape[d])
                throw KernelError("input shapes differ off the axis");
        }
        shape[axis] += t.shape[axis];
    }
    args.ExpectOutputShape(shape);
    // Whole blocks matter only when joining along the channels; on another axis the inputs' blocks
    // line up anyway.
    const CommonFormat common = SharedFormat(args, axis == 1);
    // Along the channels of images whose channels lie in whole blocks one after another (dense
    // or blocked), the output is its inputs' images back to back; of channels-last images, their
    // pixels.
    if (axis == 1 && ndim == 4 && common.shared) {
        const size_t images = static_cast<size_t>(shape[0]);
        if (common.format == memory::format_tag::undef)
            return new BlockConcat(args, DenseDesc(args.output()), images);
        // A blocked or channels-last result would break a required dense output, so that case
        // falls through to the primitive.
        if (!args.dense_output()) {
            // A run is a stretch in which each input contributes one contiguous piece. For 2
            // images of 80 x 80, blocked layouts need 2 runs, channels-last 2 * 6400 = 12800.
            const size_t runs = common.channel_block > 1
                                    ? images
                                    : images * static_cast<size_t>(shape[2] * shape[3]);
            return new BlockConcat(
                args, memory::desc(Dims(args.output()), memory::data_type::f32, common.format),
                runs);
        }
    }
    std::vector<memory::desc> sources;
    std::vector<int> input_args;
    for (size_t i = 0; i < args.num_inputs(); ++i) {
        sources.push_back(LayoutIn(common, args.input(i)));
        // oneDNN numbers the sources of a concatenation consecutively from this base, in input
        // order.
        input_args.push_back(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i));
    }
    dnnl::concat::primitive_desc pd(DestinationDesc(args), static_cast<int>(axis), sources,
                                    Engine(), UserScratchpad());
    return new PrimitiveKernel(args, pd, input_args, sources);
}

Kernel* MakeAdd(const NodeArgs& args) {
    args.ExpectInputs(2);
    ExpectFloatTensors(args, 0);
    const kpx_tensor& a = args.input(0);
    const kpx_tensor& b = args.input(1);
    // Ranks are compared first because std::equal reads a.ndim extents from b. Shapes must match
    // exactly; nothing is broadcast.
    if (a.ndim != b.ndim || !std::equal(a.shape, a.shape + a.ndim, b.shape)) {
        throw KernelError("add needs inputs of equal shapes");
    }
    args.ExpectOutputShape(std::vector<int64_t>(a.shape, a.shape + a.ndim));
    // Partly filled blocks are fine here, since both inputs have equal shapes and so leave the
    // same places of the last block unused.
    const CommonFormat common = SharedFormat(args, false);
    std::vector<memory::desc> sources = {LayoutIn(common, a), LayoutIn(common, b)};
    dnnl::binary::desc desc(dnnl::algorithm::binary_add, sources[0], sources[1],
                            DestinationDesc(args));
    dnnl::binary::primitive_desc pd(desc, UserScratchpad(), Engine());
    return new PrimitiveKernel(args, pd, {DNNL_ARG_SRC_0, DNNL_ARG_SRC_1}, sources);
}

}  // namespace kernels
