// The AArch64 vector kernel of DFL decoding (see dfl_simd.h).
#pragma once

#include <cstddef>

// Advanced SIMD is part of the AArch64 base architecture.
bool cpu_has_neon();
void expf_neon(const float* x, float* y, size_t n);
size_t expected_bins_neon(const float* bins, size_t cells, float* d);

// The lanes flagged in mask get the library's expf itself: the rare special cases
// (overflow, underflow, infinities, NaN).
void expf_library_lanes(const float* x, float* y, unsigned mask);
