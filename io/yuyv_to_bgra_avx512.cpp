// AVX-512BW variant of the YUYV to BGRA conversion, chosen at run time when the processor has
// it. Same arithmetic as the SSE2 and AVX2 variants, 32 pixels per step.
#include <immintrin.h>

#include "io/yuyv_to_bgra.h"

namespace {

// The same byte selection in each of the four 128-bit lanes; -1 gives a zero byte.
#define LANE_PATTERN(a, b, c, d, e, f, g, h) a, -1, b, -1, c, -1, d, -1, e, -1, f, -1, g, -1, h, -1
#define FOUR_LANES(...)                                                              \
    LANE_PATTERN(__VA_ARGS__), LANE_PATTERN(__VA_ARGS__), LANE_PATTERN(__VA_ARGS__), \
        LANE_PATTERN(__VA_ARGS__)
alignas(64) const int8_t pick_y_bytes[64] = {FOUR_LANES(0, 2, 4, 6, 8, 10, 12, 14)};
alignas(64) const int8_t pick_u_bytes[64] = {FOUR_LANES(1, 1, 5, 5, 9, 9, 13, 13)};
alignas(64) const int8_t pick_v_bytes[64] = {FOUR_LANES(3, 3, 7, 7, 11, 11, 15, 15)};
#undef FOUR_LANES
#undef LANE_PATTERN

}  // namespace

__attribute__((target("avx512bw"))) void yuyv_to_bgra_avx512(const uint8_t* src, uint8_t* dst,
                                                             size_t pairs) {
    const size_t blocks = pairs / 16;  // 16 pairs: 64 source bytes, 128 destination bytes
    yuyv_to_bgra_scalar(src + 64 * blocks, dst + 128 * blocks, pairs - 16 * blocks);

    // Each 128-bit lane holds 4 pairs; these pick Y, U and V as 16-bit values per pixel.
    const __m512i pick_y = _mm512_loadu_si512(pick_y_bytes);
    const __m512i pick_u = _mm512_loadu_si512(pick_u_bytes);
    const __m512i pick_v = _mm512_loadu_si512(pick_v_bytes);
    // After interleaving, lane i of lo holds pixels 8i..8i+3 and lane i of hi pixels 8i+4..8i+7.
    const __m512i first_half = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i second_half = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    const __m512i c16 = _mm512_set1_epi16(16);
    const __m512i c128 = _mm512_set1_epi16(128);
    const __m512i c42 = _mm512_set1_epi16(42);
    const __m512i cm100 = _mm512_set1_epi16(-100);
    const __m512i c48 = _mm512_set1_epi16(48);
    const __m512i c153 = _mm512_set1_epi16(153);
    const __m512i alpha = _mm512_set1_epi16(255);
    for (size_t b = blocks; b-- > 0;) {
        const __m512i in = _mm512_loadu_si512(src + 64 * b);
        const __m512i yd = _mm512_sub_epi16(_mm512_shuffle_epi8(in, pick_y), c16);
        const __m512i ud = _mm512_sub_epi16(_mm512_shuffle_epi8(in, pick_u), c128);
        const __m512i vd = _mm512_sub_epi16(_mm512_shuffle_epi8(in, pick_v), c128);
        const __m512i a = _mm512_add_epi16(_mm512_mullo_epi16(yd, c42), c128);

        const __m512i rest_b = _mm512_add_epi16(a, _mm512_slli_epi16(ud, 2));
        const __m512i rest_g = _mm512_add_epi16(
            a, _mm512_add_epi16(_mm512_mullo_epi16(ud, cm100), _mm512_mullo_epi16(vd, c48)));
        const __m512i rest_r = _mm512_add_epi16(a, _mm512_mullo_epi16(vd, c153));
        const __m512i b16 = _mm512_add_epi16(_mm512_add_epi16(yd, _mm512_add_epi16(ud, ud)),
                                             _mm512_srai_epi16(rest_b, 8));
        const __m512i g16 =
            _mm512_add_epi16(_mm512_sub_epi16(yd, vd), _mm512_srai_epi16(rest_g, 8));
        const __m512i r16 =
            _mm512_add_epi16(_mm512_add_epi16(yd, vd), _mm512_srai_epi16(rest_r, 8));

        const __m512i br = _mm512_packus_epi16(b16, r16);
        const __m512i ga = _mm512_packus_epi16(g16, alpha);
        const __m512i bg = _mm512_unpacklo_epi8(br, ga);
        const __m512i ra = _mm512_unpackhi_epi8(br, ga);
        const __m512i lo = _mm512_unpacklo_epi16(bg, ra);
        const __m512i hi = _mm512_unpackhi_epi16(bg, ra);
        _mm512_storeu_si512(dst + 128 * b, _mm512_permutex2var_epi64(lo, first_half, hi));
        _mm512_storeu_si512(dst + 128 * b + 64, _mm512_permutex2var_epi64(lo, second_half, hi));
    }
}
