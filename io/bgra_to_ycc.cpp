// Scalar, SSE2 and NEON variants of the conversion to the codec's YCbCr and the choice among them.
//
// SSE2 multiplies pairs of 16-bit lanes and adds them into 32 bits (pmaddwd); a coefficient of
// 32768 does not fit a signed 16-bit lane and becomes a shift, 38470 is split into two halves.
// NEON widens to 32 bits with unsigned multiply-accumulate: every sum, the offsets included, stays
// within [0, 2^24), so unsigned arithmetic is exact.
#include "io/bgra_to_ycc.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

constexpr int kHalf = 1 << 15;                          // rounding of the luma
constexpr int kChromaOffset = (128 << 16) + kHalf - 1;  // centre and rounding of the chroma

}  // namespace

void bgra_to_ycc_doubled_scalar(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                                uint8_t* cr) {
    for (size_t i = 0; i < pixels; ++i) {
        const int b = bgra[4 * i], g = bgra[4 * i + 1], r = bgra[4 * i + 2];
        const auto y = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + kHalf) >> 16);
        y2[2 * i] = y;
        y2[2 * i + 1] = y;
        cb[i] = static_cast<uint8_t>((-11059 * r - 21709 * g + 32768 * b + kChromaOffset) >> 16);
        cr[i] = static_cast<uint8_t>((32768 * r - 27439 * g - 5329 * b + kChromaOffset) >> 16);
    }
}

namespace {

// The pixels from `done` on, which a vector variant leaves for the scalar code.
[[maybe_unused]] void convert_rest(const uint8_t* bgra, size_t pixels, size_t done, uint8_t* y2,
                                   uint8_t* cb, uint8_t* cr) {
    bgra_to_ycc_doubled_scalar(bgra + 4 * done, pixels - done, y2 + 2 * done, cb + done, cr + done);
}

}  // namespace

#if defined(__x86_64__)

namespace {

// Two 16-bit coefficients in every 32-bit lane: `low` for the lane's low half.
__m128i pair(int low, int high) {
    return _mm_set1_epi32(static_cast<int>(
        (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) | static_cast<uint16_t>(low)));
}

struct Ycc32 {
    __m128i y, cb, cr;
};

// Four pixels (B, G, R, A in each 32-bit lane) to their samples, one per 32-bit lane.
Ycc32 convert_four(__m128i p) {
    const __m128i low_byte = _mm_set1_epi32(0xFF);
    const __m128i b = _mm_and_si128(p, low_byte);
    const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 8), low_byte);
    const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), low_byte);
    const __m128i rg = _mm_or_si128(r, _mm_slli_epi32(g, 16));  // R low, G high
    const __m128i gb = _mm_or_si128(g, _mm_slli_epi32(b, 16));  // G low, B high
    const __m128i offset = _mm_set1_epi32(kChromaOffset);
    Ycc32 out;
    out.y = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, pair(19595, 19235)),
                                                       _mm_madd_epi16(gb, pair(19235, 7471))),
                                         _mm_set1_epi32(kHalf)),
                           16);
    out.cb = _mm_srli_epi32(
        _mm_add_epi32(
            _mm_add_epi32(_mm_madd_epi16(rg, pair(-11059, -21709)), _mm_slli_epi32(b, 15)), offset),
        16);
    out.cr = _mm_srli_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(gb, pair(-27439, -5329)), _mm_slli_epi32(r, 15)),
                      offset),
        16);
    return out;
}

// Sixteen 32-bit lanes holding bytes to sixteen bytes.
__m128i narrow(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

}  // namespace

