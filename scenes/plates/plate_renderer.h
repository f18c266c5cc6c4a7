// License plates drawn with OpenCV: the common plate formats (one-line European, two-to-one
// North American and Japanese, long Asian and Australian, two-line square plates), light and
// dark colour schemes and random characters.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace scenes {

struct PlateStyle {
    float aspect;    // width / height of the plate
    bool two_lines;  // characters in two rows
    cv::Scalar background;
    cv::Scalar ink;
    bool band;  // a coloured band with a country code at the left
    cv::Scalar band_colour;
    int font;      // Hershey font face
    float stroke;  // character stroke width relative to the character height
    bool border;
    float corner_radius;  // relative to the plate's height
    int outline_font = -1;  // the characters' outline font (plate_fonts.h); -1: `font`
};

PlateStyle random_plate_style(cv::RNG& rng);

enum class PlateFormat { OneLineEuropean, TwoToOne, LongOneLine, TwoLine };
// A style of the given format; the colours and the rest drawn as random_plate_style draws them.
PlateStyle plate_style_of(PlateFormat format, cv::RNG& rng);
// Characters that fit the style; the two rows of a two-line plate are separated by '\n'.
std::string random_plate_text(const PlateStyle& style, cv::RNG& rng);

// The registration a plate's characters spell: its letters and digits, the rows of a two-line plate
// top to bottom, without blanks, dashes or other marks.
std::string registration_of(const std::string& text);

// Draws the plate `height` pixels high: its BGR picture and its coverage (CV_8U, 255 inside).
void draw_plate(const PlateStyle& style, const std::string& text, int height, cv::Mat& picture,
                cv::Mat& coverage);

}  // namespace scenes
