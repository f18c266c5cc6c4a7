// The x86-64 vector kernels of DFL decoding (see dfl_simd.h), built with target attributes and
// chosen at run time.
#pragma once

#include <cstddef>

bool cpu_has_avx512();
void expf_avx512(const float* x, float* y, size_t n);
size_t expected_bins_avx512(const float* bins, size_t cells, float* d);

bool cpu_has_avx2_fma();
void expf_avx2(const float* x, float* y, size_t n);
size_t expected_bins_avx2(const float* bins, size_t cells, float* d);

// The lanes flagged in mask get the library's expf itself: the rare special cases
// (overflow, underflow, infinities, NaN).
void expf_library_lanes(const float* x, float* y, unsigned mask);
