#include "hostboard/kpxai/preproc_convert.h"

#include "io/bt601.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hostboard {
namespace {

// Pixels [first, width) of one line, one pair at a time, with the formula itself.
void convert_scalar(const uint8_t* line, uint32_t first, uint32_t width, float scale, float* r,
                    float* g, float* b) {
    for (uint32_t i = first; i < width; i += 2) {
        const uint8_t* quad = line + 2 * i;
        uint8_t cr, cg, cb;
        bt601_to_rgb(quad[0], quad[1], quad[3], cr, cg, cb);
        r[i] = static_cast<float>(cr) * scale;
        g[i] = static_cast<float>(cg) * scale;
        b[i] = static_cast<float>(cb) * scale;
        bt601_to_rgb(quad[2], quad[1], quad[3], cr, cg, cb);
        r[i + 1] = static_cast<float>(cr) * scale;
        g[i + 1] = static_cast<float>(cg) * scale;
        b[i + 1] = static_cast<float>(cb) * scale;
    }
}

#if defined(__x86_64__)
// The same formula on eight pixels in float: every intermediate value is an integer below 2^24,
// so float holds it exactly, sum / 256 is exact, and clamping to [0, 255] before truncation gives
// bt601_clip(sum >> 8) (truncation equals floor for the values that survive the clamp).
__attribute__((target("avx2"))) inline __m256 channel(__m256 sum, __m256 scale) {
    __m256 q = _mm256_mul_ps(sum, _mm256_set1_ps(1.0f / 256.0f));
    q = _mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvttps_epi32(q)), scale);
}

// Eight bytes picked from a line's 16 bytes, widened to eight floats.
__attribute__((target("avx2"))) inline __m256 pick(__m128i pixels, __m128i order) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(pixels, order)));
}

// Eight pixels per step; returns the first pixel left over.
__attribute__((target("avx2"))) uint32_t convert_avx2(const uint8_t* line, uint32_t width,
                                                      float scale_value, float* r, float* g,
                                                      float* b) {
    const __m256 scale = _mm256_set1_ps(scale_value);
    // Byte order Y0 U0 Y1 V0 Y2 U1 Y3 V1 ...: the lumas, and each pair's chroma twice.
    const __m128i y_order =
        _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i u_order = _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i v_order =
        _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256 round = _mm256_set1_ps(128.0f);
    uint32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 2 * i));
        const __m256 yd = _mm256_mul_ps(_mm256_sub_ps(pick(pixels, y_order), _mm256_set1_ps(16.0f)),
                                        _mm256_set1_ps(298.0f));
        const __m256 ud = _mm256_sub_ps(pick(pixels, u_order), round);
        const __m256 vd = _mm256_sub_ps(pick(pixels, v_order), round);
        const __m256 rs =
            _mm256_add_ps(_mm256_add_ps(yd, _mm256_mul_ps(vd, _mm256_set1_ps(409.0f))), round);
        const __m256 gs = _mm256_add_ps(
            _mm256_sub_ps(_mm256_sub_ps(yd, _mm256_mul_ps(ud, _mm256_set1_ps(100.0f))),
                          _mm256_mul_ps(vd, _mm256_set1_ps(208.0f))),
            round);
        const __m256 bs =
            _mm256_add_ps(_mm256_add_ps(yd, _mm256_mul_ps(ud, _mm256_set1_ps(516.0f))), round);
        _mm256_storeu_ps(r + i, channel(rs, scale));
        _mm256_storeu_ps(g + i, channel(gs, scale));
        _mm256_storeu_ps(b + i, channel(bs, scale));
    }
    return i;
}
#endif

}  // namespace

void yuyv_to_rgb_planes(const uint8_t* yuyv, uint32_t width, uint32_t height, uint32_t stride,
                        float scale, float* r_plane, float* g_plane, float* b_plane) {
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* line = yuyv + static_cast<uint64_t>(row) * stride;
        const uint64_t base = static_cast<uint64_t>(row) * width;
        float* r = r_plane + base;
        float* g = g_plane + base;
        float* b = b_plane + base;
        uint32_t done = 0;
#if defined(__x86_64__)
        if (has_avx2) done = convert_avx2(line, width, scale, r, g, b);
#endif
        convert_scalar(line, done, width, scale, r, g, b);
    }
}

}  // namespace hostboard
