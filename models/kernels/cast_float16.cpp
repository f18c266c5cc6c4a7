/*
 * Converts a float32 tensor to dense half precision with a single oneDNN reorder: the constructor
 * checks the node and prepares the reorder, and each Run only points the two memories at the
 * caller's buffers and executes it.
 */
#include "models/kernels/cast_float16.h"

namespace kernels {

namespace {

dnnl::reorder::primitive_desc DescribeCast(const NodeArgs& args) {
    args.ExpectInputs(1);
    args.ExpectType(args.input(0), KPX_FLOAT32, "the input");
    args.ExpectType(args.output(), KPX_FLOAT16, "the output");
    const kpx_tensor& data = args.input(0);
    args.ExpectOutputShape(std::vector<int64_t>(data.shape, data.shape + data.ndim));
    return dnnl::reorder::primitive_desc(Engine(), LayoutOf(data), Engine(),
                                         DenseDesc(args.output()));
}

}  // namespace

CastFloat16::CastFloat16(const NodeArgs& args) : reorder_(DescribeCast(args)) {
    from_ = Unbound(LayoutOf(args.input(0)));
    to_ = Unbound(DenseDesc(args.output()));
    output_layout_ = DenseDesc(args.output());
}

void CastFloat16::Run(const void* const* inputs, void* output, char*) {
    // oneDNN takes a mutable pointer even for a source; the reorder only reads it.
    from_.set_data_handle(const_cast<void*>(inputs[0]));
    to_.set_data_handle(output);
    reorder_.execute(Stream(), from_, to_);
}

}  // namespace kernels
