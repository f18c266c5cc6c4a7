/*
 * Widens half-precision values to single precision eight at a time and reports how many it
 * handled, so that the caller's scalar loop can finish the tail of up to seven values. The
 * architecture picks one of three variants at build time; the x86-64 one also asks the CPU at run
 * time and returns 0 when the instructions are absent, which leaves the whole array to the scalar
 * loop. Both vector variants convert in hardware first and then replace only the NaN lanes.
 */
#include "postproc/float16_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#if defined(__x86_64__)

// The hardware conversion is exact except for signalling NaNs, which it quiets; NaN lanes are
// rebuilt from the half's bits (sign, all-ones exponent, payload shifted by 13).
__attribute__((target("avx2,f16c"))) static size_t convert_f16c(const uint16_t* src, float* dst,
                                                                size_t count) {
    const __m256i magnitude = _mm256_set1_epi32(0x7FFF);
    const __m256i infinity = _mm256_set1_epi32(0x7C00);
    const __m256i sign = _mm256_set1_epi32(0x8000);
    const __m256i payload = _mm256_set1_epi32(0x03FF);
    const __m256i exponent = _mm256_set1_epi32(0x7F800000);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m256 converted = _mm256_cvtph_ps(h);
        const __m256i h32 = _mm256_cvtepu16_epi32(h);
        // With the sign masked off, a half above 0x7C00 is a NaN, while 0x7C00 itself is infinity
        // and keeps the hardware result. For example 0xFD01 masks to 0x7D01, counts as NaN and is
        // rebuilt as 0xFFA02000.
        const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(h32, magnitude), infinity);
        const __m256i nan_bits = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(h32, sign), 16), exponent),
            _mm256_slli_epi32(_mm256_and_si256(h32, payload), 13));
        const __m256 result =
            _mm256_blendv_ps(converted, _mm256_castsi256_ps(nan_bits), _mm256_castsi256_ps(nan));
        _mm256_storeu_ps(dst + i, result);
    }
    return i;
}

size_t float16_to_float32_simd(const uint16_t* src, float* dst, size_t count) {
    // The CPU is asked once, on the first call. Both features are needed, since the widening and
    // the blend use 256-bit integer instructions beside the conversion itself.
    static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return usable ? convert_f16c(src, dst, count) : 0;
}

#elif defined(__aarch64__)

// FCVTL is exact except for signalling NaNs, which it quiets; NaN lanes are rebuilt from the
// half's bits (sign, all-ones exponent, payload shifted by 13).
static uint32x4_t fix_nan_lanes(uint16x4_t h, uint32x4_t converted) {
    const uint32x4_t h32 = vmovl_u16(h);
    const uint32x4_t nan = vcgtq_u32(vandq_u32(h32, vdupq_n_u32(0x7FFF)), vdupq_n_u32(0x7C00));
    const uint32x4_t nan_bits = vorrq_u32(
        vorrq_u32(vshlq_n_u32(vandq_u32(h32, vdupq_n_u32(0x8000)), 16), vdupq_n_u32(0x7F800000)),
        vshlq_n_u32(vandq_u32(h32, vdupq_n_u32(0x03FF)), 13));
    // The compare fills a lane with all ones or all zeros, so this bitwise select takes whole
    // lanes.
    return vbslq_u32(nan, nan_bits, converted);
}

size_t float16_to_float32_simd(const uint16_t* src, float* dst, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint16x8_t h = vld1q_u16(src + i);
        const float16x8_t f16 = vreinterpretq_f16_u16(h);
        const uint32x4_t low = vreinterpretq_u32_f32(vcvt_f32_f16(vget_low_f16(f16)));
        const uint32x4_t high = vreinterpretq_u32_f32(vcvt_high_f32_f16(f16));
        vst1q_f32(dst + i, vreinterpretq_f32_u32(fix_nan_lanes(vget_low_u16(h), low)));
        vst1q_f32(dst + i + 4, vreinterpretq_f32_u32(fix_nan_lanes(vget_high_u16(h), high)));
    }
    return i;
}

#else

size_t float16_to_float32_simd(const uint16_t*, float*, size_t) { return 0; }

#endif
