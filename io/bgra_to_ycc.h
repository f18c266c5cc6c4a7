// BGRA to the JPEG codec's YCbCr (full range) with exactly the fixed-point arithmetic of
// libjpeg-turbo's own colour conversion, so that planes made here and handed to the codec as raw
// data code to the same bytes as the pixels handed to it:
//   Y  = ( 19595 R + 38470 G +  7471 B + 32768) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + (128 << 16) + 32767) >> 16
//   Cr = ( 32768 R - 27439 G -  5329 B + (128 << 16) + 32767) >> 16
// Every variant gives exactly the bytes of the scalar one.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts `pixels` pixels (B, G, R, any) into one Cb and one Cr sample each and their luma twice
// in a row (2 * pixels bytes in y2): the luma of a picture doubled in width.
void bgra_to_ycc_doubled(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                         uint8_t* cr);

// The individual variants, for tests and benchmarks. Same contract as bgra_to_ycc_doubled.
void bgra_to_ycc_doubled_scalar(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                                uint8_t* cr);
#if defined(__x86_64__)
void bgra_to_ycc_doubled_sse2(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                              uint8_t* cr);
#elif defined(__aarch64__)
void bgra_to_ycc_doubled_neon(const uint8_t* bgra, size_t pixels, uint8_t* y2, uint8_t* cb,
                              uint8_t* cr);
#endif
