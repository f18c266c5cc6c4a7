// Vector kernels of DFL decoding, with an expf that gives exactly the C library's results.
#pragma once

#include <cstddef>
#include <span>

struct DflKernel {
    const char* name;
    bool (*cpu_has)();
    // y[i] = expf(x[i]) for n values, bit-identical to the C library.
    void (*expf_n)(const float* x, float* y, size_t n);
    // d[c] = expected_bin(bins + c, cells) for a leading part of the cells (a multiple of the
    // vector width), the same operations in the same order. Returns how many cells it did.
    size_t (*expected_bins)(const float* bins, size_t cells, float* d);
};

// The kernels built for this machine type, fastest first (empty where there are none).
std::span<const DflKernel> dfl_kernels();

// The fastest kernel the CPU runs whose expf matched the library's on a sample spread over the
// inputs that occur (checked once); nullptr when there is none. The kernels follow the library's
// own FMA evaluation, which the library picks on CPUs with FMA; the check keeps a different
// library from changing results silently.
const DflKernel* dfl_kernel();
