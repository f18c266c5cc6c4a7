// A labelled still scene for training and evaluating the detector: 640x480, zero to four plates
// of 40 to 300 pixels width in the common formats, on vehicles or alone, over a varied background
// with distractors and camera imperfections.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace hostboard {

struct LabelledScene {
    cv::Mat picture;                 // BGR, 640x480
    std::vector<cv::Rect2f> plates;  // left, top, width, height in pixels of the picture
};

// The same seed gives the same scene.
LabelledScene render_training_scene(uint64_t seed);

// Mixes several numbers into one well-spread seed.
uint64_t mix_seed(uint64_t a, uint64_t b, uint64_t c = 0);

}  // namespace hostboard
