// AVX-512 kernel of DFL decoding: eight floats per step, the exponential in one vector of eight
// doubles with the table held in registers.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "postproc/dfl_kernels_x86.h"
#include "postproc/expf_table.h"
#include "postproc/output_buffers.h"

#define TARGET __attribute__((target("avx512f,avx2,fma")))

namespace {

TARGET inline __m512i table_lookup(__m512i ki) {
    // Entries 0-15 and 16-31 by two two-register permutes (low four index bits), then bit 4.
    const __m512i t0 = _mm512_load_si512(EXPF_TABLE);
    const __m512i t1 = _mm512_load_si512(EXPF_TABLE + 8);
    const __m512i t2 = _mm512_load_si512(EXPF_TABLE + 16);
    const __m512i t3 = _mm512_load_si512(EXPF_TABLE + 24);
    const __m512i low = _mm512_permutex2var_epi64(t0, ki, t1);
    const __m512i high = _mm512_permutex2var_epi64(t2, ki, t3);
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    return _mm512_mask_blend_epi64(upper, low, high);
}

// The zero-masked forms with every lane selected are used where GCC 12's plain forms start from
// an undefined vector, which -Wmaybe-uninitialized reports.
constexpr __mmask8 ALL = 0xFF;

TARGET inline __m256 exp8(__m256 x) {
    const __m512d inv_ln2 = _mm512_set1_pd(EXPF_INV_LN2_32);
    const __m512d shift = _mm512_set1_pd(EXPF_ROUND_SHIFT);
    const __m512d xd = _mm512_maskz_cvtps_pd(ALL, x);
    __m512d kd = _mm512_fmadd_pd(inv_ln2, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv_ln2, xd, kd);
    const __m512i t = _mm512_add_epi64(table_lookup(ki), _mm512_maskz_slli_epi64(ALL, ki, 47));
    const __m512d s = _mm512_castsi512_pd(t);
    const __m512d z = _mm512_fmadd_pd(r, _mm512_set1_pd(EXPF_POLY0), _mm512_set1_pd(EXPF_POLY1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(EXPF_POLY2), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    __m256 result = _mm512_maskz_cvtpd_ps(ALL, _mm512_mul_pd(y, s));

    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i special =
        _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(EXPF_SPECIAL_ABS_BITS - 1));
    const unsigned lanes = _mm256_movemask_ps(_mm256_castsi256_ps(special));
    if (lanes != 0) {
        alignas(32) float xs[8];
        alignas(32) float ys[8];
        _mm256_store_ps(xs, x);
        _mm256_store_ps(ys, result);
        expf_library_lanes(xs, ys, lanes);
        result = _mm256_load_ps(ys);
    }
    return result;
}

}  // namespace

bool cpu_has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma");
}

TARGET void expf_avx512(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) y[i] = expf(x[i]);
}

// One cell per lane: the bins of eight neighbouring cells are eight neighbouring floats.
TARGET size_t expected_bins_avx512(const float* bins, size_t cells, float* d) {
    size_t c = 0;
    for (; c + 8 <= cells; c += 8) {
        __m256 v[DFL_BINS];
        __m256 m = _mm256_set1_ps(-1e9f);
        for (int b = 0; b < DFL_BINS; ++b) {
            v[b] = _mm256_loadu_ps(bins + b * cells + c);
            m = _mm256_max_ps(v[b], m);  // v > m ? v : m, so a NaN bin never becomes the maximum
        }
        __m256 weighted = _mm256_setzero_ps();
        __m256 total = _mm256_setzero_ps();
        for (int b = 0; b < DFL_BINS; ++b) {
            const __m256 e = exp8(_mm256_sub_ps(v[b], m));
            weighted = _mm256_add_ps(weighted, _mm256_mul_ps(_mm256_set1_ps(float(b)), e));
            total = _mm256_add_ps(total, e);
        }
        _mm256_storeu_ps(d + c, _mm256_div_ps(weighted, total));
    }
    return c;
}

#endif
