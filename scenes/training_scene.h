// A labelled still scene for training and evaluating the detector: 640x480, plates of the common
// formats and of North American and Brazilian looks, clean, dirty or partly covered, in street
// scenes (zero to four plates 40 to 300 pixels wide, on vehicles or alone) or close-ups of one
// car (a plate 150 to 400 pixels wide), by day, at night or through an infrared camera, among
// distractors and unlabelled look-alikes (lettering, signs, badges, grilles, chequer bands).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "scenes/plates/plate_sprite.h"
#include "scenes/plates/training_plate.h"
#include "scenes/seed.h"

namespace scenes {

struct LabelledScene {
    cv::Mat picture;                 // BGR, 640x480
    std::vector<cv::Rect2f> plates;  // left, top, width, height in pixels of the picture
    std::vector<std::string> texts;  // each plate's registration; empty when covered or not known
};

// What a set of scenes holds. Mix is the training mix; the others are fixed distributions for
// validating one region or framing on its own.
enum class SceneKind {
    Mix,
    Eu,         // street scenes with European plates, by day
    Us,         // North American plates, street scenes and close-ups, by day
    Br,         // Brazilian grey and white plates, street scenes and close-ups, by day
    Closeup,    // one car close, plate 150 to 400 pixels wide, all looks, by day
    Night,      // street scenes and close-ups at night, all looks
    Ir,         // monochrome infrared pictures, by day and at night, all looks
    Negatives,  // no plates: look-alikes only, by day and at night
    Vanity,     // North American vanity plates (any letters and digits), as Us
};

// The kind's name on the command line ("mix", "eu", "us", ...), and back; false for no kind.
const char* scene_kind_name(SceneKind kind);
bool parse_scene_kind(const std::string& name, SceneKind& kind);
std::vector<SceneKind> all_scene_kinds();

// The same seed and kind give the same scene.
LabelledScene render_training_scene(uint64_t seed, SceneKind kind = SceneKind::Mix);

// One plate's look, weathering and cover, drawn as the kind's scenes draw them (Mix: the training
// mix of regions).
PlateChoice choose_plate(SceneKind looks, cv::RNG& rng);

// A plate width from 40 to 300 pixels, even on a log scale.
float random_plate_width(cv::RNG& rng);

// A plate of the given look and width as a sprite (on a vehicle or alone, turned at random) at a
// random place of a 640x480 scene where the whole plate is inside.
struct PlacedSprite {
    Sprite sprite;
    cv::Point where;   // the sprite's top-left corner in the scene
    cv::Rect2f plate;  // the plate's box in the scene
    cv::Rect2f area;   // the sprite's area in the scene
};
// False when the plate is too large for the scene.
bool place_plate_sprite(const PlateChoice& choice, float width, bool vehicle, cv::RNG& rng,
                        PlacedSprite& placed);

// `box` grown by `margin` on every side, and whether `box` meets any of `others`.
cv::Rect2f grown(const cv::Rect2f& box, float margin);
bool overlaps(const cv::Rect2f& box, const std::vector<cv::Rect2f>& others);

}  // namespace scenes
