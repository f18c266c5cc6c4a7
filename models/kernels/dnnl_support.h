// oneDNN helpers shared by the kernels: the engine and stream, tensor descriptions, scratch
// placement, and the reorders that bring data into and out of a primitive's layout.
#pragma once

#include <cstdint>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <unordered_map>

#include "hostboard/tvm/kernel_abi.h"

namespace kernels {

dnnl::engine& Engine();
dnnl::stream& Stream();

// The tensor's storage layout: its producer's layout, or dense row-major.
dnnl::memory::desc LayoutOf(const kpx_tensor& t);
dnnl::memory::desc DenseDesc(const kpx_tensor& t);
dnnl::memory::dims Dims(const kpx_tensor& t);
// The channels per block of a float32 nChw8c or nChw16c layout; 0 for any other.
int64_t ChannelBlock(const dnnl::memory::desc& md);

// Hands out 64-byte aligned regions of the shared scratch area.
class ScratchPlan {
  public:
    uint64_t Add(uint64_t bytes);
    uint64_t total() const { return total_; }

  private:
    uint64_t total_ = 0;
};

// A primitive's argument: a memory object whose storage is set before each run.
dnnl::memory Unbound(const dnnl::memory::desc& md);

// Brings an input into the layout (and data type) a primitive wants, through scratch when they
// differ; `scale` multiplies the values on the way (an int8 primitive's quantization).
class InputStage {
  public:
    InputStage() = default;
    InputStage(const dnnl::memory::desc& given, const dnnl::memory::desc& wanted,
               ScratchPlan& scratch, float scale = 1.0f);
    // The input in the wanted layout.
    void* Prepare(const void* data, char* scratch);

  private:
    std::optional<dnnl::reorder> reorder_;
    dnnl::memory from_, to_;
    uint64_t offset_ = 0;
};

// Takes a primitive's result in its natural layout; when the output must be dense and the
// natural layout is not, the result goes through scratch and is reordered into the output.
class OutputStage {
  public:
    OutputStage() = default;
    OutputStage(const dnnl::memory::desc& natural, const kpx_tensor& output, bool dense,
                ScratchPlan& scratch);
    // Where the primitive writes.
    void* Target(void* output, char* scratch) const;
    void Finish(void* output, char* scratch);
    // The layout of the output storage.
    const dnnl::memory::desc& layout() const { return layout_; }

  private:
    dnnl::memory::desc layout_;
    std::optional<dnnl::reorder> reorder_;
    dnnl::memory from_, to_;
    uint64_t offset_ = 0;
};

// Runs a primitive with its arguments, whose storages have been set.
void Execute(dnnl::primitive& primitive, std::unordered_map<int, dnnl::memory>& args);

}  // namespace kernels
