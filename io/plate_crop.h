// The plate reader's input: the luma of a detected plate cut from the camera's YUYV picture.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "postproc/box.h"

constexpr int READER_INPUT_W = 128;
constexpr int READER_INPUT_H = 32;
// Margin around the box, as a fraction of its width (each side) and of its height.
constexpr double CROP_MARGIN_X = 0.06;
constexpr double CROP_MARGIN_Y = 0.12;

// The part of a `width` x `height` picture that the crop of `box` (centre and size in pixels)
// covers: the box grown by the margins, clipped to the picture. False when less than 2x2 pixels
// of it lie inside.
bool plate_crop_area(const Box& box, int width, int height, cv::Rect& area);

// Cuts the luma (Y) of `box` (centre and size in camera pixels) grown by the margins from a YUYV
// picture of `width` x `height` pixels, clipped to the picture, and writes it resized to 128x32
// (area averaging when the cut is wider than 128 pixels, bilinear otherwise) and scaled by 1/255
// into `input` (128 * 32 floats, row by row). False, with nothing written, when less than 2x2
// pixels of the grown box lie inside the picture.
bool plate_crop(const uint8_t* yuyv, int width, int height, const Box& box, float* input);
