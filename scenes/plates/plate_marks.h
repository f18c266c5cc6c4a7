// Marks that real plates carry beside their registration and that are none of its characters:
// an emblem, flag or sticker at the left end, other country bands, and dots or colons between the
// character groups. For the reader's training: a reader that has seen them does not read them as
// characters.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace scenes {

// With marks on, one-line plates of the common formats and North American plates get them (the
// latter an emblem left of the characters only), plate by plate, from random draws of their own
// (seeded by the text), so that a scene keeps its plates, texts and boxes. Off by default; set
// before rendering.
void use_plate_marks(bool on);
bool plate_marks_on();

// The random draws of a plate's marks.
cv::RNG marks_rng(const std::string& text);

// The row with the blanks and dashes between its groups turned into dots or colons, or
// unchanged, as drawn.
std::string with_separators(const std::string& row, cv::RNG& rng);

// Draws an emblem, a small flag, a round sticker or two rows of small lettering into `area` (the
// left end of a plate) in the plate's `ink` on its `background`.
void draw_left_mark(cv::Mat& picture, const cv::Rect& area, const cv::Scalar& ink,
                    const cv::Scalar& background, cv::RNG& rng);

// Draws the inside of a country band other than the European one: a flag above a code, or a code
// alone in dark letters on a light band.
void draw_band_variant(cv::Mat& picture, const cv::Rect& band, cv::RNG& rng);

}  // namespace scenes
