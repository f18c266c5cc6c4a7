#include "postproc/dfl_avx2.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "postproc/output_buffers.h"

namespace {

// exp(x) = 2^(k/32) * 2^(r/32) with k = round(x * 32 / ln 2) and r the rest; 2^(k/32) comes
// from a 32-entry table of 2^(i/32) with i << 47 subtracted from the bits, so that adding
// k << 47 restores the exponent; 2^(r/32) is a cubic. Evaluated in double precision with fused
// multiply-adds at the same places as the C library's FMA variant, then rounded to float once.
alignas(32) constexpr uint64_t EXP2_TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double INV_LN2_32 = 0x1.71547652b82fep+5;
constexpr double ROUND_SHIFT = 0x1.8p+52;
constexpr double POLY0 = 0x1.c6af84b912394p-20;
constexpr double POLY1 = 0x1.ebfce50fac4f3p-13;
constexpr double POLY2 = 0x1.62e42ff0c52d6p-6;
// |x| >= 88 (as bits) and NaN take the library's special-case paths.
constexpr int32_t SPECIAL_ABS_BITS = 0x42b00000;

__attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d xd) {
    const __m256d inv_ln2 = _mm256_set1_pd(INV_LN2_32);
    const __m256d shift = _mm256_set1_pd(ROUND_SHIFT);
    __m256d kd = _mm256_fmadd_pd(inv_ln2, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2, xd, kd);
    const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(EXP2_TABLE), index, 8);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(POLY0), _mm256_set1_pd(POLY1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(POLY2), _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(z, r2, y);
    return _mm256_mul_pd(y, s);
}

__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    const __m256d low = exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
    const __m256d high = exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    __m256 y = _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i special =
        _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(SPECIAL_ABS_BITS - 1));
    const int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(special));
    if (lanes != 0) {
        // Rare: overflow, underflow, infinities and NaN go through the library itself.
        alignas(32) float xs[8];
        alignas(32) float ys[8];
        _mm256_store_ps(xs, x);
        _mm256_store_ps(ys, y);
        for (int i = 0; i < 8; ++i) {
            if (lanes & (1 << i)) ys[i] = expf(xs[i]);
        }
        y = _mm256_load_ps(ys);
    }
    return y;
}

// Compares the vector expf with the library on every 65521st non-positive float and on the
// values around the special-case limits.
bool matches_library() {
    constexpr int SAMPLE = 8;
    alignas(32) float x[SAMPLE];
    alignas(32) float y[SAMPLE];
    int filled = 0;
    auto check = [&]() {
        expf_avx2(x, y, SAMPLE);
        for (int i = 0; i < SAMPLE; ++i) {
            if (std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(expf(x[i]))) return false;
        }
        filled = 0;
        return true;
    };
    auto add = [&](float v) {
        x[filled++] = v;
        return filled < SAMPLE || check();
    };
    for (uint64_t bits = 0x80000000u; bits <= 0xFFFFFFFFu; bits += 65521) {
        if (!add(std::bit_cast<float>(static_cast<uint32_t>(bits)))) return false;
    }
    for (float v : {0.0f, -0.0f, -87.99999f, -88.0f, -88.00001f, -103.278f, -103.279f, -103.972f,
                    -103.973f, -1e-30f, -1e-45f, -INFINITY, NAN}) {
        if (!add(v)) return false;
    }
    while (filled != 0) {
        if (!add(-1.0f)) return false;
    }
    return true;
}

}  // namespace

bool dfl_avx2_usable() {
    static const bool usable =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && matches_library();
    return usable;
}

__attribute__((target("avx2,fma"))) void expf_avx2(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) y[i] = expf(x[i]);
}

// Same operations in the same order as expected_bin, one cell per lane: the 16 bins of eight
// neighbouring cells are eight neighbouring floats in every channel.
__attribute__((target("avx2,fma"))) size_t expected_bins_avx2(const float* bins, size_t cells,
                                                             float* d) {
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

#else

bool dfl_avx2_usable() { return false; }
void expf_avx2(const float*, float*, size_t) {}
size_t expected_bins_avx2(const float*, size_t, float*) { return 0; }

#endif
