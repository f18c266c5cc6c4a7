// Seeds of the synthetic world: every scene, passage and plate draws its own generator from a
// seed mixed with its number, so any one can be rendered again on its own.
#pragma once

#include <cstdint>

namespace scenes {

// A well-spread seed from up to three numbers; never 0.
uint64_t mix_seed(uint64_t a, uint64_t b, uint64_t c = 0);

}  // namespace scenes
