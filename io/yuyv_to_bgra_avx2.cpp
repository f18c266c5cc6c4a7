// AVX2 variant of the YUYV to BGRA conversion, chosen at run time when the processor has AVX2.
// Same arithmetic as the SSE2 variant in yuyv_to_bgra.cpp, 16 pixels per step.
#include <immintrin.h>

#include "io/yuyv_to_bgra.h"

__attribute__((target("avx2"))) void yuyv_to_bgra_avx2(const uint8_t* src, uint8_t* dst,
                                                       size_t pairs) {
    const size_t blocks = pairs / 8;  // 8 pairs: 32 source bytes, 64 destination bytes
    // The remainder of up to 7 pairs lies at the highest addresses, so it must go first when dst
    // equals src. With 19 pairs there are 2 blocks, and the other 3 pairs go from source byte 64
    // to destination byte 128; block 1 would otherwise overwrite bytes 64 to 127, where those
    // pairs are still unread.
    yuyv_to_bgra_scalar(src + 32 * blocks, dst + 64 * blocks, pairs - 8 * blocks);

    // Each 128-bit lane holds 4 pairs; these pick Y, U and V as 16-bit values per pixel.
    const __m256i pick_y =
        _mm256_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1, 0, -1, 2, -1, 4,
                         -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
    // Both pixels of a pair share its chroma, so byte 1 fills two 16-bit values, then byte 5, and
    // so on. An index of -1 gives a zero high byte.
    const __m256i pick_u =
        _mm256_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1, 1, -1, 1, -1, 5,
                         -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
    const __m256i pick_v =
        _mm256_setr_epi8(3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1, 3, -1, 3, -1,
                         7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1);
    const __m256i c16 = _mm256_set1_epi16(16);
    const __m256i c128 = _mm256_set1_epi16(128);
    const __m256i c42 = _mm256_set1_epi16(42);
    const __m256i cm100 = _mm256_set1_epi16(-100);
    const __m256i c48 = _mm256_set1_epi16(48);
    const __m256i c153 = _mm256_set1_epi16(153);
    const __m256i alpha = _mm256_set1_epi16(255);
    for (size_t b = blocks; b-- > 0;) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * b));
        const __m256i yd = _mm256_sub_epi16(_mm256_shuffle_epi8(in, pick_y), c16);
        const __m256i ud = _mm256_sub_epi16(_mm256_shuffle_epi8(in, pick_u), c128);
        const __m256i vd = _mm256_sub_epi16(_mm256_shuffle_epi8(in, pick_v), c128);
        const __m256i a = _mm256_add_epi16(_mm256_mullo_epi16(yd, c42), c128);

        const __m256i rest_b = _mm256_add_epi16(a, _mm256_slli_epi16(ud, 2));
        const __m256i rest_g = _mm256_add_epi16(
            a, _mm256_add_epi16(_mm256_mullo_epi16(ud, cm100), _mm256_mullo_epi16(vd, c48)));
        const __m256i rest_r = _mm256_add_epi16(a, _mm256_mullo_epi16(vd, c153));
        // The shift must be arithmetic, as a rest can be negative: Y 16, U 0, V 128 give yd 0, ud
        // -128 and rest_b -384, which shifts to -2, so b16 is -258 and later packs to 0.
        const __m256i b16 = _mm256_add_epi16(_mm256_add_epi16(yd, _mm256_add_epi16(ud, ud)),
                                             _mm256_srai_epi16(rest_b, 8));
        const __m256i g16 =
            _mm256_add_epi16(_mm256_sub_epi16(yd, vd), _mm256_srai_epi16(rest_g, 8));
        const __m256i r16 =
            _mm256_add_epi16(_mm256_add_epi16(yd, vd), _mm256_srai_epi16(rest_r, 8));

        // Packing works within each 128-bit lane: br holds B0-7 R0-7 | B8-15 R8-15, so the lanes
        // still need regrouping after the interleaving.
        const __m256i br = _mm256_packus_epi16(b16, r16);
        const __m256i ga = _mm256_packus_epi16(g16, alpha);
        const __m256i bg = _mm256_unpacklo_epi8(br, ga);
        const __m256i ra = _mm256_unpackhi_epi8(br, ga);
        const __m256i lo = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
        const __m256i hi = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 | 12-15
        // 0x20 joins the two low lanes into pixels 0-7, 0x31 the two high lanes into pixels 8-15.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64 * b),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64 * b + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}
