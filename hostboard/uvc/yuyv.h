// BGR to YUYV 4:2:2 with the integer limited-range BT.601 formula that the camera's consumers
// invert (io/bt601.h): the simulated camera writes what a USB camera would.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace hostboard {

// `out` receives picture.cols * picture.rows * 2 bytes; the width must be even.
void bgr_to_yuyv(const cv::Mat& picture, uint8_t* out);

}  // namespace hostboard
