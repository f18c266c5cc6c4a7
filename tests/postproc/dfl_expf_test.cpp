// The vector expf of the fast DFL decoding against the C library, on every input it can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "postproc/dfl_simd.h"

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
// here every 31st, and every input near the limits where the library changes its path. Every
// kernel this CPU runs is checked, not only the one in use.
TEST(DflExpf, KernelsMatchTheLibraryOnNonPositiveInputsAndNaN) {
    int checked = 0;
    for (const DflKernel& kernel : dfl_kernels()) {
        if (!kernel.cpu_has()) continue;
        ++checked;
        EXPECT_EQ(mismatches(kernel, 0x00000000, 0x00000000), 0u) << kernel.name;
        EXPECT_EQ(mismatches(kernel, 0x7F800001, 0x7FFFFFFF, 31), 0u) << kernel.name;
        EXPECT_EQ(mismatches(kernel, 0x80000000, 0xFFFFFFFF, 31), 0u) << kernel.name;
        const float limits[] = {-88.0f, -0x1.9d1d9ep6f, -0x1.9fe368p6f, -0x1p-25f, -0x1p-24f};
        for (float limit : limits) {
            const uint32_t bits = std::bit_cast<uint32_t>(limit);
            EXPECT_EQ(mismatches(kernel, bits - (1 << 16), bits + (1 << 16)), 0u)
                << kernel.name << " near " << limit;
        }
    }
    if (checked == 0) GTEST_SKIP() << "no vector kernel runs here; decoding calls expf itself";
    EXPECT_NE(dfl_kernel(), nullptr);
}

}  // namespace
