#include "models/kernels/block_concat.h"

#include <cstring>

namespace kernels {

BlockConcat::BlockConcat(const NodeArgs& args, const dnnl::memory::desc& output_layout) {
    output_layout_ = output_layout;
    images_ = static_cast<size_t>(args.output().shape[0]);
    size_t total = 0;
    for (size_t i = 0; i < args.num_inputs(); ++i) {
        const size_t bytes = LayoutOf(args.input(i)).get_size();
        image_bytes_.push_back(images_ == 0 ? 0 : bytes / images_);
        total += bytes;
    }
    if (total != output_layout_.get_size())
        throw KernelError("the output is not its inputs back to back");
    // One image: the whole output is the inputs one after another.
    output_is_inputs_ = images_ == 1;
}

void BlockConcat::Run(const void* const* inputs, void* output, char*) {
    char* to = static_cast<char*>(output);
    for (size_t n = 0; n < images_; ++n) {
        for (size_t i = 0; i < image_bytes_.size(); ++i) {
            const char* from = static_cast<const char*>(inputs[i]) + n * image_bytes_[i];
            if (from != to) std::memcpy(to, from, image_bytes_[i]);  // equal: written in place
            to += image_bytes_[i];
        }
    }
}

}  // namespace kernels
