// Exact half- to single-precision conversion.
#pragma once

#include <cstddef>
#include <cstdint>

// Exact value of one IEEE 754 half-precision number given as its 16 bits. NaNs keep their
// payload shifted into the top of the single-precision fraction, signalling NaNs stay signalling.
float float16_to_float32(unsigned short h);

// float16_to_float32 on count values, several at a time where the CPU allows it.
void float16_to_float32_n(const uint16_t* src, float* dst, size_t count);
