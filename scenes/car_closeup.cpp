/*
 * Paints a close view of a car's rear or front around a number plate and reports where the plate
 * and the lamps ended up. The plate's size and a random centre come first; the car's width follows
 * from the plate, and nearly all other measures are fractions of that width. Painting runs from
 * back to front: shadow, body, rear or front details, bumper, recess, and the plate last so that
 * nothing covers it. One random generator is passed through all steps, so adding or moving a draw
 * changes what follows for the same seed.
 */
#include "scenes/car_closeup.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>

#include "scenes/plates/plate_sprite.h"

namespace scenes {
namespace {

cv::Scalar paint(cv::RNG& rng) {
    // Blue, green, red order. The upper bound of the draw below is exclusive and must match the
    // number of entries here.
    static const cv::Scalar colours[] = {
        {235, 235, 235}, {30, 30, 30},  {170, 170, 170}, {40, 40, 170}, {140, 70, 30},
        {90, 90, 90},    {60, 110, 60}, {20, 120, 200},  {120, 30, 80}, {20, 200, 240}};
    // Brightening can exceed 255, as 240 * 1.1 = 264 shows; OpenCV clips such values when it draws
    // on an 8-bit picture.
    return colours[rng.uniform(0, 10)] * rng.uniform(0.8, 1.1);
}

cv::Scalar chrome(cv::RNG& rng) { return cv::Scalar::all(rng.uniform(170, 245)); }

// Chrome lettering with a dark edge below, centred at `centre`, `height` pixels high.
void lettering(cv::Mat& scene, const std::string& text, cv::Point centre, int height,
               const cv::Scalar& colour) {
    const int font = cv::FONT_HERSHEY_DUPLEX;
    const double scale = height / 22.0;
    // Below a height of 9 the division gives 0, hence the lower limit.
    const int thickness = std::max(1, height / 9);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    // putText() takes the lower left corner of the text, so half the height is added to y, not
    // subtracted.
    const cv::Point origin(centre.x - size.width / 2, centre.y + size.height / 2);
    // The dark copy goes first and a little lower; the second copy covers it except for a thin rim
    // below the strokes. A height of 24 shifts it by 2 pixels.
    cv::putText(scene, text, origin + cv::Point(0, std::max(1, height / 12)), font, scale,
                cv::Scalar(25, 25, 25), thickness, cv::LINE_AA);
    cv::putText(scene, text, origin, font, scale, colour, thickness, cv::LINE_AA);
}

// Draws one of three made-up emblems with equal chance, about `size` pixels to either side of the
// centre.
void badge(cv::Mat& scene, cv::Point centre, int size, const cv::Scalar& colour, cv::RNG& rng) {
    const int line = std::max(1, size / 8);
    switch (rng.uniform(0, 3)) {
        case 0:
            cv::ellipse(scene, centre, {size, size * 2 / 3}, 0, 0, 360, colour, line, cv::LINE_AA);
            cv::line(scene, centre - cv::Point(size * 2 / 3, 0),
                     centre + cv::Point(size * 2 / 3, 0), colour, line, cv::LINE_AA);
            break;
        case 1:
            cv::circle(scene, centre, size * 3 / 4, colour, line, cv::LINE_AA);
            cv::putText(scene, "V", centre + cv::Point(-size / 3, size / 3),
                        cv::FONT_HERSHEY_SIMPLEX, size / 25.0, colour, line, cv::LINE_AA);
            break;
        default:
            // Three rings in a row that just touch: size 30 puts the centres at -20, 0 and 20 with
            // a radius of 10.
            for (int k = 0; k < 3; ++k)
                cv::circle(scene, centre + cv::Point((k - 1) * size * 2 / 3, 0), size / 3, colour,
                           line, cv::LINE_AA);
    }
}

// Works down from the rear window to the lamps and then the lettering, measuring from the holder
// so that the plate's place stays free. Adds the two lamp centres to car.lamps, left one first.
void rear(cv::Mat& scene, const cv::Rect& body, const cv::Rect& holder, const cv::Scalar& colour,
          Closeup& car, cv::RNG& rng) {
    const int cw = body.width, cx = body.x + cw / 2;
    const int window_bottom = holder.y - cw * rng.uniform(14, 22) / 100;
    const int window_top = body.y + cw / 40;
    // A window of 4 pixels or less is left out, but window_bottom still limits the lamps below.
    if (window_bottom > window_top + 4) {
        // Corners in order around the outline, as the polygon fill needs, and wider at the bottom.
        // At cw = 390 the top runs from 65 to 325 and the bottom from 30 to 360, counted from the
        // body's left edge.
        const cv::Point glass[] = {{body.x + cw / 6, window_top},
                                   {body.x + cw * 5 / 6, window_top},
                                   {body.x + cw * 12 / 13, window_bottom},
                                   {body.x + cw / 13, window_bottom}};
        const int level = rng.uniform(20, 60);
        cv::fillConvexPoly(scene, glass, 4, cv::Scalar(level, level, level + 10), cv::LINE_AA);
        // A slanted lighter streak across the glass, as a reflection.
        cv::line(scene, glass[0] + cv::Point(cw / 8, 0), glass[3] + cv::Point(cw / 3, 0),
                 cv::Scalar::all(level + 40), std::max(2, cw / 30), cv::LINE_AA);
        // Third brake light at the top of the rear window.
        cv::rectangle(scene, cv::Rect(cx - cw / 10, window_top + 2, cw / 5, std::max(2, cw / 90)),
                      cv::Scalar(40, 40, 200), cv::FILLED);
    }
    const int lamp_h = std::max(6, cw / rng.uniform(9, 14));
    const int lamp_w = cw * rng.uniform(14, 22) / 100;
    // The lamps sit a little above the holder, but the maximum keeps them under the glass when
    // there is little room.
    const int lamp_y = std::max(window_bottom + 2, holder.y - lamp_h - cw / 20);
    for (const int x : {body.x + cw / 40, body.x + cw - cw / 40 - lamp_w}) {
        const cv::Rect lamp(x, lamp_y, lamp_w, lamp_h);
        cv::rectangle(scene, lamp, cv::Scalar(30, 30, 170), cv::FILLED, cv::LINE_AA);
        // A pale or orange patch inside the red lamp, drawn by lot for each lamp, so the two sides
        // can differ.
        cv::rectangle(scene, cv::Rect(x + lamp_w / 4, lamp_y + lamp_h / 3, lamp_w / 3, lamp_h / 3),
                      rng.uniform(0, 2) ? cv::Scalar(200, 200, 210) : cv::Scalar(40, 140, 230),
                      cv::FILLED);
        // The centre is not clipped: on a car wider than the picture it can lie outside.
        car.lamps.emplace_back(x + lamp_w / 2.0f, lamp_y + lamp_h / 2.0f);
    }
    cv::line(scene, {body.x, lamp_y - cw / 60}, {body.x + cw, lamp_y - cw / 60}, colour * 0.6,
             std::max(1, cw / 200), cv::LINE_AA);  // the boot lid's edge
    static const char* const models[] = {"ALTERO", "MIRAVA", "VESTRO",  "ZX-4",
                                         "ORANO",  "KESTA",  "TRAVELO", "NUVO"};
    static const char* const trims[] = {"GT", "2.0 T", "HYBRID", "4X4", "SPORT", "ECO", "TURBO"};
    const cv::Scalar shine = chrome(rng);
    const int letter_h = std::max(6, holder.height * rng.uniform(20, 40) / 100);
    // Puts the model name to the right or left of the holder; the trim, present half the time,
    // takes the other side.
    const int side = rng.uniform(0, 2) ? 1 : -1;
    lettering(scene, models[rng.uniform(0, 8)],
              {cx + side * (holder.width / 2 + cw / 8), holder.y - letter_h}, letter_h, shine);
    if (rng.uniform(0, 2))
        lettering(scene, trims[rng.uniform(0, 7)],
                  {cx - side * (holder.width / 2 + cw / 10), holder.y - letter_h}, letter_h, shine);
    badge(scene, {cx, lamp_y + lamp_h / 3}, std::max(5, cw / 25), shine, rng);
}

// The grille is laid out first, since the lamps, the intake and the windscreen take their position
// or size from it. Like rear(), it adds two lamp centres.
void front(cv::Mat& scene, const cv::Rect& body, const cv::Rect& holder, Closeup& car,
           cv::RNG& rng) {
    const int cw = body.width, cx = body.x + cw / 2;
    const int grille_h = std::max(8, cw * rng.uniform(8, 15) / 100);
    const int grille_w = cw * rng.uniform(35, 55) / 100;
    const cv::Rect grille(cx - grille_w / 2, holder.y - grille_h - cw / 40, grille_w, grille_h);
    cv::rectangle(scene, grille, cv::Scalar(25, 25, 25), cv::FILLED, cv::LINE_AA);
    const cv::Scalar shine = chrome(rng);
    // At least 3, so that both loops using it move forward. A grille 40 high divided by 5 gives
    // bars at 8, 16, 24 and 32.
    const int step = std::max(3, grille_h / rng.uniform(3, 7));
    for (int y = grille.y + step; y < grille.y + grille_h; y += step)
        cv::line(scene, {grille.x, y}, {grille.x + grille_w, y}, shine * 0.7,
                 std::max(1, step / 3));
    // Drawn after the bars, so that the frame covers their ends.
    cv::rectangle(scene, grille, shine, std::max(1, cw / 150), cv::LINE_AA);
    badge(scene, {cx, grille.y + grille_h / 2}, std::max(5, grille_h / 3), shine, rng);
    const int lamp_w = cw * rng.uniform(16, 24) / 100, lamp_h = std::max(5, grille_h * 2 / 3);
    for (const int x : {body.x + cw / 30, body.x + cw - cw / 30 - lamp_w}) {
        const cv::Rect lamp(x, grille.y, lamp_w, lamp_h);
        cv::rectangle(scene, lamp, cv::Scalar(200, 200, 205), cv::FILLED, cv::LINE_AA);
        cv::circle(scene, {x + lamp_w / 3, grille.y + lamp_h / 2}, lamp_h / 3,
                   cv::Scalar(240, 240, 245), cv::FILLED, cv::LINE_AA);
        // The bright circle's centre is recorded, a third of the way across the lamp, not the
        // middle of the housing.
        car.lamps.emplace_back(x + lamp_w / 3.0f, grille.y + lamp_h / 2.0f);
    }
    // The lower air intake under the plate, a mesh.
    const cv::Rect intake(cx - grille_w / 2, holder.br().y + cw / 40, grille_w, grille_h / 2);
    cv::rectangle(scene, intake, cv::Scalar(20, 20, 20), cv::FILLED);
    for (int x = intake.x; x < intake.br().x; x += step)
        cv::line(scene, {x, intake.y}, {x + step, intake.br().y}, cv::Scalar(60, 60, 60), 1);
    const int windscreen = grille.y - cw * rng.uniform(20, 30) / 100;
    // With a low body top or a tall grille no room may be left, and the windscreen is skipped.
    if (windscreen > body.y)
        cv::rectangle(scene, cv::Rect(body.x + cw / 8, body.y, cw * 3 / 4, windscreen - body.y),
                      cv::Scalar::all(rng.uniform(20, 70)), cv::FILLED);
}

}  // namespace

// An empty plate gives a car without one, drawn in the same proportions. The picture needs about 8
// rows more than the plate's height, because std::clamp() requires its lower limit not to exceed
// the upper.
Closeup draw_car_closeup(cv::Mat& scene, const cv::Mat& plate, const cv::Mat& coverage,
                         cv::RNG& rng) {
    Closeup car{};
    // One car in three shows its front.
    car.front = rng.uniform(0, 3) == 0;
    const cv::Size plate_size =
        plate.empty() ? cv::Size(cvRound(rng.uniform(150.0, 350.0)), 60) : plate.size();
    // The plate's centre: anywhere that keeps it inside, mostly in the lower middle.
    const int pw = plate_size.width, ph = plate_size.height;
    // The upper limit is exclusive. A plate 200 wide in a picture 640 wide gets a centre from 104
    // to 535; the maximum keeps the range from being empty in a narrow picture.
    const int px = rng.uniform(pw / 2 + 4, std::max(pw / 2 + 5, scene.cols - pw / 2 - 4));
    const int py = std::clamp(static_cast<int>(scene.rows * rng.uniform(0.45, 0.8)), ph / 2 + 4,
                              scene.rows - ph / 2 - 4);
    const int cw = cvRound(pw * rng.uniform(2.2, 4.0));
    const int cx = px + static_cast<int>(cw * rng.uniform(-0.06, 0.06));
    // A square, used as the frame of reference for the details; the paint below stops at a fifth
    // of the width under the plate's centre.
    const cv::Rect body(cx - cw / 2, py - cw * rng.uniform(30, 48) / 100, cw, cw);
    const cv::Scalar colour = paint(rng);

    // Body shaded from above, wheels' shadow under it.
    cv::rectangle(scene, cv::Rect(body.x - cw / 20, py + cw / 5, cw + cw / 10, cw),
                  cv::Scalar(15, 15, 15), cv::FILLED);
    for (int y = std::max(0, body.y); y < std::min(scene.rows, py + cw / 5); ++y) {
        // 1.15 at the body's top, 0.925 half a car's width further down. Counted from body.y even
        // if that is above the picture, so cropping does not shift the shading.
        const double shade = 1.15 - 0.45 * (y - body.y) / cw;
        // Cut to the picture first, because taking a part of a cv::Mat outside its bounds raises
        // an error.
        const cv::Rect row = cv::Rect(body.x, y, cw, 1) & cv::Rect(0, 0, scene.cols, scene.rows);
        if (!row.empty()) scene(row).setTo(colour * shade);
    }
    // The plate grown to 112 % of its width and 130 % of its height about its centre: 200 by 50
    // becomes 224 by 65.
    const cv::Rect holder(px - pw * 56 / 100, py - ph * 65 / 100, pw * 112 / 100, ph * 130 / 100);
    if (car.front) {
        front(scene, body, holder, car, rng);
    } else {
        rear(scene, body, holder, colour, car, rng);
    }
    // The bumper below the plate: a darker band, sometimes black plastic with reflectors.
    const int bumper_y = py + ph * 8 / 10;
    cv::rectangle(scene, cv::Rect(body.x, bumper_y, cw, cw / 10), colour * 0.7, cv::FILLED);
    if (rng.uniform(0, 2)) {
        cv::rectangle(scene, cv::Rect(body.x, bumper_y + cw / 12, cw, cw / 12),
                      cv::Scalar(25, 25, 25), cv::FILLED);
        // Red reflectors belong to the rear, so a front gets the plain black strip.
        if (!car.front)
            for (const int x : {body.x + cw / 12, body.x + cw * 11 / 12 - cw / 15})
                cv::rectangle(scene, cv::Rect(x, bumper_y + cw / 10, cw / 15, cw / 60 + 1),
                              cv::Scalar(20, 20, 150), cv::FILLED);
    }
    // The lamps and the front flag are filled in by now; car.plate is left as initialised.
    if (plate.empty()) return car;

    if (rng.uniform(0, 4) != 0)  // most plates sit in a darker recess or holder
        cv::rectangle(scene, holder, colour * rng.uniform(0.3, 0.8), cv::FILLED, cv::LINE_AA);
    SpriteOptions options{};
    options.perspective = static_cast<float>(rng.uniform(0.0, 0.35));
    const Sprite sprite = sprite_from_plate(plate, coverage, options, rng);
    // Placed by the plate's centre, then moved back inside the picture if turning widened it.
    cv::Point where(cvRound(px - sprite.plate.width / 2 - sprite.plate.x),
                    cvRound(py - sprite.plate.height / 2 - sprite.plate.y));
    // The plate's own box within the scene, without the sprite's margins. The shift below keeps it
    // about one pixel from the edges: in a picture 640 wide, left = 600 with width 50 overshoots
    // 639 by 11 and moves back 11, while left = -3 moves right by 4.
    const float left = where.x + sprite.plate.x, top = where.y + sprite.plate.y;
    where.x += static_cast<int>(std::max(0.0f, 1 - left) -
                                std::max(0.0f, left + sprite.plate.width - (scene.cols - 1)));
    where.y += static_cast<int>(std::max(0.0f, 1 - top) -
                                std::max(0.0f, top + sprite.plate.height - (scene.rows - 1)));
    blit_sprite(scene, sprite, where);
    // Taken after the shift, so the reported box matches what was painted, including any widening
    // by the perspective.
    car.plate = cv::Rect2f(sprite.plate.x + where.x, sprite.plate.y + where.y, sprite.plate.width,
                           sprite.plate.height);
    return car;
}

}  // namespace scenes
