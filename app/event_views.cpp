/*
 * Makes an event's two JPEGs from its YUYV picture. event_views converts the picture to BGR once,
 * cuts the crop with crop_area, then lets annotate draw on that same image for the full frame.
 */
#include "app/event_views.h"

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {

constexpr int camera_w = 640;
constexpr int camera_h = 480;
constexpr int event_jpeg_quality = 85;

// The box grown by the view margins, clipped to the picture; empty when nothing is inside.
cv::Rect crop_area(const Box& box) {
    // A 100x40 box centred at (320, 240) grows to 150x80 with its corner at (245, 200).
    const double w = box.w * (1 + 2 * VIEW_MARGIN_X);
    const double h = box.h * (1 + 2 * VIEW_MARGIN_Y);
    const cv::Rect grown(static_cast<int>(std::floor(box.x - w / 2)),
                         static_cast<int>(std::floor(box.y - h / 2)),
                         static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
    // Without overlap the intersection is empty, which event_views rejects by its size check.
    return grown & cv::Rect(0, 0, camera_w, camera_h);
}

void annotate(cv::Mat& bgr, const TrackEvent& event) {
    const Box& b = event.picture_box;
    const cv::Point top_left(static_cast<int>(b.x - b.w / 2), static_cast<int>(b.y - b.h / 2));
    const cv::Point bottom_right(static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2));
    const cv::Scalar green(0, 220, 0);
    cv::rectangle(bgr, top_left, bottom_right, green, 2);
    std::string label = "track " + std::to_string(event.track);
    if (!event.text.empty()) label += "  " + event.text;
    // The label sits above the box, but its baseline stays at 14 or lower in the picture so that
    // the text is not cut off at the top.
    const cv::Point at(std::max(0, top_left.x), std::max(14, top_left.y - 6));
    // The thick black pass under the thin green one outlines the letters against bright
    // backgrounds.
    cv::putText(bgr, label, at, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 3);
    cv::putText(bgr, label, at, cv::FONT_HERSHEY_SIMPLEX, 0.5, green, 1);
}

}  // namespace

bool event_views(const TrackEvent& event, std::vector<uint8_t>& crop, std::vector<uint8_t>& frame) {
    if (!event.picture || event.picture->size() < static_cast<size_t>(camera_w * camera_h * 2))
        return false;
    const cv::Rect area = crop_area(event.picture_box);
    if (area.width < 2 || area.height < 2) return false;
    // Wraps the event's bytes without copying; the const_cast holds because the conversion only
    // reads them.
    const cv::Mat yuyv(camera_h, camera_w, CV_8UC2, const_cast<uint8_t*>(event.picture->data()));
    cv::Mat bgr;
    cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
    const std::vector<int> quality = {cv::IMWRITE_JPEG_QUALITY, event_jpeg_quality};
    // Must precede annotate: bgr(area) shares its pixels with bgr, so drawing first would put the
    // box and label into the crop.
    if (!cv::imencode(".jpg", bgr(area), crop, quality)) return false;
    annotate(bgr, event);
    return cv::imencode(".jpg", bgr, frame, quality);
}
