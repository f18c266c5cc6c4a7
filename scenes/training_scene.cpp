/*
 * Builds a labelled 640x480 scene by drawing layers into one picture, with all randomness from a
 * single generator. A recipe is drawn first, then background and look-alikes, then either one car
 * close up or up to four street plates, and last night, camera and infrared effects. Labels are
 * recorded as plates are drawn, and the later steps use those boxes to find the plates again.
 * Because every step draws from the same generator, adding, removing or reordering a draw changes
 * everything after it for the same seed.
 */
#include "scenes/training_scene.h"

#include <algorithm>
#include <cmath>

#include "scenes/car_closeup.h"
#include "scenes/hard_negatives.h"
#include "scenes/night_scene.h"
#include "scenes/plates/plate_sprite.h"
#include "scenes/plates/plate_wear.h"
#include "scenes/plates/training_plate.h"
#include "scenes/scene_parts.h"

namespace scenes {
namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

struct KindName {
    SceneKind kind;
    const char* name;
};
// Read in both directions, and also the source of the list of kinds. A kind without an entry here
// would be named "?", could not be parsed and would not be listed.
constexpr KindName KIND_NAMES[] = {
    {SceneKind::Mix, "mix"},         {SceneKind::Eu, "eu"},
    {SceneKind::Us, "us"},           {SceneKind::Br, "br"},
    {SceneKind::Closeup, "closeup"}, {SceneKind::Night, "night"},
    {SceneKind::Ir, "ir"},           {SceneKind::Negatives, "negatives"},
    {SceneKind::Vanity, "vanity"}};

// How one scene is made, drawn from its kind.
struct Recipe {
    bool closeup = false;
    bool night = false;
    bool infrared = false;
    bool plates = true;
    SceneKind looks = SceneKind::Mix;  // which plate looks to draw from
};

Recipe recipe_for(SceneKind kind, cv::RNG& rng) {
    Recipe recipe;
    // Kinds without a plate look of their own, such as Night or Closeup, reach the default mixture
    // in choose_plate.
    recipe.looks = kind;
    // Drawn for every kind, even where the switch ignores it: true for 0 to 39, so 40 percent.
    const bool some_closeups = rng.uniform(0, 100) < 40;
    switch (kind) {
        case SceneKind::Eu:
            break;
        case SceneKind::Us:
        case SceneKind::Vanity:
        case SceneKind::Br:
            recipe.closeup = some_closeups;
            break;
        case SceneKind::Closeup:
            recipe.closeup = true;
            break;
        case SceneKind::Night:
            recipe.closeup = some_closeups;
            recipe.night = true;
            break;
        case SceneKind::Ir:
            recipe.closeup = some_closeups;
            recipe.infrared = true;
            recipe.night = rng.uniform(0, 2) == 0;
            break;
        case SceneKind::Negatives:
            recipe.plates = false;
            recipe.closeup = rng.uniform(0, 10) < 3;  // a car close, without its plate
            recipe.night = rng.uniform(0, 2) == 0;
            break;
        case SceneKind::Mix: {
            // Mostly daylight street scenes as the camera sees them; the rest close-ups,
            // night, infrared, and a few pictures of look-alikes only.
            const int roll = rng.uniform(0, 100);
            // Rolls 0 to 57 are daylight street scenes, 58 to 75 daylight close-ups, 76 to 87
            // night, 88 to 95 infrared and 96 to 99 have no plates. From 76 on, some_closeups
            // decides the framing: roll 80 with it set gives a close-up at night.
            recipe.closeup = (roll >= 58 && roll < 76) || (roll >= 76 && some_closeups);
            recipe.night = roll >= 76 && roll < 88;
            recipe.infrared = roll >= 88 && roll < 96;
            recipe.plates = roll < 96;
            if (recipe.infrared) recipe.night = rng.uniform(0, 2) == 0;
            break;
        }
    }
    return recipe;
}

}  // namespace

PlateChoice choose_plate(SceneKind looks, cv::RNG& rng) {
    PlateChoice choice{};
    const int roll = rng.uniform(0, 100);
    switch (looks) {
        case SceneKind::Eu:
            choice.look = PlateLook::European;
            break;
        case SceneKind::Us:
            choice.look = PlateLook::Us;
            break;
        case SceneKind::Vanity:
            choice.look = PlateLook::Vanity;
            break;
        case SceneKind::Br:
            // 45 percent grey, 55 percent Mercosur.
            choice.look = roll < 45 ? PlateLook::BrazilGrey : PlateLook::Mercosur;
            break;
        // Rolls split 58, 20, 9 and 13 percent in the order below; roll 80, for example, gives
        // BrazilGrey.
        default:
            // The common formats keep the larger share.
            choice.look = roll < 58   ? PlateLook::Common
                          : roll < 78 ? PlateLook::Us
                          : roll < 87 ? PlateLook::BrazilGrey
                                      : PlateLook::Mercosur;
    }
    // Independent of the cover, so a plate can be both weathered and covered.
    choice.weathered = rng.uniform(0, 100) < 22;
    choice.covered = rng.uniform(0, 100) < 6;
    return choice;
}

