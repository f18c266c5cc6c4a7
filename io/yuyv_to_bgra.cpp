// Scalar, SSE2 and NEON variants of the YUYV to BGRA conversion and the choice among them
// (AVX2 and AVX-512BW live in files of their own).
//
// The vector variants keep every intermediate in 16 bits by splitting each term of the formula
// into a multiple of 256 and a small rest, which keeps the arithmetic shift exact:
//   B = (298 yd + 516 ud + 128) >> 8          = yd + 2 ud + ((42 yd + 4 ud + 128) >> 8)
//   G = (298 yd - 100 ud - 208 vd + 128) >> 8 = yd - vd + ((42 yd - 100 ud + 48 vd + 128) >> 8)
//   R = (298 yd + 409 vd + 128) >> 8          = yd + vd + ((42 yd + 153 vd + 128) >> 8)
// With yd in [-16, 239] and ud, vd in [-128, 127] every rest lies within [-20128, 29597] and every
// sum within [-400, 620], so no 16-bit lane overflows; saturating packing then does the clip.
#include "io/yuyv_to_bgra.h"

#include "io/bt601.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

void yuyv_to_bgra_scalar(const uint8_t* src, uint8_t* dst, size_t pairs) {
    for (size_t p = pairs; p-- > 0;) {
        const int y0 = src[4 * p];
        const int u = src[4 * p + 1];
        const int y1 = src[4 * p + 2];
        const int v = src[4 * p + 3];
        uint8_t* out = dst + 8 * p;
        bt601_to_rgb(y0, u, v, out[2], out[1], out[0]);
        out[3] = 255;
        bt601_to_rgb(y1, u, v, out[6], out[5], out[4]);
        out[7] = 255;
    }
}

#if defined(__x86_64__)

void yuyv_to_bgra_sse2(const uint8_t* src, uint8_t* dst, size_t pairs) {
    const size_t blocks = pairs / 4;  // 4 pairs: 16 source bytes, 32 destination bytes
    yuyv_to_bgra_scalar(src + 16 * blocks, dst + 32 * blocks, pairs - 4 * blocks);

    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i c16 = _mm_set1_epi16(16);
    const __m128i c128 = _mm_set1_epi16(128);
    const __m128i c42 = _mm_set1_epi16(42);
    const __m128i cm100 = _mm_set1_epi16(-100);
    const __m128i c48 = _mm_set1_epi16(48);
    const __m128i c153 = _mm_set1_epi16(153);
    const __m128i alpha = _mm_set1_epi16(255);
    for (size_t b = blocks; b-- > 0;) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * b));
        const __m128i yd = _mm_sub_epi16(_mm_and_si128(in, low_bytes), c16);
        const __m128i uvd = _mm_sub_epi16(_mm_srli_epi16(in, 8), c128);  // ud0 vd0 ud1 vd1 ...
        const __m128i ud = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uvd, 0xA0), 0xA0);
        const __m128i vd = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uvd, 0xF5), 0xF5);
        const __m128i a = _mm_add_epi16(_mm_mullo_epi16(yd, c42), c128);

        const __m128i rest_b = _mm_add_epi16(a, _mm_slli_epi16(ud, 2));
        const __m128i rest_g =
            _mm_add_epi16(a, _mm_add_epi16(_mm_mullo_epi16(ud, cm100), _mm_mullo_epi16(vd, c48)));
        const __m128i rest_r = _mm_add_epi16(a, _mm_mullo_epi16(vd, c153));
        const __m128i b16 =
            _mm_add_epi16(_mm_add_epi16(yd, _mm_add_epi16(ud, ud)), _mm_srai_epi16(rest_b, 8));
        const __m128i g16 = _mm_add_epi16(_mm_sub_epi16(yd, vd), _mm_srai_epi16(rest_g, 8));
        const __m128i r16 = _mm_add_epi16(_mm_add_epi16(yd, vd), _mm_srai_epi16(rest_r, 8));

        const __m128i br = _mm_packus_epi16(b16, r16);    // B0..B7 R0..R7
        const __m128i ga = _mm_packus_epi16(g16, alpha);  // G0..G7 255..255
        const __m128i bg = _mm_unpacklo_epi8(br, ga);
        const __m128i ra = _mm_unpackhi_epi8(br, ga);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * b), _mm_unpacklo_epi16(bg, ra));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * b + 16), _mm_unpackhi_epi16(bg, ra));
    }
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

bool cpu_has_avx512bw() { return __builtin_cpu_supports("avx512bw"); }

