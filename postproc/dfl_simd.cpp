#include "postproc/dfl_simd.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#if defined(__x86_64__)
#include "postproc/dfl_kernels_x86.h"
#elif defined(__aarch64__)
#include "postproc/dfl_kernels_arm.h"
#endif

namespace {

#if defined(__x86_64__)
const DflKernel KERNELS[] = {
    {"AVX-512", cpu_has_avx512, expf_avx512, expected_bins_avx512},
    {"AVX2+FMA", cpu_has_avx2_fma, expf_avx2, expected_bins_avx2},
};
#elif defined(__aarch64__)
const DflKernel KERNELS[] = {
    {"NEON", cpu_has_neon, expf_neon, expected_bins_neon},
};
#else
const std::span<const DflKernel> KERNELS;
#endif

// Compares the kernel's expf with the library on every 65521st non-positive float, on the
// values around the limits where the library changes its path, and on -0x1.f8cbb2p+5: the only
// non-positive input whose result depends on whether the product x * 32 / ln 2 is rounded
// before the rest is taken (the arm64 library) or fused into it (the x86-64 FMA one).
bool matches_library(const DflKernel& kernel) {
    constexpr int BATCH = 8;
    float x[BATCH];
    float y[BATCH];
    int filled = 0;
    auto add = [&](float v) {
        x[filled++] = v;
        if (filled < BATCH) return true;
        filled = 0;
        kernel.expf_n(x, y, BATCH);
        for (int i = 0; i < BATCH; ++i) {
            if (std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(expf(x[i]))) return false;
        }
        return true;
    };
    for (uint64_t bits = 0x80000000u; bits <= 0xFFFFFFFFu; bits += 65521) {
        if (!add(std::bit_cast<float>(static_cast<uint32_t>(bits)))) return false;
    }
    for (float v : {0.0f, -0.0f, -87.99999f, -88.0f, -88.00001f, -103.278f, -103.279f, -103.972f,
                    -103.973f, -1e-30f, -1e-45f, -INFINITY, NAN, -0x1.f8cbb2p+5f}) {
        if (!add(v)) return false;
    }
    while (filled != 0) {
        if (!add(-1.0f)) return false;
    }
    return true;
}

const DflKernel* select_kernel() {
    for (const DflKernel& kernel : dfl_kernels()) {
        if (kernel.cpu_has() && matches_library(kernel)) return &kernel;
    }
    return nullptr;
}

}  // namespace

std::span<const DflKernel> dfl_kernels() { return KERNELS; }

#if defined(__x86_64__) || defined(__aarch64__)
void expf_library_lanes(const float* x, float* y, unsigned mask) {
    for (; mask != 0; mask &= mask - 1) {
        const int i = std::countr_zero(mask);
        y[i] = expf(x[i]);
    }
}
#endif

const DflKernel* dfl_kernel() {
    static const DflKernel* const kernel = select_kernel();
    return kernel;
}
