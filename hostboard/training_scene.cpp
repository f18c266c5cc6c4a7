/*
 * Builds one labelled picture in layers: background, distractors, plate sprites, then camera
 * effects. A single generator seeded through mix_seed feeds every step, so adding, removing or
 * reordering a draw changes the scenes that existing seeds give. Each sprite is placed by trial,
 * and its plate box is recorded only once it has been drawn.
 */
#include "hostboard/training_scene.h"

#include <cmath>

#include "hostboard/plate_sprite.h"
#include "hostboard/scene_parts.h"

namespace hostboard {
namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

cv::Rect2f grown(const cv::Rect2f& box, float margin) {
    return cv::Rect2f(box.x - margin, box.y - margin, box.width + 2 * margin,
                      box.height + 2 * margin);
}

bool overlaps(const cv::Rect2f& box, const std::vector<cv::Rect2f>& others) {
    for (const auto& other : others) {
        // Boxes that merely share an edge intersect with zero area and do not count as
        // overlapping.
        if ((box & other).area() > 0) return true;
    }
    return false;
}

}  // namespace

uint64_t mix_seed(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t x =
        a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL) ^ (c * 0xD6E8FEB86659FD93ULL);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x != 0 ? x : 1;  // cv::RNG treats 0 specially
}

LabelledScene render_training_scene(uint64_t seed) {
    cv::RNG rng(mix_seed(seed, 0x7261696e));
    LabelledScene scene;
    scene.picture = render_background(cv::Size(WIDTH, HEIGHT), rng);
    draw_distractors(scene.picture, rng.uniform(0, 9), rng);

    const int roll = rng.uniform(0, 100);
    // The roll is 0 to 99, so the chances of 0, 1, 2, 3 and 4 plates are 12, 43, 25, 12 and 8
    // percent. This is an upper limit: a plate that fails all 20 attempts is left out.
    const int wanted = roll < 12 ? 0 : roll < 55 ? 1 : roll < 80 ? 2 : roll < 92 ? 3 : 4;
    std::vector<cv::Rect2f> sprite_areas;
    for (int i = 0; i < wanted; ++i) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Widths spread evenly on a log scale from 40 to 300 pixels.
            SpriteOptions options{};
            // The exponent runs from 0 to ln 7.5. Its midpoint gives 40 * sqrt(7.5), about 110
            // pixels, so half the requested widths fall below that.
            options.plate_width =
                static_cast<float>(40 * std::exp(rng.uniform(0.0, std::log(300.0 / 40))));
            options.vehicle = rng.uniform(0, 2) == 1 && options.plate_width < 200;
            options.perspective = static_cast<float>(rng.uniform(0.0, 1.0));
            Sprite sprite = make_plate_sprite(options, rng);
            // Keeps the ranges below valid: at the largest width allowed, 636, x is still drawn
            // between 1 and 3.
            if (sprite.plate.width > WIDTH - 4 || sprite.plate.height > HEIGHT - 4) continue;
            const cv::Point2f plate_at(
                static_cast<float>(rng.uniform(1.0, double(WIDTH - 1 - sprite.plate.width))),
                static_cast<float>(rng.uniform(1.0, double(HEIGHT - 1 - sprite.plate.height))));
            // Sprites land on whole pixels, so the plate box is derived again from the rounded
            // position; using plate_at could leave the label up to half a pixel off.
            const cv::Point where(cvRound(plate_at.x - sprite.plate.x),
                                  cvRound(plate_at.y - sprite.plate.y));
            const cv::Rect2f plate(sprite.plate.x + static_cast<float>(where.x),
                                   sprite.plate.y + static_cast<float>(where.y), sprite.plate.width,
                                   sprite.plate.height);
            const cv::Rect2f area(static_cast<float>(where.x), static_cast<float>(where.y),
                                  static_cast<float>(sprite.picture.cols),
                                  static_cast<float>(sprite.picture.rows));
            // Neither covers a plate already placed, nor is this plate under an earlier vehicle.
            if (overlaps(area, scene.plates) || overlaps(grown(plate, 4), sprite_areas)) continue;
            blit_sprite(scene.picture, sprite, where);
            scene.plates.push_back(plate);
            // Holds the whole sprite, vehicle included, so that later plates also keep clear of
            // the bodywork.
            sprite_areas.push_back(area);
            break;
        }
    }
    apply_camera_effects(scene.picture, static_cast<float>(rng.uniform(0.2, 1.0)), rng);
    return scene;
}

}  // namespace hostboard
