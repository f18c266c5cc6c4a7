// One plate for a training scene: a regional look, drawn large and reduced to its width, and
// weathered when asked.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "scenes/plates/plate_regions.h"

namespace scenes {

struct PlateChoice {
    PlateLook look;
    bool weathered;  // dirt, stains, fading
    bool covered;    // a tow bar or bike rack in front of a part
};

// The plate `width` pixels wide (its height from the look's aspect): BGR picture and coverage.
// Returns its registration.
std::string draw_plate_of_width(const PlateChoice& choice, float width, cv::RNG& rng, cv::Mat& picture,
                         cv::Mat& coverage);

}  // namespace scenes
