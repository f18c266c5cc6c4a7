/*
 * Converts a picture to 8-bit BGR and then to the fixed scene size, stretching it when its
 * proportions differ.
 */
#include "scenes/scene_size.h"

#include <opencv2/imgproc.hpp>

namespace scenes {

void fit_picture(const cv::Mat& input, cv::Mat& picture) {
    cv::Mat colour;
    if (input.channels() == 1) {
        cv::cvtColor(input, colour, cv::COLOR_GRAY2BGR);
    } else if (input.channels() == 4) {
        cv::cvtColor(input, colour, cv::COLOR_BGRA2BGR);
    } else {
        colour = input;
    }
    // 65535 / 256 is 255.996, which rounds and saturates to 255. The type changes, so convertTo
    // allocates a new buffer and `input` stays intact.
    if (colour.depth() != CV_8U) {
        // 16-bit pictures: keep the high byte.
        colour.convertTo(colour, CV_8U, colour.depth() == CV_16U ? 1.0 / 256 : 1.0);
    }
    if (colour.cols == SCENE_WIDTH && colour.rows == SCENE_HEIGHT) {
        // A copy, so the result does not share pixels with the input.
        colour.copyTo(picture);
        return;
    }
    const bool shrinking = colour.cols > SCENE_WIDTH || colour.rows > SCENE_HEIGHT;
    cv::resize(colour, picture, cv::Size(SCENE_WIDTH, SCENE_HEIGHT), 0, 0,
               shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
}

}  // namespace scenes
