// The symbols the graph executor looks up in deploy.so: the ABI version and one factory per
// operator, each wrapping a C++ kernel into the C record and turning exceptions into messages.
#include <cstdio>
#include <memory>

#include "models/kernels/cast_float16.h"
#include "models/kernels/conv2d.h"
#include "models/kernels/kernel_threads.h"
#include "models/kernels/primitive_kernel.h"

namespace kernels {

namespace {

void CopyMessage(char* to, const char* message) {
    // The "%s" keeps percent signs in the message from being read as conversions, and snprintf
    // cuts a text that does not fit while still ending it with a null.
    std::snprintf(to, KPX_ERROR_SIZE, "%s", message);
}

Kernel* Self(kpx_op* op) { return static_cast<Kernel*>(op->self); }

// Exceptions must not leave a function called through the C record, so a failure becomes -1 with
// its text in op->error. The scope puts the thread count back on either path.
int32_t PackOp(kpx_op* op, const void* const* inputs) {
    KernelThreadScope threads;
    try {
        Self(op)->Pack(inputs);
        return 0;
    } catch (const std::exception& e) {
        CopyMessage(op->error, e.what());
        return -1;
    }
}

int32_t RunOp(kpx_op* op, const void* const* inputs, void* output, void* scratch) {
    KernelThreadScope threads;
    try {
        Self(op)->Run(inputs, output, static_cast<char*>(scratch));
        return 0;
    } catch (const std::exception& e) {
        CopyMessage(op->error, e.what());
        return -1;
    }
}

void DestroyOp(kpx_op* op) {
    // Also ends the life of the layout that desc->output.layout may point to, as it is a member of
    // the kernel.
    delete Self(op);
    delete op;
}

template <typename Make>
kpx_op* Create(kpx_op_desc* desc, Make make) {
    KernelThreadScope threads;
    try {
        // Owns the kernel until the record takes it, so an exception on the way frees it.
        std::unique_ptr<Kernel> kernel(make(NodeArgs(*desc)));
        // A reference, not a copy: its address may go into the descriptor and must last as long as
        // the kernel.
        const dnnl::memory::desc& layout = kernel->output_layout();
        bool dense = layout == DenseDesc(desc->output);
        desc->output.layout = dense ? nullptr : &layout;
        // Counts the padding of a blocked layout: 20 channels in blocks of 16 take the room of 32.
        desc->output.bytes = layout.get_size();
        desc->scratch_bytes = kernel->scratch_bytes();
        desc->output_is_inputs = kernel->output_is_inputs() ? 1 : 0;
        auto* op = new kpx_op{};
        op->self = kernel.release();
        op->pack = PackOp;
        op->run = RunOp;
        op->destroy = DestroyOp;
        return op;
    } catch (const std::exception& e) {
        CopyMessage(desc->error, e.what());
        return nullptr;
    }
}

}  // namespace

}  // namespace kernels

// C linkage keeps the names unmangled for lookup, and default visibility exports them even in a
// build that hides symbols.
#define KPX_EXPORT extern "C" __attribute__((visibility("default")))

KPX_EXPORT int32_t kpx_abi_version() { return KPX_KERNEL_ABI_VERSION; }

KPX_EXPORT kpx_op* kpx_create_conv2d(kpx_op_desc* desc) {
    return kernels::Create(desc, [](const kernels::NodeArgs& a) { return new kernels::Conv2d(a); });
}
KPX_EXPORT kpx_op* kpx_create_max_pool2d(kpx_op_desc* desc) {
    return kernels::Create(desc, kernels::MakeMaxPool2d);
}
KPX_EXPORT kpx_op* kpx_create_upsampling(kpx_op_desc* desc) {
    return kernels::Create(desc, kernels::MakeUpsampling);
}
KPX_EXPORT kpx_op* kpx_create_concatenate(kpx_op_desc* desc) {
    return kernels::Create(desc, kernels::MakeConcatenate);
}
KPX_EXPORT kpx_op* kpx_create_add(kpx_op_desc* desc) {
    return kernels::Create(desc, kernels::MakeAdd);
}
KPX_EXPORT kpx_op* kpx_create_cast_float16(kpx_op_desc* desc) {
    return kernels::Create(desc,
                           [](const kernels::NodeArgs& a) { return new kernels::CastFloat16(a); });
}
