// YUYV to BGRA conversion with the integer BT.601 formula of io/bt601.h, on whole rows of pixel
// pairs. Every variant gives exactly the bytes of the scalar one.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts `pairs` pixel pairs (4 source bytes each, 8 destination bytes each). dst may equal src:
// the pairs are converted from the last to the first, and each block is read before it is
// written, so the conversion works in place without a scratch area.
void yuyv_to_bgra(const uint8_t* src, uint8_t* dst, size_t pairs);

// The individual variants, for tests and benchmarks. Same contract as yuyv_to_bgra.
void yuyv_to_bgra_scalar(const uint8_t* src, uint8_t* dst, size_t pairs);
#if defined(__x86_64__)
void yuyv_to_bgra_sse2(const uint8_t* src, uint8_t* dst, size_t pairs);
void yuyv_to_bgra_avx2(const uint8_t* src, uint8_t* dst, size_t pairs);
void yuyv_to_bgra_avx512(const uint8_t* src, uint8_t* dst, size_t pairs);
bool cpu_has_avx2();
bool cpu_has_avx512bw();
#elif defined(__aarch64__)
void yuyv_to_bgra_neon(const uint8_t* src, uint8_t* dst, size_t pairs);
#endif
