// Host side of the simulated contiguous-memory allocator (the hpal_* functions of platform/hpal.h).
// Buffers lie in the contiguous pool of the simulated physical memory; their CPU mapping is the
// pool's host memory. An exported buffer is a real descriptor (a memfd) that the simulated devices
// recognise by its identity, as the kernel recognises a DMA-BUF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hostboard {

// Allocation granularity: every buffer starts on a page boundary.
constexpr size_t HPAL_ALIGNMENT = 4096;

// The buffer behind an exported descriptor.
struct DmabufInfo {
    uint32_t alloc_id;
    uint32_t phys_addr;
    size_t size;  // the exported length
};

// The buffer that `fd` exports, when `fd` is a descriptor exported from a live allocation.
std::optional<DmabufInfo> dmabuf_lookup(int fd);

// A device's DMA write: copies `size` bytes to `offset` of a live allocation. False when the
// allocation is gone or the range does not fit.
bool dma_write(uint32_t alloc_id, size_t offset, const void* data, size_t size);

// Exports `size` bytes of the live allocation at `phys_addr` as a new descriptor; -1 with errno
// when the allocation or the range does not match.
int export_dmabuf(uint32_t alloc_id, size_t size, uint32_t phys_addr);

// Number of live allocations (for leak checks).
size_t hpal_live_count();
// Id of the live allocation that starts at `phys_addr`, 0 when there is none.
uint32_t hpal_alloc_id_at(uint32_t phys_addr);
// Number of hpal_flush calls that succeeded on the allocation.
uint64_t hpal_flush_count(uint32_t alloc_id);

}  // namespace hostboard
