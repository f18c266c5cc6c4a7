// A close-up of one car's rear or front filling much of the picture: body, window, lamps,
// bumper, grille, a badge and model-name lettering around the plate. Only the plate is a plate;
// the lettering and the grille are there to be told apart from it.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace scenes {

struct Closeup {
    cv::Rect2f plate;                // the plate's box in the scene; empty without a plate
    std::vector<cv::Point2f> lamps;  // centres of the lamps, for glare at night
    bool front;                      // headlights (white) rather than tail lights (red)
};

// Draws the car over the scene with the plate (BGR picture and coverage at its final size, or
// empty for a car without a plate) in its holder; the plate's box lies inside the scene.
Closeup draw_car_closeup(cv::Mat& scene, const cv::Mat& plate, const cv::Mat& coverage,
                         cv::RNG& rng);

}  // namespace scenes
