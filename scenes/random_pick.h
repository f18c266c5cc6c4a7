// Random choices shared by the scene and plate renderers.
#pragma once
#include <cstddef>
#include <opencv2/core.hpp>

namespace scenes {

// One of a list of texts (patterns, words), each as likely.
template <size_t N>
const char* choose(cv::RNG& rng, const char* const (&items)[N]) {
    return items[rng.uniform(0, static_cast<int>(N))];
}

// A colour whose channels are each in [low, high).
inline cv::Scalar random_colour(cv::RNG& rng, int low = 0, int high = 256) {
    return cv::Scalar(rng.uniform(low, high), rng.uniform(low, high), rng.uniform(low, high));
}

}  // namespace scenes
