// An accelerator address window: accelerator addresses [window_address, window_address + size)
// reach physical memory from target_address.
#pragma once

#include <cstdint>

namespace hostboard {

struct KpxaiWindow {
    bool in_force = false;
    uint32_t window_address = 0;
    uint32_t window_size = 0;
    uint64_t target_address = 0;

    // Whether the physical range [address, address + size) is reachable through the window.
    bool reaches(uint64_t address, uint64_t size) const {
        if (!in_force || address < target_address) return false;
        const uint64_t offset = address - target_address;
        return offset <= window_size && size <= window_size - offset;
    }
    // Accelerator address of a physical address that the window reaches.
    uint64_t accelerator_address(uint64_t physical) const {
        return physical - target_address + window_address;
    }
};

}  // namespace hostboard
