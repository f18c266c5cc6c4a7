#include "scenes/plates/training_plate.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "scenes/plates/plate_wear.h"

namespace scenes {

std::string draw_plate_of_width(const PlateChoice& choice, float width, cv::RNG& rng, cv::Mat& picture,
                         cv::Mat& coverage) {
    // Drawn at least about twice the final size (less only for the squarest plates) and
    // reduced, so that small plates keep legible characters.
    width = std::max(width, 12.0f);
    cv::Mat large, large_coverage;
    const std::string registration = draw_regional_plate(choice.look, std::max(24, cvRound(width * 2 / 3)), rng, large,
                                                           large_coverage);
    if (choice.weathered) weather_plate(large, rng);
    const double aspect = static_cast<double>(large.cols) / large.rows;
    const cv::Size size(std::max(4, cvRound(width)), std::max(4, cvRound(width / aspect)));
    const int interpolation = size.width < large.cols ? cv::INTER_AREA : cv::INTER_LINEAR;
    cv::resize(large, picture, size, 0, 0, interpolation);
    cv::resize(large_coverage, coverage, size, 0, 0, interpolation);
    return registration;
}

}  // namespace scenes
