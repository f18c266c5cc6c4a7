// Plate characters in outline fonts: the condensed bold sans faces that Debian ships and that come
// closest to the fonts of real plates (and, as variants, wider, lighter or other faces of a similar
// build), drawn with OpenCV's FreeType module.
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

// With variants on, each outline font is drawn, text by text, in its own face or in one of two
// others of a similar build (wider, lighter or of another family), chosen by the text and its
// place (so the two rows of a two-line plate may differ): more character shapes for the reader's
// training, with the same random draws, so that a scene keeps its plates, texts and boxes. Off by
// default; set before rendering.
void use_font_variants(bool on);

}  // namespace scenes
