/*
 * Changes a finished BGR scene in place into a night or infrared picture and adds lamps and bloom.
 * box_light turns boxes into a map from 0 to 1, which darken_for_night uses to keep the lit boxes
 * bright and to_infrared to brighten plates. draw_night_lights places its lamps through
 * draw_lamp_glare. The pixel loops read three 8-bit channels, and to_infrared writes the same
 * format back.
 */
#include "scenes/night_scene.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace scenes {
namespace {

// A map that is 1 on the boxes and falls off smoothly around them: `spread` 0 follows the box,
// larger values give a wider pool of light (in box heights).
cv::Mat box_light(cv::Size size, const std::vector<cv::Rect2f>& boxes, float spread) {
    cv::Mat map = cv::Mat::zeros(size, CV_32F);
    // The blur is at least 2, and the box with the widest pool sets it for all boxes.
    float sigma = 2;
    for (const auto& box : boxes) {
        const cv::Point centre(cvRound(box.x + box.width / 2), cvRound(box.y + box.height / 2));
        const cv::Size axes(cvRound(box.width / 2 + spread * box.height),
                            cvRound(box.height / 2 + spread * box.height));
        cv::ellipse(map, centre, axes, 0, 0, 360, 1.0, cv::FILLED);
        cv::rectangle(map, box, 1.0, cv::FILLED);
        sigma = std::max(sigma, spread * box.height / 2);
    }
    if (!boxes.empty()) cv::GaussianBlur(map, map, cv::Size(0, 0), sigma);
    // The blur has eaten into the boxes, so they are filled again to be exactly 1 inside.
    for (const auto& box : boxes) cv::rectangle(map, box, 1.0, cv::FILLED);
    return map;
}

}  // namespace

void darken_for_night(cv::Mat& scene, const std::vector<cv::Rect2f>& lit, cv::RNG& rng) {
    const float base = static_cast<float>(rng.uniform(0.1, 0.32));
    const float plate_level = static_cast<float>(rng.uniform(0.5, 1.0));
    // Sodium street light, moonlight blue or neutral.
    const int cast = rng.uniform(0, 3);
    const cv::Vec3f tint = cast == 0   ? cv::Vec3f(0.6f, 0.9f, 1.2f)
                           : cast == 1 ? cv::Vec3f(1.2f, 1.0f, 0.8f)
                                       : cv::Vec3f(1, 1, 1);
    const cv::Mat lamp = box_light(scene.size(), lit, static_cast<float>(rng.uniform(0.3, 1.5)));
    for (int y = 0; y < scene.rows; ++y) {
        auto* row = scene.ptr<cv::Vec3b>(y);
        const float* l = lamp.ptr<float>(y);
        for (int x = 0; x < scene.cols; ++x) {
            // Between dark and lit the level is mixed: base 0.2, plate level 0.8 and a map value
            // of 0.5 give 0.5. The plate level always exceeds the base, as their ranges do not
            // meet.
            const float level = base + (plate_level - base) * l[x];
            for (int c = 0; c < 3; ++c) {
                const float t = tint[c] * (1 - l[x]) + l[x];  // plates keep their colour
                row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] * level * t);
            }
        }
    }
}

void draw_lamp_glare(cv::Mat& scene, cv::Point2f centre, float radius, const cv::Scalar& colour) {
    // Collected in floats, so overlapping glow can pass 255 and is cut only on the way back to 8
    // bits.
    cv::Mat light = cv::Mat::zeros(scene.size(), CV_32FC3);
    const cv::Point c(cvRound(centre.x), cvRound(centre.y));
    cv::circle(light, c, std::max(2, cvRound(radius * 2.5f)), colour * 0.35, cv::FILLED);
    // A flat streak: radius 8 gives 56 pixels to each side but only 2 up and down.
    cv::ellipse(light, c, {std::max(3, cvRound(radius * 7)), std::max(1, cvRound(radius / 4))}, 0,
                0, 360, colour * 0.3, cv::FILLED);
    cv::GaussianBlur(light, light, cv::Size(0, 0), std::max(1.0f, radius));
    // Drawn after the blur so that the core stays sharp and white.
    cv::circle(light, c, std::max(1, cvRound(radius)), cv::Scalar(255, 255, 255), cv::FILLED,
               cv::LINE_AA);
    cv::Mat lit;
    scene.convertTo(lit, CV_32FC3);
    lit += light;
    lit.convertTo(scene, CV_8UC3);
}

