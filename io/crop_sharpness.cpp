/*
 * Scores one reader crop in a single pass: smooth, take the Laplacian, then divide its mean
 * magnitude by the contrast of the unsmoothed crop.
 */
#include "io/crop_sharpness.h"

#include <opencv2/imgproc.hpp>

#include "io/plate_crop.h"

float crop_sharpness(const float* input) {
    constexpr double CONTRAST_FLOOR = 0.1;
    // Wraps the caller's floats without copying, so the steps below must only read `crop`.
    const cv::Mat crop(READER_INPUT_H, READER_INPUT_W, CV_32F, const_cast<float*>(input));
    cv::Scalar mean, deviation;
    cv::meanStdDev(crop, mean, deviation);
    cv::Mat smooth, laplacian;
    // The zero size lets OpenCV derive the kernel from the sigma of 1.0.
    cv::GaussianBlur(crop, smooth, cv::Size(0, 0), 1.0);
    cv::Laplacian(smooth, laplacian, CV_32F);
    const double mean_size =
        cv::norm(laplacian, cv::NORM_L1) / static_cast<double>(laplacian.total());
    // The floor keeps a flat crop from dividing by zero: 0 / (0 + 0.1) = 0.
    return static_cast<float>(mean_size / (deviation[0] + CONTRAST_FLOOR));
}
