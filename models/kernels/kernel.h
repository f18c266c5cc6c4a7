// Base of every operator kernel of deploy.so, and what a kernel learns about its node.
#pragma once

#include <cstdint>
#include <map>
#include <oneapi/dnnl/dnnl.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostboard/tvm/kernel_abi.h"

namespace kernels {

// Raised by kernels for a node they cannot compute; the message reaches the executor.
class KernelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// size + before + after, and size * scale: output extents from attributes, which a graph file
// may set to anything. Raise KernelError (naming `what`) when the result does not fit in 64 bits.
int64_t PaddedExtent(int64_t size, int64_t before, int64_t after, const char* what);
int64_t ScaledExtent(int64_t size, int64_t scale, const char* what);

// The node as the executor describes it: attributes, inputs, declared output.
class NodeArgs {
  public:
    explicit NodeArgs(const kpx_op_desc& desc);

    size_t num_inputs() const { return inputs_.size(); }
    const kpx_tensor& input(size_t i) const { return inputs_.at(i); }
    const kpx_tensor& output() const { return output_; }
    bool dense_output() const { return dense_output_; }

    // Attribute texts; raise KernelError when missing or malformed.
    std::string Text(const std::string& key, const std::string& fallback) const;
    int64_t Int(const std::string& key, int64_t fallback) const;
    // "[a, b, ...]" with exactly `count` integers.
    std::vector<int64_t> Ints(const std::string& key, size_t count) const;

    // Checks for the common shapes of a kernel's tensors.
    void ExpectInputs(size_t count) const;
    void ExpectType(const kpx_tensor& t, kpx_dtype dtype, const char* what) const;
    void ExpectRank(const kpx_tensor& t, int ndim, const char* what) const;
    void ExpectOutputShape(const std::vector<int64_t>& shape) const;

  private:
    std::map<std::string, std::string> attrs_;
    std::vector<kpx_tensor> inputs_;
    kpx_tensor output_;
    bool dense_output_;
};

class Kernel {
  public:
    virtual ~Kernel() = default;
    // Repacks parameters after they change. Most kernels have none.
    virtual void Pack(const void* const* /*inputs*/) {}
    virtual void Run(const void* const* inputs, void* output, char* scratch) = 0;

    // The storage layout of the output and the scratch bytes a run needs.
    const dnnl::memory::desc& output_layout() const { return output_layout_; }
    uint64_t scratch_bytes() const { return scratch_bytes_; }
    // True when the output's storage is the inputs' storages back to back, in input order.
    bool output_is_inputs() const { return output_is_inputs_; }

  protected:
    dnnl::memory::desc output_layout_;
    uint64_t scratch_bytes_ = 0;
    bool output_is_inputs_ = false;
};

}  // namespace kernels