void draw_night_lights(cv::Mat& scene, int count, cv::RNG& rng) {
    for (int i = 0; i < count; ++i) {
        const cv::Point2f at(static_cast<float>(rng.uniform(0, scene.cols)),
                             static_cast<float>(rng.uniform(scene.rows / 5, scene.rows)));
        const float radius = static_cast<float>(rng.uniform(2.0, 12.0));
        // Kinds 1 and 2 both give headlights, so they come twice as often as tail lights.
        const int kind = rng.uniform(0, 4);
        if (kind == 3) {  // a street lamp high up, orange
            // Dividing y by 3 moves the lamp into the upper third of the scene.
            draw_lamp_glare(scene, cv::Point2f(at.x, at.y / 3), radius, cv::Scalar(90, 190, 255));
            continue;
        }
        // A vehicle's pair: white headlights or red tail lights.
        const cv::Scalar colour = kind == 0 ? cv::Scalar(60, 60, 255) : cv::Scalar(230, 240, 255);
        const float gap = radius * static_cast<float>(rng.uniform(6.0, 14.0));
        draw_lamp_glare(scene, at, radius, colour);
        draw_lamp_glare(scene, at + cv::Point2f(gap, 0), radius, colour);
    }
}

void add_bloom(cv::Mat& scene, cv::RNG& rng) {
    cv::Mat grey, bright;
    cv::cvtColor(scene, grey, cv::COLOR_BGR2GRAY);
    cv::Mat mask = grey > rng.uniform(200, 240);
    // bright is newly allocated here, so pixels outside the mask are black and add nothing to the
    // bloom.
    scene.copyTo(bright, mask);
    if (bright.empty()) return;
    cv::GaussianBlur(bright, bright, cv::Size(0, 0), rng.uniform(3.0, 9.0));
    cv::addWeighted(scene, 1.0, bright, rng.uniform(0.4, 0.9), 0, scene);
}

void to_infrared(cv::Mat& scene, const std::vector<cv::Rect2f>& plates, bool night, cv::RNG& rng) {
    // Near infrared: red and green carry most, and foliage and paint look lighter than in colour.
    const float b = static_cast<float>(rng.uniform(0.05, 0.3));
    const float g = static_cast<float>(rng.uniform(0.2, 0.45));
    // The weights add up to 1, which keeps grey within 0 to 255; red gets at least 0.25.
    const float r = 1.0f - b - g;
    cv::Mat grey(scene.size(), CV_32F);
    for (int y = 0; y < scene.rows; ++y) {
        const auto* in = scene.ptr<cv::Vec3b>(y);
        float* out = grey.ptr<float>(y);
        for (int x = 0; x < scene.cols; ++x) out[x] = b * in[x][0] + g * in[x][1] + r * in[x][2];
    }
    const float gamma = static_cast<float>(rng.uniform(0.7, 1.3));
    // Scaling to 0..1 first leaves black and white fixed: at gamma 1.3, grey 64 drops to about 42.
    cv::pow(grey / 255, gamma, grey);
    grey *= 255;
    // The lamp beside the lens lights the plates more than their surroundings.
    const cv::Mat reflect = box_light(scene.size(), plates, 0.0f);
    const float gain = static_cast<float>(rng.uniform(1.0, 1.5));
    // A gain of 1.4 makes plates 1.4 times as bright and leaves the far surroundings alone.
    grey = grey.mul(1 + (gain - 1) * reflect);
    if (night) {
        cv::Mat falloff(scene.size(), CV_32F);
        const float spread = static_cast<float>(rng.uniform(0.5, 1.0)) * scene.cols;
        for (int y = 0; y < scene.rows; ++y) {
            float* f = falloff.ptr<float>(y);
            for (int x = 0; x < scene.cols; ++x) {
                const float dx = x - scene.cols / 2.0f, dy = y - scene.rows / 2.0f;
                // The light falls off with the squared distance from the centre. In a 640x480
                // scene with a spread of 320 the corners would go negative, so the floor of 0.15
                // applies.
                f[x] = std::max(0.15f, 1 - (dx * dx + dy * dy) / (spread * spread));
            }
        }
        grey = grey.mul(falloff);
    }
    cv::Mat grey8;
    grey.convertTo(grey8, CV_8U);
    cv::cvtColor(grey8, scene, cv::COLOR_GRAY2BGR);
}

}  // namespace scenes
