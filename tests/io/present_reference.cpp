/*
 * Builds one presented frame by passing it through four matrices: camera bytes in yuyv_, the
 * colour picture with its boxes in picture_, the doubled picture with its text in frame_, and bgr_
 * for the JPEG. Each step reads what the one before it left, so the calls must run in that order,
 * with just one of the two conversions.
 */
#include "present_reference.h"

#include <cmath>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "io/yuyv_to_bgra.h"
#include "tests/io/frame_sizes.h"

namespace {

const cv::Scalar kOpaqueBlack(0, 0, 0, 255);

// Splits 0xRRGGBB into OpenCV's blue-first order: 0xFFF000 becomes (0, 240, 255, 255).
cv::Scalar bgra(unsigned int colour) {
    return cv::Scalar(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, 255);
}

}  // namespace

ReferencePresenter::ReferencePresenter()
    : yuyv_(kCamH, kCamW, CV_8UC2),
      picture_(kCamH, kCamW, CV_8UC4),
      frame_(kOutH, kOutW, CV_8UC4) {}

void ReferencePresenter::copy_camera_frame(const std::vector<uint8_t>& yuyv) {
    // The smaller size wins: a short buffer leaves the old tail in yuyv_, a long one is cut.
    std::memcpy(yuyv_.data, yuyv.data(), std::min(yuyv.size(), yuyv_.total() * yuyv_.elemSize()));
}

void ReferencePresenter::convert() { cv::cvtColor(yuyv_, picture_, cv::COLOR_YUV2BGRA_YUYV); }

void ReferencePresenter::convert_bt601() {
    yuyv_to_bgra_scalar(yuyv_.data, picture_.data, yuyv_.total() / 2);
}

// Outline, label background and black label text, as the picture object's box drawing does.
void ReferencePresenter::draw_boxes(const std::vector<PresentedBox>& boxes, unsigned int colour) {
    const int font = cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC;
    for (const PresentedBox& b : boxes) {
        const int hw = static_cast<int>(std::round(b.w * 0.5));
        const int hh = static_cast<int>(std::round(b.h * 0.5));
        // Corners stay one pixel inside the picture: centre 630 with width 40 gives x0 = 610 and
        // x1 = min(649, 638) = 638.
        const int x0 = std::max(b.x - hw, 1), x1 = std::min(b.x - 1 + hw, kCamW - 2);
        const int y0 = std::max(b.y - hh, 1), y1 = std::min(b.y - 1 + hh, kCamH - 2);
        cv::rectangle(picture_, {x0, y0}, {x1, y1}, bgra(colour), 2, cv::LINE_8);
        int baseline = 0;
        const int tw = cv::getTextSize(b.label, font, 0.5, 3, &baseline).width;
        cv::rectangle(picture_, {x0 - 1, y0 - 15}, {x0 + tw, y0}, bgra(colour), cv::FILLED,
                      cv::LINE_8);
        cv::putText(picture_, b.label, {x0, y0 - 5}, font, 0.5, kOpaqueBlack, 1, cv::LINE_8);
    }
}

void ReferencePresenter::scale() {
    const int left = (kOutW - 2 * kCamW) / 2, top = (kOutH - 2 * kCamH) / 2;
    // A view into frame_; resize writes through it because size and type already match, so nothing
    // is reallocated.
    cv::Mat middle = frame_(cv::Rect(left, top, 2 * kCamW, 2 * kCamH));
    cv::resize(picture_, middle, middle.size(), 0, 0, cv::INTER_NEAREST);
    // The bars are painted again on each call, since text lines can reach into them.
    frame_.rowRange(0, top).setTo(kOpaqueBlack);
    frame_.rowRange(top + 2 * kCamH, kOutH).setTo(kOpaqueBlack);
    frame_(cv::Rect(0, top, left, 2 * kCamH)).setTo(kOpaqueBlack);
    frame_(cv::Rect(left + 2 * kCamW, top, left, 2 * kCamH)).setTo(kOpaqueBlack);
}

void ReferencePresenter::write_lines(const std::vector<PresentedLine>& lines) {
    for (const PresentedLine& l : lines) {
        int baseline = 0;
        const int tw =
            cv::getTextSize(l.text, cv::FONT_HERSHEY_SIMPLEX, l.scale, 4, &baseline).width;
        cv::Point origin(0, 0);
        if (l.align == 1) origin = {static_cast<int>(l.x), static_cast<int>(l.y)};
        // Right-aligned: x is the gap to the right edge, so x = 10 ends the measured width at
        // 1910.
        if (l.align == 2) origin = {kOutW - static_cast<int>(l.x) - tw, static_cast<int>(l.y)};
        // The thicker black pass comes first, so a dark rim remains around the coloured strokes.
        cv::putText(frame_, l.text, origin, cv::FONT_HERSHEY_SIMPLEX, l.scale, kOpaqueBlack, 4,
                    cv::LINE_8);
        cv::putText(frame_, l.text, origin, cv::FONT_HERSHEY_SIMPLEX, l.scale, bgra(l.colour), 2,
                    cv::LINE_8);
    }
}

void ReferencePresenter::to_bgr() { cv::cvtColor(frame_, bgr_, cv::COLOR_BGRA2BGR); }

void ReferencePresenter::encode(std::vector<uint8_t>& jpeg) {
    cv::imencode(".jpg", bgr_, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
}
