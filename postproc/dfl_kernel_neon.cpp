// NEON kernel of DFL decoding: four floats per step, the exponential in two halves of two
// doubles.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cmath>
#include <cstdint>

#include "postproc/dfl_kernels_arm.h"
#include "postproc/expf_table.h"
#include "postproc/output_buffers.h"

namespace {

// The arm64 library evaluates the algorithm differently from the x86-64 FMA one: k is rounded
// half away from zero (FRINTA, FCVTAS) rather than by adding a shift, and the rest is r = z - k
// with the product z = x * 32 / ln 2 rounded first, not fused into the subtraction. The cubic's
// fused multiply-adds sit at the same places. Of the two differences only the unfused rest
// changes a result for |x| < 88 (no z is a tie): for x = -0x1.f8cbb2p+5 and 0x1.04845ep+5.
// -ffp-contract=off keeps the compiler from fusing z into r.
inline float64x2_t exp2d(float64x2_t xd) {
    const float64x2_t z = vmulq_f64(xd, vdupq_n_f64(EXPF_INV_LN2_32));
    const float64x2_t kd = vrndaq_f64(z);
    const uint64x2_t ki = vreinterpretq_u64_s64(vcvtaq_s64_f64(z));
    const float64x2_t r = vsubq_f64(z, kd);
    // Table look-up by plain loads.
    uint64x2_t t = vld1q_dup_u64(&EXPF_TABLE[vgetq_lane_u64(ki, 0) & 31]);
    t = vld1q_lane_u64(&EXPF_TABLE[vgetq_lane_u64(ki, 1) & 31], t, 1);
    t = vaddq_u64(t, vshlq_n_u64(ki, 47));
    const float64x2_t s = vreinterpretq_f64_u64(t);
    const float64x2_t p = vfmaq_f64(vdupq_n_f64(EXPF_POLY1), r, vdupq_n_f64(EXPF_POLY0));
    const float64x2_t r2 = vmulq_f64(r, r);
    float64x2_t y = vfmaq_f64(vdupq_n_f64(1.0), r, vdupq_n_f64(EXPF_POLY2));
    y = vfmaq_f64(y, p, r2);
    return vmulq_f64(y, s);
}

// The library's main path, for inputs with |x| < 88.
inline float32x4_t exp4_core(float32x4_t x) {
    const float64x2_t low = exp2d(vcvt_f64_f32(vget_low_f32(x)));
    const float64x2_t high = exp2d(vcvt_high_f64_f32(x));
    return vcvt_high_f32_f64(vcvt_f32_f64(low), high);
}

// All-ones in the lanes that need the library's special cases: |x| >= 88 or NaN.
inline uint32x4_t special_lanes(float32x4_t x) {
    const uint32x4_t magnitude = vandq_u32(vreinterpretq_u32_f32(x), vdupq_n_u32(0x7FFFFFFF));
    return vcgtq_u32(magnitude, vdupq_n_u32(EXPF_SPECIAL_ABS_BITS - 1));
}

// The library's results in the flagged lanes of e.
float32x4_t patch_special_lanes(float32x4_t x, float32x4_t e, uint32x4_t special) {
    const uint32x4_t bits = {1, 2, 4, 8};
    const unsigned lanes = vaddvq_u32(vandq_u32(special, bits));
    if (lanes == 0) return e;
    float xs[4];
    float es[4];
    vst1q_f32(xs, x);
    vst1q_f32(es, e);
    expf_library_lanes(xs, es, lanes);
    return vld1q_f32(es);
}

inline float32x4_t exp4(float32x4_t x) {
    const uint32x4_t special = special_lanes(x);
    const float32x4_t e = exp4_core(x);
    return vmaxvq_u32(special) == 0 ? e : patch_special_lanes(x, e, special);
}

}  // namespace

bool cpu_has_neon() { return true; }

void expf_neon(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) vst1q_f32(y + i, exp4(vld1q_f32(x + i)));
    for (; i < n; ++i) y[i] = expf(x[i]);
}

// One cell per lane: the bins of four neighbouring cells are four neighbouring floats. The
// special-case test is made once per step over all sixteen bins.
size_t expected_bins_neon(const float* bins, size_t cells, float* d) {
    size_t c = 0;
    for (; c + 4 <= cells; c += 4) {
        float32x4_t x[DFL_BINS];
        float32x4_t m = vdupq_n_f32(-1e9f);
        for (int b = 0; b < DFL_BINS; ++b) {
            x[b] = vld1q_f32(bins + b * cells + c);
            // x > m ? x : m, so a NaN bin never becomes the maximum (FMAX would pass it on).
            m = vbslq_f32(vcgtq_f32(x[b], m), x[b], m);
        }
        uint32x4_t special = vdupq_n_u32(0);
        for (int b = 0; b < DFL_BINS; ++b) {
            x[b] = vsubq_f32(x[b], m);
            special = vorrq_u32(special, special_lanes(x[b]));
        }
        const bool any_special = vmaxvq_u32(special) != 0;
        float32x4_t weighted = vdupq_n_f32(0.0f);
        float32x4_t total = vdupq_n_f32(0.0f);
        for (int b = 0; b < DFL_BINS; ++b) {
            float32x4_t e = exp4_core(x[b]);
            // Rare: some bin of these cells needs the library's special cases.
            if (any_special) e = patch_special_lanes(x[b], e, special_lanes(x[b]));
            weighted = vaddq_f32(weighted, vmulq_f32(vdupq_n_f32(float(b)), e));
            total = vaddq_f32(total, e);
        }
        vst1q_f32(d + c, vdivq_f32(weighted, total));
    }
    return c;
}

#endif
