// A plate seen by the camera: the plate in perspective, optionally on the rear of a vehicle, as
// a picture with coverage that can be laid over any background.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace scenes {

struct Sprite {
    cv::Mat picture;   // BGR
    cv::Mat alpha;     // CV_8U coverage, 255 opaque
    cv::Rect2f plate;  // the plate's box in the sprite: left, top, width, height
    std::string text;  // the plate's registration, when known
};

struct SpriteOptions {
    float plate_width;  // pixels, before perspective
    bool vehicle;       // draws the rear of a vehicle around the plate
    float perspective;  // 0 a frontal plate ... 1 strongly turned and tilted
};

Sprite make_plate_sprite(const SpriteOptions& options, cv::RNG& rng);
// The same for a plate already drawn at its size (BGR picture and CV_8U coverage);
// `options.plate_width` is not used.
Sprite sprite_from_plate(const cv::Mat& plate, const cv::Mat& coverage,
                         const SpriteOptions& options, cv::RNG& rng);

// Blends the sprite into the scene with its top-left corner at `where`; parts outside are cut.
void blit_sprite(cv::Mat& scene, const cv::Mat& picture, const cv::Mat& alpha, cv::Point where);
inline void blit_sprite(cv::Mat& scene, const Sprite& sprite, cv::Point where) {
    blit_sprite(scene, sprite.picture, sprite.alpha, where);
}

}  // namespace scenes
