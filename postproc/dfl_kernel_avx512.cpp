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

// The library's main path, for inputs with |x| < 88.
TARGET inline __m256 exp8_core(__m256 x) {
    const __m512d inv_ln2 = _mm512_set1_pd(EXPF_INV_LN2_32);
    const __m512d shift = _mm512_set1_pd(EXPF_ROUND_SHIFT);
    const __m512d xd = _mm512_cvtps_pd(x);
    __m512d kd = _mm512_fmadd_pd(inv_ln2, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv_ln2, xd, kd);
    const __m512i t = _mm512_add_epi64(table_lookup(ki), _mm512_slli_epi64(ki, 47));
    const __m512d s = _mm512_castsi512_pd(t);
    const __m512d z = _mm512_fmadd_pd(r, _mm512_set1_pd(EXPF_POLY0), _mm512_set1_pd(EXPF_POLY1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(EXPF_POLY2), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    return _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
}

TARGET inline __m256 exp8(__m256 x) {
    __m256 result = exp8_core(x);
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

// Lanes that need the library's special cases: |x| >= 88 or NaN.
TARGET inline __mmask16 special_lanes(__m512 x) {
    const __m512i magnitude =
        _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7FFFFFFF));
    return _mm512_cmpgt_epi32_mask(magnitude, _mm512_set1_epi32(EXPF_SPECIAL_ABS_BITS - 1));
}

// exp of sixteen values, all with |x| < 88.
TARGET inline __m512 exp16_core(__m512 x) {
    const __m256 low = exp8_core(_mm512_castps512_ps256(x));
    const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
    const __m512d both = _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)),
                                            _mm256_castps_pd(exp8_core(high)), 1);
    return _mm512_castpd_ps(both);
}

// One cell per lane, sixteen cells per step: the bins of neighbouring cells are neighbouring
// floats. The special-case test is made once per step over all sixteen bins.
TARGET size_t expected_bins_avx512(const float* bins, size_t cells, float* d) {
    size_t c = 0;
    for (; c + 16 <= cells; c += 16) {
        __m512 x[DFL_BINS];
        __m512 m = _mm512_set1_ps(-1e9f);
        for (int b = 0; b < DFL_BINS; ++b) {
            x[b] = _mm512_loadu_ps(bins + b * cells + c);
            m = _mm512_max_ps(x[b], m);  // x > m ? x : m, so a NaN bin never becomes the maximum
        }
        __mmask16 special = 0;
        for (int b = 0; b < DFL_BINS; ++b) {
            x[b] = _mm512_sub_ps(x[b], m);
            special |= special_lanes(x[b]);
        }
        __m512 weighted = _mm512_setzero_ps();
        __m512 total = _mm512_setzero_ps();
        for (int b = 0; b < DFL_BINS; ++b) {
            __m512 e = exp16_core(x[b]);
            if (special != 0) {
                // Rare: some bin of these cells needs the library's special cases.
                alignas(64) float xs[16];
                alignas(64) float es[16];
                _mm512_store_ps(xs, x[b]);
                _mm512_store_ps(es, e);
                expf_library_lanes(xs, es, special_lanes(x[b]));
                e = _mm512_load_ps(es);
            }
            weighted = _mm512_add_ps(weighted, _mm512_mul_ps(_mm512_set1_ps(float(b)), e));
            total = _mm512_add_ps(total, e);
        }
        _mm512_storeu_ps(d + c, _mm512_div_ps(weighted, total));
    }
    return c;
}

#endif
