// AVX2 kernels of DFL decoding, with an expf that gives exactly the C library's results.
#pragma once

#include <cstddef>

// True when the CPU has AVX2 and FMA and the vector expf below matched the C library's expf on a
// sample spread over the non-positive floats (checked once). The vector form follows the
// library's own FMA evaluation, which the library picks on such CPUs; the check keeps a
// different library from changing results silently.
bool dfl_avx2_usable();

// y[i] = expf(x[i]) for n values, bit-identical to the C library. Only when dfl_avx2_usable().
void expf_avx2(const float* x, float* y, size_t n);

// d[c] = expected_bin(bins + c, cells) for a leading multiple of 8 of the cells, eight cells at a
// time. Returns how many cells it did. Only when dfl_avx2_usable().
size_t expected_bins_avx2(const float* bins, size_t cells, float* d);
