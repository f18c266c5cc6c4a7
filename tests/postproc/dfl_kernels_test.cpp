// The vector kernels of the fast DFL decoding against the C library's expf and the scalar
// expected bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "postproc/dfl_simd.h"
#include "postproc/expected_bin.h"
#include "postproc/output_buffers.h"

namespace {

// Counts the inputs first, first + step, ... up to last (as bits) where the kernel's expf differs
// from expf.
uint64_t mismatches(const DflKernel& kernel, uint32_t first, uint32_t last, uint32_t step = 1) {
    constexpr uint32_t BATCH = 1 << 16;
    std::vector<float> x(BATCH);
    std::vector<float> y(BATCH);
    uint64_t bad = 0;
    for (uint64_t start = first; start <= last; start += uint64_t{BATCH} * step) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(BATCH, (last - start) / step + 1));
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = std::bit_cast<float>(static_cast<uint32_t>(start + uint64_t{i} * step));
        }
        kernel.expf_n(x.data(), y.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
            bad += std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(expf(x[i]));
        }
    }
    return bad;
}

// The exponent's argument is a bin minus the bins' maximum: zero, any negative float, -infinity
// or a NaN. The benchmark postproc_bench checks all 2^31 + 2^23 + 1 of them (about a minute);
// here every 61st, and every input near the limits where the library changes its path. Every
// kernel this CPU runs is checked, not only the one in use.
TEST(DflKernels, KernelsMatchTheLibraryOnNonPositiveInputsAndNaN) {
    int checked = 0;
    for (const DflKernel& kernel : dfl_kernels()) {
        if (!kernel.cpu_has()) continue;
        ++checked;
        EXPECT_EQ(mismatches(kernel, 0x00000000, 0x00000000), 0u) << kernel.name;
        EXPECT_EQ(mismatches(kernel, 0x7F800001, 0x7FFFFFFF, 61), 0u) << kernel.name;
        EXPECT_EQ(mismatches(kernel, 0x80000000, 0xFFFFFFFF, 61), 0u) << kernel.name;
        // -0x1.f8cbb2p+5 is the one input where rounding x * 32 / ln 2 before taking the rest
        // (arm64's library) and fusing it (x86-64's) give different results.
        const float limits[] = {-88.0f,    -0x1.9d1d9ep6f, -0x1.9fe368p6f,
                                -0x1p-25f, -0x1p-24f,      -0x1.f8cbb2p+5f};
        for (float limit : limits) {
            const uint32_t bits = std::bit_cast<uint32_t>(limit);
            EXPECT_EQ(mismatches(kernel, bits - (1 << 16), bits + (1 << 16)), 0u)
                << kernel.name << " near " << limit;
        }
    }
    if (checked == 0) GTEST_SKIP() << "no vector kernel runs here; decoding calls expf itself";
    EXPECT_NE(dfl_kernel(), nullptr);
}

TEST(DflKernels, ExpectedBinsEqualTheScalarForm) {
    constexpr int CELLS = 1600;
    std::mt19937 rng(3);
    std::normal_distribution<float> logit(0.0f, 6.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -3e9f,
                              120.0f,
                              -120.0f,
                              1e-40f};
    std::vector<float> bins(DFL_BINS * CELLS);
    for (float& v : bins) v = logit(rng);
    for (size_t i = 5; i < bins.size(); i += 211) bins[i] = specials[i % 7];
    for (const DflKernel& kernel : dfl_kernels()) {
        if (!kernel.cpu_has()) continue;
        std::vector<float> d(CELLS, 0.0f);
        ASSERT_EQ(kernel.expected_bins(bins.data(), CELLS, d.data()), size_t{CELLS});
        for (int c = 0; c < CELLS; ++c) {
            ASSERT_EQ(std::bit_cast<uint32_t>(d[c]),
                      std::bit_cast<uint32_t>(expected_bin(bins.data() + c, CELLS)))
                << kernel.name << " cell " << c;
        }
    }
}

}  // namespace
