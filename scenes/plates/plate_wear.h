// Plates as they are found on the road: dirt, stains and fading on the plate itself, and things
// mounted in front of it (a tow bar, a bike rack) that hide a part.
#pragma once

#include <opencv2/core.hpp>

namespace scenes {

// Dirt rising from the bottom edge, stains, faded colours and scratches on a flat plate picture.
void weather_plate(cv::Mat& picture, cv::RNG& rng);

// Draws a tow bar or a bike rack over the plate at `plate` in the scene; the plate stays
// readable in part (at most about a third of it is covered).
void draw_plate_cover(cv::Mat& scene, const cv::Rect2f& plate, cv::RNG& rng);

}  // namespace scenes