void bgra_to_ycc_doubled_sse2(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                              uint8_t* cr) {
    const size_t blocks = pixels / 16;
    for (size_t k = 0; k < blocks; ++k) {
        const auto* in = reinterpret_cast<const __m128i*>(bgra + 64 * k);
        Ycc32 q[4];
        for (int j = 0; j < 4; ++j) q[j] = convert_four(_mm_loadu_si128(in + j));
        const __m128i y = narrow(q[0].y, q[1].y, q[2].y, q[3].y);
        auto* out_y = reinterpret_cast<__m128i*>(y2 + 32 * k);
        _mm_storeu_si128(out_y, _mm_unpacklo_epi8(y, y));
        _mm_storeu_si128(out_y + 1, _mm_unpackhi_epi8(y, y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + 16 * k),
                         narrow(q[0].cb, q[1].cb, q[2].cb, q[3].cb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + 16 * k),
                         narrow(q[0].cr, q[1].cr, q[2].cr, q[3].cr));
    }
    convert_rest(bgra, pixels, 16 * blocks, y2, cb, cr);
}

void bgra_to_ycc_doubled(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                         uint8_t* cr) {
    bgra_to_ycc_doubled_sse2(bgra, pixels, y2, cb, cr);
}

#elif defined(__aarch64__)

namespace {

// (c0 a + c1 b + c2 c + offset) >> 16 for eight 16-bit lanes, narrowed to bytes; the subtracted
// terms are given as positive coefficients with `minus` telling which.
inline uint8x8_t weigh(uint16x8_t a, uint16x8_t b, uint16x8_t c, uint16_t ca, uint16_t cb_,
                       uint16_t cc, bool b_minus, bool c_minus, uint32_t offset) {
    uint32x4_t lo = vmlal_n_u16(vdupq_n_u32(offset), vget_low_u16(a), ca);
    uint32x4_t hi = vmlal_n_u16(vdupq_n_u32(offset), vget_high_u16(a), ca);
    lo = b_minus ? vmlsl_n_u16(lo, vget_low_u16(b), cb_) : vmlal_n_u16(lo, vget_low_u16(b), cb_);
    hi = b_minus ? vmlsl_n_u16(hi, vget_high_u16(b), cb_) : vmlal_n_u16(hi, vget_high_u16(b), cb_);
    lo = c_minus ? vmlsl_n_u16(lo, vget_low_u16(c), cc) : vmlal_n_u16(lo, vget_low_u16(c), cc);
    hi = c_minus ? vmlsl_n_u16(hi, vget_high_u16(c), cc) : vmlal_n_u16(hi, vget_high_u16(c), cc);
    return vmovn_u16(vcombine_u16(vshrn_n_u32(lo, 16), vshrn_n_u32(hi, 16)));
}

}  // namespace

void bgra_to_ycc_doubled_neon(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                              uint8_t* cr) {
    const size_t blocks = pixels / 8;
    for (size_t k = 0; k < blocks; ++k) {
        const uint8x8x4_t in = vld4_u8(bgra + 32 * k);  // B, G, R, A of eight pixels
        const uint16x8_t b = vmovl_u8(in.val[0]);
        const uint16x8_t g = vmovl_u8(in.val[1]);
        const uint16x8_t r = vmovl_u8(in.val[2]);
        // Cb and Cr: the positive term first, so the running sum never goes below zero.
        const uint8x8_t y = weigh(r, g, b, 19595, 38470, 7471, false, false, kHalf);
        const uint8x8x2_t doubled = {{y, y}};
        vst2_u8(y2 + 16 * k, doubled);
        vst1_u8(cb + 8 * k, weigh(b, r, g, 32768, 11059, 21709, true, true, kChromaOffset));
        vst1_u8(cr + 8 * k, weigh(r, g, b, 32768, 27439, 5329, true, true, kChromaOffset));
    }
    convert_rest(bgra, pixels, 8 * blocks, y2, cb, cr);
}

void bgra_to_ycc_doubled(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                         uint8_t* cr) {
    bgra_to_ycc_doubled_neon(bgra, pixels, y2, cb, cr);
}

#else

void bgra_to_ycc_doubled(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                         uint8_t* cr) {
    bgra_to_ycc_doubled_scalar(bgra, pixels, y2, cb, cr);
}

#endif
