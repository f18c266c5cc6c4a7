// Simulated physical memory: one physical address space backed by host memory on demand.
// The accelerator's memory area and the allocator's contiguous pool live in it; the devices read
// and write through it.
#pragma once

#include <cstdint>

namespace hostboard {

// The accelerator's reserved memory area (what KPXAI_GET_MEMORY_AREA reports).
constexpr uint64_t ACCEL_AREA_BASE = 0x240000000ULL;
constexpr uint64_t ACCEL_AREA_SIZE = 512ULL << 20;
// The contiguous-memory allocator's pool; its physical addresses fit in 32 bits.
constexpr uint64_t CONTIG_POOL_BASE = 0x40000000ULL;
constexpr uint64_t CONTIG_POOL_SIZE = 256ULL << 20;

// Host address of the physical range [address, address + size), or nullptr when the range is not
// wholly inside one backed region.
uint8_t* phys_ptr(uint64_t address, uint64_t size);

}  // namespace hostboard
