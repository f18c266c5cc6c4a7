/*
 * Gives the kernels one CPU engine and stream, describes tensors to oneDNN and moves data between
 * layouts. A stage decides at construction whether it needs a reorder, and if so reserves a
 * scratch region in the ScratchPlan. In a run the order is InputStage::Prepare, the primitive
 * writing to OutputStage::Target, then Finish, with Target and Finish given the same scratch base
 * because stages keep only offsets.
 */
#include "models/kernels/dnnl_support.h"

namespace kernels {

using dnnl::memory;

dnnl::engine& Engine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& Stream() {
    static dnnl::stream stream(Engine());
    return stream;
}

memory::dims Dims(const kpx_tensor& t) { return memory::dims(t.shape, t.shape + t.ndim); }

memory::desc DenseDesc(const kpx_tensor& t) {
    memory::dims dims = Dims(t);
    memory::dims strides(dims.size());
    memory::dim stride = 1;
    // Runs from the innermost dimension outwards, each stride being the product of the extents to
    // its right: shape 1,3,4,5 gets strides 60,20,5,1.
    for (size_t i = dims.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= dims[i];
    }
    auto type = t.dtype == KPX_FLOAT16 ? memory::data_type::f16
                : t.dtype == KPX_UINT8 ? memory::data_type::u8
                                       : memory::data_type::f32;
    return memory::desc(dims, type, strides);
}

memory::desc LayoutOf(const kpx_tensor& t) {
    return t.layout != nullptr ? *static_cast<const memory::desc*>(t.layout) : DenseDesc(t);
}

int64_t ChannelBlock(const memory::desc& md) {
    if (md.dims().size() != 4) return 0;
    for (auto [tag, block] : {std::pair{memory::format_tag::nChw8c, 8},
                              std::pair{memory::format_tag::nChw16c, 16}}) {
        if (md == memory::desc(md.dims(), memory::data_type::f32, tag)) return block;
    }
    return 0;
}

uint64_t ScratchPlan::Add(uint64_t bytes) {
    uint64_t offset = total_;
    // Rounds the size up so the next offset is again a multiple of 64: 100 bytes advance the total
    // by 128.
    total_ += (bytes + 63) / 64 * 64;
    return offset;
}

memory Unbound(const memory::desc& md) { return memory(md, Engine(), DNNL_MEMORY_NONE); }

InputStage::InputStage(const memory::desc& given, const memory::desc& wanted,
                       ScratchPlan& scratch, float scale) {
    // Equal layouts still need the reorder when a scale is given, since the reorder does the
    // multiplication.
    if (given == wanted && scale == 1.0f) return;
    from_ = Unbound(given);
    to_ = Unbound(wanted);
    dnnl::primitive_attr attr;
    if (scale != 1.0f) attr.set_output_scales(0, {scale});
    reorder_.emplace(dnnl::reorder::primitive_desc(Engine(), given, Engine(), wanted, attr));
    offset_ = scratch.Add(wanted.get_size());
}

void* InputStage::Prepare(const void* data, char* scratch) {
    // Without a reorder the result is the input's own storage, not a copy, so writing through it
    // would change the input.
    if (!reorder_) return const_cast<void*>(data);
    from_.set_data_handle(const_cast<void*>(data));
    to_.set_data_handle(scratch + offset_);
    reorder_->execute(Stream(), from_, to_);
    return scratch + offset_;
}

OutputStage::OutputStage(const memory::desc& natural, const kpx_tensor& output, bool dense,
                         ScratchPlan& scratch)
    : layout_(natural) {
    memory::desc dense_md = DenseDesc(output);
    if (natural == dense_md || !dense) {
        // Report an equal layout as dense, so that consumers and the executor see it as such.
        if (natural == dense_md) layout_ = dense_md;
        return;
    }
    layout_ = dense_md;
    from_ = Unbound(natural);
    to_ = Unbound(dense_md);
    reorder_.emplace(dnnl::reorder::primitive_desc(Engine(), natural, Engine(), dense_md));
    // Sized by the natural layout, since that is what the primitive writes here; the dense form
    // goes straight to the output.
    offset_ = scratch.Add(natural.get_size());
}

void* OutputStage::Target(void* output, char* scratch) const {
    return reorder_ ? scratch + offset_ : output;
}

void OutputStage::Finish(void* output, char* scratch) {
    if (!reorder_) return;
    from_.set_data_handle(scratch + offset_);
    to_.set_data_handle(output);
    reorder_->execute(Stream(), from_, to_);
}

void Execute(dnnl::primitive& primitive, std::unordered_map<int, memory>& args) {
    primitive.execute(Stream(), args);
}

}  // namespace kernels
