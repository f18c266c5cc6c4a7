/*
 * Folds three numbers into one 64-bit seed, so that neighbouring scene numbers start unrelated
 * random sequences.
 */
#include "scenes/seed.h"

namespace scenes {

uint64_t mix_seed(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t x =
        a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL) ^ (c * 0xD6E8FEB86659FD93ULL);
    // Multiplication carries changes only upwards; the shifts bring them back to the low bits.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x != 0 ? x : 1;  // cv::RNG treats 0 specially
}

}  // namespace scenes
