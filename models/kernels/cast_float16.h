// cast_float16: float32 in any layout to dense IEEE half precision, one reorder.
#pragma once

#include "models/kernels/dnnl_support.h"
#include "models/kernels/kernel.h"

namespace kernels {

class CastFloat16 : public Kernel {
  public:
    explicit CastFloat16(const NodeArgs& args);
    void Run(const void* const* inputs, void* output, char* scratch) override;

  private:
    dnnl::reorder reorder_;
    dnnl::memory from_, to_;
};

}  // namespace kernels
