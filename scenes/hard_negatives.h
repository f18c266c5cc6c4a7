// Things that a plate detector takes for plates and that are never labelled: shop and brand
// lettering (lit at night), billboards, road information panels, car badges and model names,
// house-number plaques, grilles and stripe patterns, taxi chequer bands, bus operator logos,
// lit shop windows, third brake lights and side windows.
#pragma once

#include <opencv2/core.hpp>

namespace scenes {

// Draws `count` of them anywhere in the scene; at night the lit kinds come more often and glow.
void draw_hard_negatives(cv::Mat& scene, int count, bool night, cv::RNG& rng);

// Bright letters with a glow: lit lettering `height` pixels high with its top-left at `at`.
void draw_lit_lettering(cv::Mat& scene, cv::Point at, int height, float glow, cv::RNG& rng);

}  // namespace scenes
