// Constants of the C library's single-precision exp, which the vector kernels evaluate the same
// way so that their results are bit-identical.
#pragma once

#include <cstdint>

// exp(x) = 2^(k/32) * 2^(r/32) with k = round(x * 32 / ln 2) and r the rest. 2^(k/32) comes from
// a table of 2^(i/32) with i << 47 subtracted from the bits, so that adding k << 47 restores the
// exponent; 2^(r/32) is a cubic. Evaluated in double precision with fused multiply-adds at the
// same places as the library's FMA variant, then rounded to float once.
alignas(64) inline constexpr uint64_t EXPF_TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
inline constexpr double EXPF_INV_LN2_32 = 0x1.71547652b82fep+5;
inline constexpr double EXPF_ROUND_SHIFT = 0x1.8p+52;
inline constexpr double EXPF_POLY0 = 0x1.c6af84b912394p-20;
inline constexpr double EXPF_POLY1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double EXPF_POLY2 = 0x1.62e42ff0c52d6p-6;
// Inputs with |x| >= 88 (compared as bits) and NaN take the library's special-case paths; the
// kernels hand those lanes to the library itself.
inline constexpr int32_t EXPF_SPECIAL_ABS_BITS = 0x42b00000;
