/*
 * Turns a flat plate picture into a sprite: the plate seen at a random angle, alone or on the
 * drawn rear of a vehicle, with an alpha mask and the plate's box. A random plate is drawn
 * oversized, reduced and handed to the warping step, which also accepts a plate drawn elsewhere.
 * There the warped corners are computed first, because their bounding box decides the size of the
 * vehicle and where the plate sits on it. The same alpha blending puts the plate on its vehicle
 * and a finished sprite into a scene.
 */
#include "scenes/plates/plate_sprite.h"

#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>

#include "scenes/plates/plate_renderer.h"

namespace scenes {
namespace {

using Quad = std::array<cv::Point2f, 4>;  // top-left, top-right, bottom-right, bottom-left

// Corners of a w x h plate after turning (yaw), tilting (pitch) and rotating it.
Quad perspective_quad(float w, float h, float strength, cv::RNG& rng) {
    // Strength scales the four distortions together; at 0 the result is the upright w x h
    // rectangle, though the draws are still taken.
    const float yaw = static_cast<float>(rng.uniform(-0.3, 0.3)) * strength;
    const float pitch = static_cast<float>(rng.uniform(-0.15, 0.15)) * strength;
    const float angle = static_cast<float>(rng.uniform(-0.14, 0.14)) * strength;  // radians
    const float shear = static_cast<float>(rng.uniform(-0.12, 0.12)) * strength;
    // Yaw serves as the sine of the turn, so this root is its cosine and narrows the plate: 0.3
    // leaves about 95 per cent of the width. It needs yaw within -1 to 1, so a strength of at most
    // about 3.3.
    const float half_w = w / 2 * std::sqrt(1 - yaw * yaw);
    Quad quad;
    const float xs[4] = {-1, 1, 1, -1};
    const float ys[4] = {-1, -1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        // The nearer side looks taller (yaw), the nearer edge wider (pitch).
        const float x = xs[i] * half_w * (1 + ys[i] * pitch);
        // With a yaw of 0.3 the right side is 1.3 times and the left 0.7 times the plain height.
        // The shear then slides points up or down in proportion to x, which slants the top and
        // bottom edges.
        const float y = ys[i] * h / 2 * (1 + xs[i] * yaw) + shear * x;
        // The rotation is about the plate's middle, so the corners lie around (0, 0) and some are
        // negative until sprite_from_plate shifts them.
        quad[i] = cv::Point2f(x * std::cos(angle) - y * std::sin(angle),
                              x * std::sin(angle) + y * std::cos(angle));
    }
    return quad;
}

cv::Scalar vehicle_colour(cv::RNG& rng) {
    static const cv::Scalar colours[] = {{235, 235, 235}, {30, 30, 30},   {170, 170, 170},
                                         {40, 40, 170},   {140, 70, 30},  {90, 90, 90},
                                         {60, 110, 60},   {20, 120, 200}, {120, 30, 80}};
    const cv::Scalar base = colours[rng.uniform(0, 9)];
    // One factor for the three channels keeps the hue; light colours can exceed the range, as 235
    // * 1.15 does, and are capped.
    const double shade = rng.uniform(0.8, 1.15);
    return cv::Scalar(std::min(255.0, base[0] * shade), std::min(255.0, base[1] * shade),
                      std::min(255.0, base[2] * shade));
}

// The rear of a vehicle: body, window, lights and bumper; `plate_centre` is where the plate goes.
void draw_vehicle(cv::Mat& picture, cv::Mat& alpha, const cv::Rect& plate, cv::RNG& rng) {
    const cv::Scalar body = vehicle_colour(rng);
    const int w = picture.cols;
    const int h = picture.rows;
    const int radius = std::max(2, w / 12);
    // The caller's buffers come uninitialised, so the mask is cleared here and the gradient below
    // writes each row of the picture. The mask is rounded at the top corners only.
    alpha.setTo(0);
    cv::rectangle(alpha, cv::Rect(0, radius, w, h - radius), 255, cv::FILLED);
    cv::rectangle(alpha, cv::Rect(radius, 0, w - 2 * radius, radius), 255, cv::FILLED);
    cv::circle(alpha, {radius, radius}, radius, 255, cv::FILLED, cv::LINE_AA);
    cv::circle(alpha, {w - 1 - radius, radius}, radius, 255, cv::FILLED, cv::LINE_AA);
    // Body with light from above.
    for (int y = 0; y < h; ++y) {
        const double shade = 1.15 - 0.35 * y / h;
        picture.row(y).setTo(cv::Scalar(std::min(255.0, body[0] * shade),
                                        std::min(255.0, body[1] * shade),
                                        std::min(255.0, body[2] * shade)));
    }
    // The window ends half a plate height above the plate and no lower than two fifths of the
    // body. With h 200 and a plate 40 high at y 120 that is min(100, 80) = 80; if too little
    // height remains, the window is left out.
    const int window_bottom = std::min(plate.y - plate.height / 2, h * 2 / 5);
    if (window_bottom > h / 8) {
        const cv::Point window[] = {{w / 6, h / 14},
                                    {w - w / 6, h / 14},
                                    {w - w / 10, window_bottom},
                                    {w / 10, window_bottom}};
        const int shade = rng.uniform(20, 70);
        cv::fillConvexPoly(picture, window, 4, cv::Scalar(shade, shade, shade + 10), cv::LINE_AA);
    }
    const int light_w = std::max(3, w / 7);
    const int light_h = std::max(3, plate.height);
    // The lights sit above the plate by a third of its height, and the limit of 0 keeps them in
    // the picture when the plate is high up.
    const int light_y = std::max(0, plate.y - light_h - plate.height / 3);
    const cv::Scalar light = rng.uniform(0, 3) ? cv::Scalar(30, 30, 190) : cv::Scalar(40, 110, 220);
    cv::rectangle(picture, cv::Rect(w / 30, light_y, light_w, light_h), light, cv::FILLED,
                  cv::LINE_AA);
    cv::rectangle(picture, cv::Rect(w - w / 30 - light_w, light_y, light_w, light_h), light,
                  cv::FILLED, cv::LINE_AA);
    // The bumper starts a quarter plate height below the plate; the limit leaves it at least two
    // rows.
    const int bumper_y = std::min(h - 2, plate.y + plate.height + plate.height / 4);
    cv::rectangle(picture, cv::Rect(0, bumper_y, w, h - bumper_y), body * 0.55, cv::FILLED);
}

void blend_row(uint8_t* dst, const uint8_t* src, const uint8_t* a, int count) {
    for (int x = 0; x < count; ++x) {
        const int alpha = a[x];
        if (alpha == 0) continue;
        for (int c = 0; c < 3; ++c) {
            // Adding 127 before the division rounds to the nearest value, and alpha 255 reproduces
            // the source exactly. The sum stays far within an int.
            dst[3 * x + c] = static_cast<uint8_t>(
                (src[3 * x + c] * alpha + dst[3 * x + c] * (255 - alpha) + 127) / 255);
        }
    }
}

}  // namespace

// Blends into the scene in place. The alpha must have one byte per pixel and the size of the
// picture, and both images three bytes per pixel.
void blit_sprite(cv::Mat& scene, const cv::Mat& picture, const cv::Mat& alpha, cv::Point where) {
    const cv::Rect placed(where, picture.size());
    // The sprite may hang over an edge of the scene or miss it. With where.x at -10 the visible
    // part starts at scene column 0 and sprite column 10.
    const cv::Rect visible = placed & cv::Rect(0, 0, scene.cols, scene.rows);
    if (visible.empty()) return;
    for (int y = visible.y; y < visible.y + visible.height; ++y) {
        const int sy = y - where.y;
        const int sx = visible.x - where.x;
        blend_row(scene.ptr<uint8_t>(y) + 3 * visible.x, picture.ptr<uint8_t>(sy) + 3 * sx,
                  alpha.ptr<uint8_t>(sy) + sx, visible.width);
    }
}

Sprite make_plate_sprite(const SpriteOptions& options, cv::RNG& rng) {
    const PlateStyle style = random_plate_style(rng);
    const std::string text = random_plate_text(style, rng);
    const float plate_w = std::max(options.plate_width, 12.0f);
    const float plate_h = plate_w / style.aspect;

    // Drawn at twice the size and reduced, so that small plates keep legible characters.
    cv::Mat large, large_coverage, plate, coverage;
    // A plate 94 wide with aspect 4.7 is 20 high, so it is drawn 188 x 40 and reduced to 94 x 20.
    // The coverage is reduced in the same way to stay aligned with the picture.
    draw_plate(style, text, std::max(24, cvRound(plate_h * 2)), large, large_coverage);
    const cv::Size size(std::max(4, cvRound(plate_w)), std::max(4, cvRound(plate_h)));
    cv::resize(large, plate, size, 0, 0, cv::INTER_AREA);
    cv::resize(large_coverage, coverage, size, 0, 0, cv::INTER_AREA);
    Sprite sprite = sprite_from_plate(plate, coverage, options, rng);
    // sprite_from_plate sees pixels and no characters, so the registration is filled in here.
    sprite.text = registration_of(text);
    return sprite;
}

Sprite sprite_from_plate(const cv::Mat& plate, const cv::Mat& coverage,
                         const SpriteOptions& options, cv::RNG& rng) {
    const cv::Size size = plate.size();
    Quad quad = perspective_quad(static_cast<float>(size.width), static_cast<float>(size.height),
                                 options.perspective, rng);
    // The box of the warped corners, not the flat plate, sets the sizes below, since a rotated
    // plate needs more room.
    const cv::Rect2f bounds = cv::boundingRect(std::vector<cv::Point2f>(quad.begin(), quad.end()));

    Sprite sprite;
    cv::Point2f plate_origin;  // where the quad's bounding box starts in the sprite
    if (options.vehicle) {
        const int body_w = cvRound(bounds.width * rng.uniform(2.3, 3.4));
        // The second term keeps the body at least 2.4 times as high as the plate, which matters
        // for squarish plates.
        const int body_h =
            std::max(cvRound(body_w * rng.uniform(0.45, 0.75)), cvRound(bounds.height * 2.4));
        plate_origin = cv::Point2f(
            (body_w - bounds.width) / 2 + static_cast<float>(rng.uniform(-0.05, 0.05)) * body_w,
            body_h * static_cast<float>(rng.uniform(0.6, 0.72)) - bounds.height / 2);
        // The plate's centre lies at 60 to 72 per cent of the body height. For very low plates
        // that could come too near the bottom, so two rows are kept free: a box 8 high on a body
        // of 19 starts at 9 at the latest.
        plate_origin.y = std::min(plate_origin.y, body_h - bounds.height - 2);
        sprite.picture.create(body_h, body_w, CV_8UC3);
        sprite.alpha.create(body_h, body_w, CV_8U);
        draw_vehicle(sprite.picture, sprite.alpha,
                     cv::Rect(cvRound(plate_origin.x), cvRound(plate_origin.y),
                              cvRound(bounds.width), cvRound(bounds.height)),
                     rng);
    } else {
        // The transparent rim gives the interpolated edges of the plate room to fade out.
        const int pad = 2;
        plate_origin = cv::Point2f(pad, pad);
        sprite.picture = cv::Mat::zeros(cvCeil(bounds.height) + 2 * pad,
                                        cvCeil(bounds.width) + 2 * pad, CV_8UC3);
        sprite.alpha = cv::Mat::zeros(sprite.picture.size(), CV_8U);
    }

    // Moves the top-left of the box to plate_origin: a box starting at (-50, -12) with origin (2,
    // 2) is shifted by (52, 14).
    const cv::Point2f shift = plate_origin - bounds.tl();
    cv::Point2f to[4], from[4] = {{0, 0},
                                  {static_cast<float>(size.width), 0},
                                  {static_cast<float>(size.width), static_cast<float>(size.height)},
                                  {0, static_cast<float>(size.height)}};
    for (int i = 0; i < 4; ++i) to[i] = quad[i] + shift;
    // Both corner lists must run in the order of Quad, or the plate would come out mirrored or
    // twisted.
    const cv::Mat transform = cv::getPerspectiveTransform(from, to);
    cv::Mat warped, warped_coverage;
    // Replicating the border keeps black from mixing into the plate's edge pixels, while the
    // coverage below is padded with 0 so that nothing outside the plate shows.
    cv::warpPerspective(plate, warped, transform, sprite.picture.size(), cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);
    cv::warpPerspective(coverage, warped_coverage, transform, sprite.picture.size(),
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    blit_sprite(sprite.picture, warped, warped_coverage, {0, 0});
    // The maximum joins body and plate, so the plate's soft edges cut no holes in the vehicle's
    // mask.
    cv::max(sprite.alpha, warped_coverage, sprite.alpha);
    // The upright box around the warped plate, in sprite coordinates; a caller that blits the
    // sprite has to add its position.
    sprite.plate = cv::Rect2f(plate_origin, bounds.size());
    return sprite;
}

}  // namespace scenes
