// Vector forms of the half- to single-precision conversion.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts a leading part of src with vector instructions (F16C on x86-64 when the CPU has it,
// NEON on AArch64), bit-identical to float16_to_float32. Returns how many values it converted;
// the caller converts the rest.
size_t float16_to_float32_simd(const uint16_t* src, float* dst, size_t count);