void yuyv_to_bgra(const uint8_t* src, uint8_t* dst, size_t pairs) {
    static const auto convert = cpu_has_avx512bw() ? yuyv_to_bgra_avx512
                                : cpu_has_avx2()   ? yuyv_to_bgra_avx2
                                                   : yuyv_to_bgra_sse2;
    convert(src, dst, pairs);
}

#elif defined(__aarch64__)

namespace {

struct Bgr16 {
    int16x8_t b, g, r;
};

// Eight pixels that share the chroma of their pairs.
inline Bgr16 convert_eight(uint8x8_t y, int16x8_t ud, int16x8_t vd) {
    const int16x8_t yd = vreinterpretq_s16_u16(vsubl_u8(y, vdup_n_u8(16)));
    const int16x8_t a = vmlaq_n_s16(vdupq_n_s16(128), yd, 42);
    const int16x8_t rest_b = vaddq_s16(a, vshlq_n_s16(ud, 2));
    const int16x8_t rest_g = vmlaq_n_s16(vmlaq_n_s16(a, ud, -100), vd, 48);
    const int16x8_t rest_r = vmlaq_n_s16(a, vd, 153);
    Bgr16 out;
    out.b = vaddq_s16(vaddq_s16(yd, vaddq_s16(ud, ud)), vshrq_n_s16(rest_b, 8));
    out.g = vaddq_s16(vsubq_s16(yd, vd), vshrq_n_s16(rest_g, 8));
    out.r = vaddq_s16(vaddq_s16(yd, vd), vshrq_n_s16(rest_r, 8));
    return out;
}

}  // namespace

void yuyv_to_bgra_neon(const uint8_t* src, uint8_t* dst, size_t pairs) {
    const size_t blocks = pairs / 16;  // 16 pairs: 64 source bytes, 128 destination bytes
    yuyv_to_bgra_scalar(src + 64 * blocks, dst + 128 * blocks, pairs - 16 * blocks);

    const uint8x16_t alpha = vdupq_n_u8(255);
    for (size_t blk = blocks; blk-- > 0;) {
        const uint8x16x4_t in = vld4q_u8(src + 64 * blk);  // Y0, U, Y1, V of 16 pairs
        const int16x8_t ud_lo =
            vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(in.val[1]), vdup_n_u8(128)));
        const int16x8_t ud_hi =
            vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(in.val[1]), vdup_n_u8(128)));
        const int16x8_t vd_lo =
            vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(in.val[3]), vdup_n_u8(128)));
        const int16x8_t vd_hi =
            vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(in.val[3]), vdup_n_u8(128)));

        const Bgr16 even_lo = convert_eight(vget_low_u8(in.val[0]), ud_lo, vd_lo);
        const Bgr16 even_hi = convert_eight(vget_high_u8(in.val[0]), ud_hi, vd_hi);
        const Bgr16 odd_lo = convert_eight(vget_low_u8(in.val[2]), ud_lo, vd_lo);
        const Bgr16 odd_hi = convert_eight(vget_high_u8(in.val[2]), ud_hi, vd_hi);

        const uint8x16_t b_even = vcombine_u8(vqmovun_s16(even_lo.b), vqmovun_s16(even_hi.b));
        const uint8x16_t g_even = vcombine_u8(vqmovun_s16(even_lo.g), vqmovun_s16(even_hi.g));
        const uint8x16_t r_even = vcombine_u8(vqmovun_s16(even_lo.r), vqmovun_s16(even_hi.r));
        const uint8x16_t b_odd = vcombine_u8(vqmovun_s16(odd_lo.b), vqmovun_s16(odd_hi.b));
        const uint8x16_t g_odd = vcombine_u8(vqmovun_s16(odd_lo.g), vqmovun_s16(odd_hi.g));
        const uint8x16_t r_odd = vcombine_u8(vqmovun_s16(odd_lo.r), vqmovun_s16(odd_hi.r));

        // Interleave the even and odd pixels back into picture order, 16 pixels per store.
        const uint8x16x4_t first = {
            {vzip1q_u8(b_even, b_odd), vzip1q_u8(g_even, g_odd), vzip1q_u8(r_even, r_odd), alpha}};
        const uint8x16x4_t second = {
            {vzip2q_u8(b_even, b_odd), vzip2q_u8(g_even, g_odd), vzip2q_u8(r_even, r_odd), alpha}};
        vst4q_u8(dst + 128 * blk, first);
        vst4q_u8(dst + 128 * blk + 64, second);
    }
}

void yuyv_to_bgra(const uint8_t* src, uint8_t* dst, size_t pairs) {
    yuyv_to_bgra_neon(src, dst, pairs);
}

#else

void yuyv_to_bgra(const uint8_t* src, uint8_t* dst, size_t pairs) {
    yuyv_to_bgra_scalar(src, dst, pairs);
}

#endif
