// The size of every rendered scene: the camera's 640x480 picture, so that scenes train the
// detector on what the camera delivers and serve the simulated camera unchanged.
#pragma once

#include <opencv2/core.hpp>

namespace scenes {

constexpr int SCENE_WIDTH = 640;
constexpr int SCENE_HEIGHT = 480;

// Scales any picture to 640x480 BGR (grey, BGRA and 16-bit pictures are converted).
void fit_picture(const cv::Mat& input, cv::Mat& picture);

}  // namespace scenes
