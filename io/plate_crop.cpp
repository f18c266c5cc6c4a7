/*
 * Turns a detected box into the plate reader's input: plate_crop_area() finds the pixels, and
 * plate_crop() copies their luma, resizes it and scales it to 0..1.
 */
#include "io/plate_crop.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

bool plate_crop_area(const Box& box, int width, int height, cv::Rect& area) {
    const double cx = box.x, cy = box.y, w = box.w, h = box.h;
    // A NaN would pass through std::clamp and make the int conversion undefined.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h))
        return false;
    // Clamped in double before the conversion, so that no value overflows an int.
    const auto clamp = [](double v, int high) {
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(high)));
    };
    // With cx 100 and w 50 the margin is 3, giving 72 to 128.
    const int x0 = clamp(std::floor(cx - w / 2 - CROP_MARGIN_X * w), width);
    const int x1 = clamp(std::ceil(cx + w / 2 + CROP_MARGIN_X * w), width);
    const int y0 = clamp(std::floor(cy - h / 2 - CROP_MARGIN_Y * h), height);
    const int y1 = clamp(std::ceil(cy + h / 2 + CROP_MARGIN_Y * h), height);
    // Also rejects boxes outside the picture or with negative size.
    if (x1 - x0 < 2 || y1 - y0 < 2) return false;
    area = cv::Rect(x0, y0, x1 - x0, y1 - y0);
    return true;
}

bool plate_crop(const uint8_t* yuyv, int width, int height, const Box& box, float* input) {
    cv::Rect area;
    if (!plate_crop_area(box, width, height, area)) return false;
    cv::Mat luma(area.height, area.width, CV_8U);
    for (int y = 0; y < area.height; ++y) {
        // YUYV holds two bytes per pixel, luma first.
        const uint8_t* row = yuyv + (static_cast<size_t>(area.y + y) * width + area.x) * 2;
        uint8_t* out = luma.ptr<uint8_t>(y);
        for (int x = 0; x < area.width; ++x) out[x] = row[2 * x];
    }
    cv::Mat resized;
    cv::resize(luma, resized, cv::Size(READER_INPUT_W, READER_INPUT_H), 0, 0,
               area.width > READER_INPUT_W ? cv::INTER_AREA : cv::INTER_LINEAR);
    // Wraps the caller's buffer; size and type match, so convertTo() writes there without
    // reallocating.
    cv::Mat scaled(READER_INPUT_H, READER_INPUT_W, CV_32F, input);
    resized.convertTo(scaled, CV_32F, 1.0 / 255);
    return true;
}
