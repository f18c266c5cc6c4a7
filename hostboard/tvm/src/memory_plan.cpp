#include "memory_plan.h"

#include <algorithm>
#include <numeric>

namespace tvm {
namespace runtime {

namespace {

struct Block {
    uint64_t offset;
    uint64_t bytes;
    size_t tensor;
};

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

MemoryPlan PlanMemory(const std::vector<TensorLife>& tensors, uint64_t alignment) {
    MemoryPlan plan;
    plan.offsets.assign(tensors.size(), 0);
    // Tensors in the order they are written; a tensor written at a step may not share memory
    // with the step's inputs, which are still alive at that step.
    std::vector<size_t> order(tensors.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tensors[a].first < tensors[b].first; });
    std::vector<Block> live;  // sorted by offset
    for (size_t t : order) {
        const TensorLife& life = tensors[t];
        if (life.bytes == 0) continue;  // no storage of its own (offset 0, never read there)
        std::erase_if(live, [&](const Block& b) { return tensors[b.tensor].last < life.first; });
        uint64_t bytes = AlignUp(life.bytes, alignment);
        uint64_t offset = 0;
        auto pos = live.begin();
        for (; pos != live.end(); ++pos) {
            if (pos->offset >= offset + bytes) break;
            offset = std::max(offset, AlignUp(pos->offset + pos->bytes, alignment));
        }
        live.insert(pos, Block{offset, bytes, t});
        plan.offsets[t] = offset;
        plan.total_bytes = std::max(plan.total_bytes, offset + bytes);
    }
    return plan;
}

}  // namespace runtime
}  // namespace tvm
