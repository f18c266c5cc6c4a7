#include "models/kernels/block_concat.h"

#include <omp.h>

#include <cstring>

namespace kernels {

namespace {

// Outputs smaller than this are copied by one thread: waking another costs more.
constexpr size_t kThreadedBytes = 256 * 1024;

// Short runs (a pixel's channels) are copied inline, 64 bytes at a time, where they are whole
// such pieces; a call to memcpy per run would cost more than the copy.
void Copy(char* to, const char* from, size_t bytes) {
    if (bytes % 64 != 0 || bytes > 4096) {
        std::memcpy(to, from, bytes);
        return;
    }
    for (size_t b = 0; b < bytes; b += 64) __builtin_memcpy(to + b, from + b, 64);
}

}  // namespace

BlockConcat::BlockConcat(const NodeArgs& args, const dnnl::memory::desc& output_layout, size_t runs)
    : runs_(runs) {
    output_layout_ = output_layout;
    size_t total = 0;
    for (size_t i = 0; i < args.num_inputs(); ++i) {
        const size_t bytes = LayoutOf(args.input(i)).get_size();
        run_bytes_.push_back(runs_ == 0 ? 0 : bytes / runs_);
        total += bytes;
        output_run_bytes_ += run_bytes_.back();
    }
    if (total != output_layout_.get_size() || output_run_bytes_ * runs_ != total)
        throw KernelError("the output is not its inputs' runs one after another");
    // One run: the whole output is the inputs one after another.
    output_is_inputs_ = runs_ == 1;
}

void BlockConcat::Run(const void* const* inputs, void* output, char*) {
    char* out = static_cast<char*>(output);
    const bool threaded = output_run_bytes_ * runs_ >= kThreadedBytes && runs_ > 1;
#pragma omp parallel for schedule(static) if (threaded)
    for (size_t n = 0; n < runs_; ++n) {
        char* to = out + n * output_run_bytes_;
        for (size_t i = 0; i < run_bytes_.size(); ++i) {
            const char* from = static_cast<const char*>(inputs[i]) + n * run_bytes_[i];
            if (from != to) Copy(to, from, run_bytes_[i]);  // equal: written in place
            to += run_bytes_[i];
        }
    }
}

}  // namespace kernels
