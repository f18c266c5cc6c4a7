// Laying a rendered plate into a real photo so that it looks taken by the same camera: the
// photo's sharpness, noise, light and colour cast, each measured from the photo itself.
#pragma once

#include <opencv2/core.hpp>

#include "scenes/plates/plate_sprite.h"

namespace scenes {

// How soft the picture's edges are, as the sigma (pixels) of a Gaussian blur: the median over
// its strongest edges of how much a further known blur lowers their gradient. About 0.7 for a
// crisp picture, larger for blurred ones; 0 when the picture has no edges to measure.
double estimate_blur_sigma(const cv::Mat& bgr);

// The standard deviation of the noise in the picture's brightness (its grey picture), robust
// to the edges.
double estimate_noise_sigma(const cv::Mat& bgr);

struct PhotoLook {
    double blur_sigma = 0;
    double noise_sigma = 0;
    cv::Scalar mean;  // the photo's mean colour, BGR
};

PhotoLook measure_photo(const cv::Mat& bgr);

// Blends the sprite into the photo with its top-left corner at `where`: lit by the brightness
// and colour of the photo around it, blurred to the photo's sharpness, with the photo's noise.
void paste_matched(cv::Mat& photo, const Sprite& sprite, cv::Point where, const PhotoLook& look,
                   cv::RNG& rng);

}  // namespace scenes
