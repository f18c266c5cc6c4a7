#include "postproc/float16.h"

#include <bit>

#include "postproc/float16_simd.h"

float float16_to_float32(unsigned short h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t a = h & 0x7FFF;
    const uint32_t m = h & 0x03FF;
    uint32_t bits;
    if (a >= 0x0400 && a <= 0x7BFF) {
        // Normal: rebias the exponent from 15 to 127.
        bits = sign | ((a << 13) + 0x38000000);
    } else if (a > 0x7BFF) {
        // Infinity or NaN: the payload moves to the top of the fraction, quiet bit untouched.
        bits = sign | 0x7F800000 | (m << 13);
    } else if (a == 0) {
        bits = sign;
    } else {
        // Subnormal a * 2^-24 becomes a normal single: normalise by the leading zero count.
        const int lz = std::countl_zero(a);
        bits = sign | (static_cast<uint32_t>(134 - lz) << 23) | ((a << (lz - 8)) & ~0x00800000u);
    }
    return std::bit_cast<float>(bits);
}

void float16_to_float32_n(const uint16_t* src, float* dst, size_t count) {
    const size_t done = float16_to_float32_simd(src, dst, count);
    for (size_t i = done; i < count; ++i) dst[i] = float16_to_float32(src[i]);
}
