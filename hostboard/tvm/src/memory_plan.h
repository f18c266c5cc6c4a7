// Places tensors in one arena so that tensors alive at the same time never overlap.
#pragma once

#include <cstdint>
#include <vector>

namespace tvm {
namespace runtime {

struct TensorLife {
    uint64_t bytes;
    int first;  // step that writes it (-1: before the first step)
    int last;   // last step that reads it (INT_MAX: for ever)
};

struct MemoryPlan {
    std::vector<uint64_t> offsets;  // per tensor, aligned
    uint64_t total_bytes = 0;
};

// Greedy first fit in step order, every offset aligned to `alignment`. A tensor of 0 bytes has
// no storage of its own: offset 0.
MemoryPlan PlanMemory(const std::vector<TensorLife>& tensors, uint64_t alignment);

}  // namespace runtime
}  // namespace tvm
