// AVX2+FMA kernel of DFL decoding: eight floats per step, the exponential in two halves of four
// doubles.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "postproc/dfl_kernels_x86.h"
#include "postproc/expf_table.h"
#include "postproc/output_buffers.h"

#define TARGET __attribute__((target("avx2,fma")))

namespace {

// Splits x * 32 / ln 2 into an integer k and a rest r of at most about a half, so that exp(x) =
// 2^(k/32) * 2^(r/32). The table and the exponent bits give the first factor, the cubic in r the
// second.
TARGET inline __m256d exp4(__m256d xd) {
    const __m256d inv_ln2 = _mm256_set1_pd(EXPF_INV_LN2_32);
    const __m256d shift = _mm256_set1_pd(EXPF_ROUND_SHIFT);
    // Adding the shift rounds to an integer and leaves k in the low bits of the double, so ki must
    // be taken before the shift is subtracted again.
    __m256d kd = _mm256_fmadd_pd(inv_ln2, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2, xd, kd);
    // Table look-up by plain loads: the hardware gather is far slower on many CPUs.
    alignas(32) uint64_t index[4];
    // The low five bits of k choose the entry, also for negative k: k = -1 gives 31.
    _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                       _mm256_and_si256(ki, _mm256_set1_epi64x(31)));
    // The intrinsic takes the highest lane first.
    __m256i t = _mm256_set_epi64x(EXPF_TABLE[index[3]], EXPF_TABLE[index[2]], EXPF_TABLE[index[1]],
                                  EXPF_TABLE[index[0]]);
    // Bit 5 of k lands on bit 52, the lowest exponent bit, so each 32 in k doubles the result. The
    // five bits below it reach into the mantissa, which the table entries must allow for.
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(EXPF_POLY0), _mm256_set1_pd(EXPF_POLY1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(EXPF_POLY2), _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(z, r2, y);
    return _mm256_mul_pd(y, s);
}

// Runs the main path on all lanes, then replaces those outside its range.
TARGET inline __m256 exp8(__m256 x) {
    const __m256d low = exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
    const __m256d high = exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    __m256 y = _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
    // Integer order of the magnitudes is float order, and NaN lies above infinity, so one compare
    // catches large values and NaN.
    const __m256i special =
        _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(EXPF_SPECIAL_ABS_BITS - 1));
    const unsigned lanes = _mm256_movemask_ps(_mm256_castsi256_ps(special));
    if (lanes != 0) {
        alignas(32) float xs[8];
        alignas(32) float ys[8];
        _mm256_store_ps(xs, x);
        _mm256_store_ps(ys, y);
        // Only flagged lanes are written, so ys must already hold the other results.
        expf_library_lanes(xs, ys, lanes);
        y = _mm256_load_ps(ys);
    }
    return y;
}

}  // namespace

bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

TARGET void expf_avx2(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
    // With n = 19, two vector steps do 16 values and the library the last 3.
    for (; i < n; ++i) y[i] = expf(x[i]);
}

// One cell per lane: the bins of eight neighbouring cells are eight neighbouring floats.
TARGET size_t expected_bins_avx2(const float* bins, size_t cells, float* d) {
    size_t c = 0;
    for (; c + 8 <= cells; c += 8) {
        __m256 v[DFL_BINS];
        __m256 m = _mm256_set1_ps(-1e9f);
        for (int b = 0; b < DFL_BINS; ++b) {
            // cells is also the distance between bins, so it must be the full cell count of the
            // scale.
            v[b] = _mm256_loadu_ps(bins + b * cells + c);
            m = _mm256_max_ps(v[b], m);  // v > m ? v : m, so a NaN bin never becomes the maximum
        }
        __m256 weighted = _mm256_setzero_ps();
        __m256 total = _mm256_setzero_ps();
        for (int b = 0; b < DFL_BINS; ++b) {
            const __m256 e = exp8(_mm256_sub_ps(v[b], m));
            // Multiply and add stay separate as in expected_bin, since a fused step rounds once
            // and could change the last bit.
            weighted = _mm256_add_ps(weighted, _mm256_mul_ps(_mm256_set1_ps(float(b)), e));
            total = _mm256_add_ps(total, e);
        }
        _mm256_storeu_ps(d + c, _mm256_div_ps(weighted, total));
    }
    return c;
}

#endif
