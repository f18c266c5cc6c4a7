#pragma once

#include <cstdint>

// Reads the accelerator's memory area and sets its maximum frequency to kpx_max_freq.
// Returns the area's start address, or 0 on failure.
uint64_t init_kpxai(int fd);
