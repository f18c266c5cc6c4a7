/*
 * Translates simulated physical addresses into host pointers. The first phys_ptr call makes
 * regions() map both areas, and later calls reuse those mappings. An area whose mapping failed
 * keeps a null host and is skipped, so lookups in it give nullptr.
 */
#include "hostboard/phys_mem.h"

#include <sys/mman.h>

#include <array>
#include <mutex>

namespace hostboard {
namespace {

struct Region {
    uint64_t base;
    uint64_t size;
    uint8_t* host = nullptr;
};

// Pages are reserved, not committed: the kernel backs them on first touch.
uint8_t* reserve(uint64_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

std::array<Region, 2>& regions() {
    static std::array<Region, 2> all = [] {
        std::array<Region, 2> r{Region{ACCEL_AREA_BASE, ACCEL_AREA_SIZE},
                                Region{CONTIG_POOL_BASE, CONTIG_POOL_SIZE}};
        for (auto& region : r) region.host = reserve(region.size);
        return r;
    }();
    return all;
}

}  // namespace

uint8_t* phys_ptr(uint64_t address, uint64_t size) {
    for (const Region& region : regions()) {
        if (region.host == nullptr || address < region.base) continue;
        const uint64_t offset = address - region.base;
        // Comparing size with the room left avoids computing address + size, which could wrap. A
        // zero-length range exactly at the end passes.
        if (offset <= region.size && size <= region.size - offset) return region.host + offset;
    }
    return nullptr;
}

}  // namespace hostboard
