// Plate characters in outline fonts: the condensed bold sans faces that Debian ships and that come
// closest to the fonts of real plates, drawn with OpenCV's FreeType module.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace scenes {

constexpr int PLATE_FONT_COUNT = 4;

// Draws `text` centred in `area`, as large as fits, in outline font `font` (0 to
// PLATE_FONT_COUNT - 1); `emboss` adds a highlight and a shadow as on pressed metal plates. False,
// with nothing drawn, when the font's file cannot be loaded.
bool draw_outline_text(cv::Mat& picture, const std::string& text, const cv::Rect& area, int font,
                       const cv::Scalar& ink, bool emboss = false);

}  // namespace scenes
