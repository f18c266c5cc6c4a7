/*
 * Ages a flat plate picture and, separately, draws objects in front of a plate that already stands
 * in a scene. Weathering gathers all dirt in one weight map, blends it in a single pass, then
 * fades and scratches the result. The cover is placed from the plate's box in the target picture.
 * Both change the given picture in place and take their choices from the caller's generator.
 */
#include "scenes/plates/plate_wear.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace scenes {
namespace {

// Blends `colour` into the picture with a per-pixel weight (CV_32F, 0..1).
void blend_colour(cv::Mat& picture, const cv::Mat& weight, const cv::Scalar& colour) {
    // The picture must be 8-bit BGR and the weight map of the same size; neither is checked. A
    // value of 200 with colour 80 and weight 0.25 becomes 150 + 20 = 170.
    for (int y = 0; y < picture.rows; ++y) {
        auto* row = picture.ptr<cv::Vec3b>(y);
        const float* w = weight.ptr<float>(y);
        for (int x = 0; x < picture.cols; ++x) {
            for (int c = 0; c < 3; ++c)
                row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] * (1 - w[x]) + colour[c] * w[x]);
        }
    }
}

cv::Scalar dirt_colour(cv::RNG& rng) {
    const int level = rng.uniform(40, 110);
    return cv::Scalar(level * 0.6, level * 0.8, level);  // brownish grey
}

}  // namespace

void weather_plate(cv::Mat& picture, cv::RNG& rng) {
    const int w = picture.cols, h = picture.rows;
    cv::Mat weight(h, w, CV_32F, cv::Scalar(0));
    if (rng.uniform(0, 3) != 0) {
        // Road dirt, strongest at the bottom edge.
        const double top = rng.uniform(0.0, 0.2), bottom = rng.uniform(0.25, 0.65);
        // Top 0.1 and bottom 0.5 give 0.1 + 0.4 * 0.354 = 0.24 at half height, where a straight
        // ramp would give 0.3, so the dirt gathers low.
        for (int y = 0; y < h; ++y)
            weight.row(y).setTo(top + (bottom - top) * std::pow(static_cast<double>(y) / h, 1.5));
    }
    // Stains: soft blobs of dirt.
    cv::Mat stains(h, w, CV_32F, cv::Scalar(0));
    for (int k = rng.uniform(0, 7); k > 0; --k) {
        cv::ellipse(stains, {rng.uniform(0, w), rng.uniform(0, h)},
                    {rng.uniform(2, std::max(3, w / 6)), rng.uniform(2, std::max(3, h / 3))},
                    rng.uniform(0, 180), 0, 360, rng.uniform(0.3, 0.8), cv::FILLED);
    }
    cv::GaussianBlur(stains, stains, cv::Size(0, 0), std::max(1.0, h / 12.0));
    // The maximum, not the sum: a stain of 0.6 on dirt of 0.3 stays 0.6.
    weight = cv::max(weight, stains);
    // Grain, so the dirt is not a clean gradient.
    cv::Mat grain(h, w, CV_32F);
    rng.fill(grain, cv::RNG::UNIFORM, 0.7, 1.15);
    // The cap lets at least 15 % of the plate's own colour through the heaviest dirt.
    weight = cv::min(weight.mul(grain), 0.85);
    blend_colour(picture, weight, dirt_colour(rng));

    if (rng.uniform(0, 3) == 0) {  // faded by the sun
        // Pulling towards light grey lowers the contrast, dirt included: at 0.4 black becomes 80
        // and white 255 becomes 233.
        const double fade = rng.uniform(0.15, 0.45);
        cv::addWeighted(picture, 1 - fade,
                        cv::Mat(picture.size(), picture.type(), cv::Scalar(200, 200, 200)), fade, 0,
                        picture);
    }
    for (int k = rng.uniform(0, 6); k > 0; --k) {  // scratches
        const cv::Point a(rng.uniform(0, w), rng.uniform(0, h));
        const cv::Point b = a + cv::Point(rng.uniform(-w / 4, w / 4), rng.uniform(-h / 6, h / 6));
        const int level = rng.uniform(150, 240);
        cv::line(picture, a, b, cv::Scalar(level, level, level), 1, cv::LINE_AA);
    }
}

// The box must be in the coordinates of `scene`. Drawing stops at that picture's borders, so a
// caller can confine the cover by passing a part of a larger picture.
void draw_plate_cover(cv::Mat& scene, const cv::Rect2f& plate, cv::RNG& rng) {
    const float w = plate.width, h = plate.height;
    const cv::Point2f centre(plate.x + w * static_cast<float>(rng.uniform(0.3, 0.7)),
                             plate.y + h / 2);
    const int level = rng.uniform(15, 70);
    const cv::Scalar metal(level, level, level + 5);
    if (rng.uniform(0, 2) == 0) {
        // Tow bar: a square stem rising from below in front of the lower part, with the ball.
        const float stem = std::max(3.0f, w * static_cast<float>(rng.uniform(0.07, 0.12)));
        const float top = plate.y + h * static_cast<float>(rng.uniform(0.45, 0.75));
        cv::rectangle(scene, cv::Rect2f(centre.x - stem / 2, top + stem, stem, h * 1.5f), metal,
                      cv::FILLED, cv::LINE_AA);
        cv::circle(scene, cv::Point2f(centre.x, top), static_cast<int>(stem * 0.8f),
                   metal + cv::Scalar(40, 40, 40), cv::FILLED, cv::LINE_AA);
        cv::circle(scene, cv::Point2f(centre.x - stem / 4, top - stem / 4),
                   std::max(1, static_cast<int>(stem / 4)), cv::Scalar(200, 200, 200), cv::FILLED,
                   cv::LINE_AA);
        return;
    }
    // Bike rack: two bars across the plate, uprights, and a wheel's arc.
    const int bar = std::max(2, cvRound(h * rng.uniform(0.06, 0.12)));
    // The two ranges keep the bars' centre lines out of the middle, between 35 % and 65 % of the
    // height.
    for (const float t :
         {static_cast<float>(rng.uniform(0.1, 0.35)), static_cast<float>(rng.uniform(0.65, 0.9))}) {
        const float y = plate.y + h * t;
        cv::line(scene, cv::Point2f(plate.x - w * 0.4f, y), cv::Point2f(plate.br().x + w * 0.4f, y),
                 metal, bar, cv::LINE_AA);
    }
    for (const float t : {0.15f, 0.85f}) {
        const float x = plate.x + w * t;
        cv::line(scene, cv::Point2f(x, plate.y - h * 1.5f), cv::Point2f(x, plate.br().y + h), metal,
                 bar, cv::LINE_AA);
    }
    if (rng.uniform(0, 2)) {
        const int radius = cvRound(w * rng.uniform(0.35, 0.6));
        // The angles select the lower side of the circle. With radius 50 the centre is 30 above
        // the plate's top edge, so the arc hangs 20 into the plate.
        cv::ellipse(scene, cv::Point2f(centre.x, plate.y - radius * 0.6f), {radius, radius}, 0, 20,
                    160, cv::Scalar(20, 20, 20), std::max(2, bar), cv::LINE_AA);
    }
}

}  // namespace scenes