namespace {

// A covered plate's label carries no text, as in labels written by hand: the cover hides part of
// its characters, so nobody could read it whole.
std::string legible_text(const PlateChoice& choice, const std::string& text) {
    return choice.covered ? std::string() : text;
}

// Zero to four plates in a street scene, none covering another.
void place_street_plates(LabelledScene& scene, const Recipe& recipe, cv::RNG& rng) {
    const int roll = rng.uniform(0, 100);
    // The chances of 0 to 4 plates are 12, 43, 25, 12 and 8 percent. This is an upper limit: a
    // plate that finds no room in 20 attempts is left out.
    const int wanted = roll < 12 ? 0 : roll < 55 ? 1 : roll < 80 ? 2 : roll < 92 ? 3 : 4;
    // Whole sprites, vehicle included, whereas scene.plates holds only the plate boxes. Both are
    // needed: vehicles may overlap each other as long as no plate is hidden.
    std::vector<cv::Rect2f> sprite_areas;
    for (int i = 0; i < wanted; ++i) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Width and look are drawn afresh on each attempt, so a retry may fit where the last
            // plate did not.
            const float width = random_plate_width(rng);
            const PlateChoice choice = choose_plate(recipe.looks, rng);
            PlacedSprite placed;
            if (!place_plate_sprite(choice, width, rng.uniform(0, 2) == 1 && width < 200, rng,
                                    placed))
                continue;
            const Sprite& sprite = placed.sprite;
            const cv::Point where = placed.where;
            const cv::Rect2f box = placed.plate, area = placed.area;
            // Neither covers a plate already placed, nor is this plate under an earlier vehicle.
            if (overlaps(area, scene.plates) || overlaps(grown(box, 4), sprite_areas)) continue;
            blit_sprite(scene.picture, sprite, where);
            if (choice.covered) {
                // Kept within the sprite's area, so that it never hides another plate.
                const cv::Rect inside = cv::Rect(area) & cv::Rect(0, 0, WIDTH, HEIGHT);
                // A view onto the scene's own pixels, so drawing in it changes the picture.
                cv::Mat part = scene.picture(inside);
                // The box is shifted into the view's coordinates. With the box at x 100 and the
                // sprite at 80 it becomes 20; with the sprite at -30 the view starts at 0 and the
                // box stays at 100.
                draw_plate_cover(part, box - cv::Point2f(inside.tl()), rng);
            }
            // Box and text are pushed together, so that the same index names the same plate in
            // both lists.
            scene.plates.push_back(box);
            scene.texts.push_back(legible_text(choice, sprite.text));
            sprite_areas.push_back(area);
            break;
        }
    }
}

// Darkness, lit look-alikes and lamps; the plates keep their own light.
void make_night(LabelledScene& scene, const std::vector<cv::Point2f>& lamps, bool front_lamps,
                cv::RNG& rng) {
    darken_for_night(scene.picture, scene.plates, rng);
    // Taken after darkening and before any light is drawn. It must be a clone, since a plain
    // cv::Mat copy would share the pixels being drawn on.
    const cv::Mat before = scene.picture.clone();
    draw_hard_negatives(scene.picture, rng.uniform(2, 7), true, rng);
    draw_night_lights(scene.picture, rng.uniform(0, 5), rng);
    // Empty for street scenes. Colours are in BGR order: near white for front lamps, red for rear
    // ones.
    for (const auto& lamp : lamps)
        draw_lamp_glare(scene.picture, lamp, static_cast<float>(rng.uniform(4.0, 14.0)),
                        front_lamps ? cv::Scalar(230, 240, 255) : cv::Scalar(60, 60, 255));
    for (const auto& plate : scene.plates) {
        // One pixel more than the plate is restored, clipped to the picture because a region
        // outside it would make OpenCV throw.
        const cv::Rect keep = cv::Rect(grown(plate, 1)) & cv::Rect(0, 0, WIDTH, HEIGHT);
        before(keep).copyTo(scene.picture(keep));
    }
    // Comes after the restoring, so the bloom is not undone on the plates.
    add_bloom(scene.picture, rng);
}

}  // namespace

const char* scene_kind_name(SceneKind kind) {
    for (const auto& entry : KIND_NAMES)
        if (entry.kind == kind) return entry.name;
    return "?";
}

