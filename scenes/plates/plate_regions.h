// Regional plate looks for the training scenes: North American plates (state name above, slogan
// below, graphics behind embossed characters, frames and bolts; the registration in a state's
// format or, on a vanity plate, of two to seven letters and digits in any order) and the two
// Brazilian plates
// (the older grey plate with a city strip, the white plate with a blue "BRASIL" band).
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace scenes {

enum class PlateLook {
    Common,    // the formats of random_plate_style
    European,  // one-line and two-line European plates
    Us,
    Vanity,  // North American plates with a registration of the owner's choosing
    BrazilGrey,
    Mercosur,
};

// Draws a random plate of the look `height` pixels high: BGR picture and coverage (CV_8U, 255
// inside); the width follows from the look's aspect. Returns its registration (registration_of).
std::string draw_regional_plate(PlateLook look, int height, cv::RNG& rng, cv::Mat& picture,
                         cv::Mat& coverage);

}  // namespace scenes