// The match is exact, and `kind` is left untouched when nothing matches.
bool parse_scene_kind(const std::string& name, SceneKind& kind) {
    for (const auto& entry : KIND_NAMES) {
        if (name == entry.name) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

std::vector<SceneKind> all_scene_kinds() {
    std::vector<SceneKind> kinds;
    for (const auto& entry : KIND_NAMES) kinds.push_back(entry.kind);
    return kinds;
}

float random_plate_width(cv::RNG& rng) {
    // The exponent runs from 0 to ln 7.5, about 2.01. Its midpoint gives about 110 pixels, so half
    // the plates are narrower than that.
    return static_cast<float>(40 * std::exp(rng.uniform(0.0, std::log(300.0 / 40))));
}

bool place_plate_sprite(const PlateChoice& choice, float width, bool vehicle, cv::RNG& rng,
                        PlacedSprite& placed) {
    SpriteOptions options{};
    options.vehicle = vehicle;
    options.perspective = static_cast<float>(rng.uniform(0.0, 1.0));
    cv::Mat plate, coverage;
    const std::string text = draw_plate_of_width(choice, width, rng, plate, coverage);
    placed.sprite = sprite_from_plate(plate, coverage, options, rng);
    // Set after the sprite is assigned, which would otherwise overwrite it.
    placed.sprite.text = text;
    const Sprite& sprite = placed.sprite;
    // Keeps the ranges below from being empty: a plate 636 wide still has 1 to 3 to choose from.
    // On false, `placed` is only partly filled.
    if (sprite.plate.width > WIDTH - 4 || sprite.plate.height > HEIGHT - 4) return false;
    const cv::Point2f plate_at(
        static_cast<float>(rng.uniform(1.0, double(WIDTH - 1 - sprite.plate.width))),
        static_cast<float>(rng.uniform(1.0, double(HEIGHT - 1 - sprite.plate.height))));
    // Only the plate must lie inside the scene, so the sprite's corner may be negative. Rounding
    // moves the plate by at most half a pixel, which the one-pixel margin absorbs.
    placed.where =
        cv::Point(cvRound(plate_at.x - sprite.plate.x), cvRound(plate_at.y - sprite.plate.y));
    // Computed from the rounded corner, so the label matches the drawn pixels: plate at 30.4 in
    // the sprite and 100 wanted gives corner 70 and box 100.4.
    placed.plate = cv::Rect2f(sprite.plate.x + static_cast<float>(placed.where.x),
                              sprite.plate.y + static_cast<float>(placed.where.y),
                              sprite.plate.width, sprite.plate.height);
    placed.area = cv::Rect2f(static_cast<float>(placed.where.x), static_cast<float>(placed.where.y),
                             static_cast<float>(sprite.picture.cols),
                             static_cast<float>(sprite.picture.rows));
    return true;
}

cv::Rect2f grown(const cv::Rect2f& box, float margin) {
    return cv::Rect2f(box.x - margin, box.y - margin, box.width + 2 * margin,
                      box.height + 2 * margin);
}

bool overlaps(const cv::Rect2f& box, const std::vector<cv::Rect2f>& others) {
    // Boxes that merely share an edge have no common area and do not count; an empty list gives
    // false.
    return std::any_of(others.begin(), others.end(),
                       [&](const cv::Rect2f& other) { return (box & other).area() > 0; });
}

LabelledScene render_training_scene(uint64_t seed, SceneKind kind) {
    // The kind is part of the seed, so one seed gives each kind its own random sequence.
    cv::RNG rng(mix_seed(seed, 0x7261696e, static_cast<uint64_t>(kind)));
    const Recipe recipe = recipe_for(kind, rng);
    LabelledScene scene;
    scene.picture = render_background(cv::Size(WIDTH, HEIGHT), rng);
    draw_distractors(scene.picture, rng.uniform(0, recipe.closeup ? 4 : 9), rng);
    // Up to 3 with plates, 4 to 9 without. Drawn before the plates, so that they cannot cover one.
    draw_hard_negatives(scene.picture, rng.uniform(recipe.plates ? 0 : 4, recipe.plates ? 4 : 10),
                        false, rng);

    Closeup car{};
    if (recipe.closeup) {
        // Both stay empty when the recipe has no plates, and the car is then drawn without a
        // label.
        cv::Mat plate, coverage;
        std::string text;
        PlateChoice choice{};
        if (recipe.plates) {
            choice = choose_plate(recipe.looks, rng);
            // Widths from 160 to 380 pixels, so that a turned plate stays within 150 to 400.
            const float width =
                static_cast<float>(160 * std::exp(rng.uniform(0.0, std::log(380.0 / 160))));
            text = draw_plate_of_width(choice, width, rng, plate, coverage);
        }
        car = draw_car_closeup(scene.picture, plate, coverage, rng);
        if (recipe.plates) {
            // Drawn once the car is in the picture, because only then is the plate's final box
            // known.
            if (choice.covered) draw_plate_cover(scene.picture, car.plate, rng);
            scene.plates.push_back(car.plate);
            scene.texts.push_back(legible_text(choice, text));
        }
    } else if (recipe.plates) {
        place_street_plates(scene, recipe, rng);
    }

    // Needs the finished plate boxes, and runs before the camera effects so that these also act on
    // the lamps and glare.
    if (recipe.night) make_night(scene, car.lamps, car.front, rng);
    apply_camera_effects(
        scene.picture,
        static_cast<float>(recipe.night ? rng.uniform(0.5, 1.0) : rng.uniform(0.2, 1.0)), rng);
    if (recipe.infrared) to_infrared(scene.picture, scene.plates, recipe.night, rng);
    return scene;
}

}  // namespace scenes
