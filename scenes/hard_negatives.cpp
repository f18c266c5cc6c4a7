/*
 * Draws look-alikes of number plates into a BGR scene at random places, so that a plate detector
 * meets them as background. The outer entry point picks a kind per object and calls its painter,
 * which chooses sizes and colours and paints straight into the scene, later strokes over earlier
 * ones. Painters of lit things also build a scene-sized mask and pass it to a shared halo step,
 * which does nothing when the glow is zero, as by day. All randomness comes from the one generator
 * passed by reference, so adding or moving a draw changes everything drawn after it. No positions
 * are returned.
 */
#include "scenes/hard_negatives.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>

#include "scenes/random_pick.h"

namespace scenes {
namespace {

// The corner may lie up to 20 pixels left of or 10 above the picture, so some objects are cut off
// by its edge. The upper bounds leave at least 11 columns and rows between the corner and the far
// edges. The painters rely on OpenCV clipping whatever falls outside.
cv::Point random_point(const cv::Mat& scene, cv::RNG& rng) {
    return cv::Point(rng.uniform(-20, scene.cols - 10), rng.uniform(-10, scene.rows - 10));
}

// Text fitted into `area` (as large as fits), optionally with a darker shadow.
void fitted_text(cv::Mat& scene, const std::string& text, const cv::Rect& area, int font,
                 const cv::Scalar& ink, int thickness_per_20px = 2) {
    // Measuring once at scale 1 gives the size per unit of scale; the smaller of the two ratios
    // then keeps the text inside both width and height.
    int baseline = 0;
    const cv::Size unit = cv::getTextSize(text, font, 1.0, 1, &baseline);
    const double scale = std::min(area.width / static_cast<double>(unit.width),
                                  area.height / static_cast<double>(unit.height));
    // The stroke grows with the text height: letters 40 pixels high with the default 2 get 40 / 20
    // * 2 / 2 = 2. The lower bound of 1 keeps small text drawable.
    const int thickness = std::max(1, cvRound(unit.height * scale / 20 * thickness_per_20px / 2));
    // Measured again because rounding and the thicker stroke change the size, and the centring
    // below needs the final one.
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    // putText takes the left end of the baseline, not the top-left corner. For an area at y 10
    // that is 30 high and text 20 high, the baseline lands at 10 + (30 + 20) / 2 = 35, so the
    // letters span 15 to 35. Descenders are not counted and hang below that.
    cv::putText(scene, text,
                {area.x + (area.width - size.width) / 2, area.y + (area.height + size.height) / 2},
                font, scale, ink, thickness, cv::LINE_AA);
}

const char* const SHOP_WORDS[] = {"MARKET", "PHARMACY", "BURGER",    "HOTEL",  "CINEMA", "OPTIK",
                                  "BAR",    "24H",      "FARMACIA",  "LOJA",   "SUPER",  "DINER",
                                  "PIZZA",  "BAKERY",   "OPEN 24/7", "CAFE",   "MOTEL",  "KEBAB",
                                  "SHOES",  "BANCO",    "GAS",       "LIQUOR", "ZENTRO", "MODAS"};

// Adds a halo of `colour` around the pixels of `mask` (light scattered in the lens); the brightest
// cores burn out to white.
void add_glow(cv::Mat& scene, const cv::Mat& mask, const cv::Scalar& colour, double sigma,
              float strength) {
    // Daytime callers pass 0 and leave here, so whatever they drew stays without a halo.
    if (strength <= 0) return;
    cv::Mat halo, weight;
    // The mask must be single-channel, 8-bit and as large as the scene. The zero kernel size makes
    // OpenCV derive it from sigma, which therefore has to be positive.
    cv::GaussianBlur(mask, halo, cv::Size(0, 0), sigma);
    cv::cvtColor(halo, weight, cv::COLOR_GRAY2BGR);
    // A flat picture of the light colour is weighted by the blurred mask, then added with
    // saturation. With a channel at 255 and strength 1, the flat value is about 230; where the
    // halo is 128, about 115 is added.
    cv::Mat light(scene.size(), scene.type(), colour * (0.9 * strength));
    cv::multiply(light, weight, light, 1.0 / 255);
    cv::add(scene, light, scene);
    // This tests the sharp mask, not the halo, so the burnt-out area keeps the object's shape. A
    // mask drawn at 200 or less never burns out.
    if (strength > 0.6f) scene.setTo(cv::Scalar(235, 235, 255), mask > 200);
}

// The parts go on from back to front: post, board, blobs of the picture, two lines of text, frame.
// The blobs are not clipped to the board and may stick out past its edge.
void billboard(cv::Mat& scene, cv::RNG& rng) {
    const int w = rng.uniform(120, 400), h = w * rng.uniform(30, 55) / 100;
    const cv::Point at = random_point(scene, rng);
    const cv::Rect board(at, cv::Size(w, h));
    // The post runs from the board's lower edge to three board heights below its top, so it is two
    // board heights long.
    cv::line(scene, {at.x + w / 2, at.y + h}, {at.x + w / 2, at.y + h * 3},
             random_colour(rng, 40, 120), std::max(3, w / 25));
    cv::rectangle(scene, board, random_colour(rng), cv::FILLED);
    for (int k = rng.uniform(1, 5); k > 0; --k)  // the picture
        cv::ellipse(scene, at + cv::Point(rng.uniform(0, w), rng.uniform(0, h)),
                    {rng.uniform(w / 10, w / 3), rng.uniform(h / 8, h / 2)}, 0, 0, 360,
                    random_colour(rng), cv::FILLED, cv::LINE_AA);
    static const char* const lines[] = {"BIG SALE",     "NEW 2025",  "CALL 555 0199", "FROM $199",
                                        "50% OFF",      "SUMMER",    "SOLAR HOMES",   "0800 123 45",
                                        "ROCK FM 97.4", "DRIVE SAFE"};
    // The first line takes the height from 1/8 to about 0.46 of the board and the second from 0.6
    // to 0.8, so the two areas do not overlap. Fonts 0 to 7 are the Hershey faces.
    fitted_text(scene, choose(rng, lines), cv::Rect(at.x + w / 10, at.y + h / 8, w * 8 / 10, h / 3),
                rng.uniform(0, 8), random_colour(rng), rng.uniform(2, 5));
    fitted_text(scene, choose(rng, lines),
                cv::Rect(at.x + w / 5, at.y + h * 6 / 10, w * 3 / 5, h / 5),
                cv::FONT_HERSHEY_SIMPLEX, random_colour(rng));
    cv::rectangle(scene, board, random_colour(rng, 0, 80), std::max(2, w / 60));
}

void road_panel(cv::Mat& scene, cv::RNG& rng) {
    const int w = rng.uniform(90, 300), rows = rng.uniform(1, 4);
    // A row is 1/6 to 1/10 of the width, so the text stays in proportion: a panel 200 wide with
    // divisor 8 has rows of 25, and with three rows is 25 * 3 + 12 = 87 high.
    const int row_h = std::max(8, w / rng.uniform(6, 11));
    const int h = row_h * rows + row_h / 2;
    const cv::Point at = random_point(scene, rng);
    const cv::Scalar panel = rng.uniform(0, 2) ? cv::Scalar(140, 60, 10) : cv::Scalar(60, 110, 20);
    cv::rectangle(scene, cv::Rect(at, cv::Size(w, h)), panel, cv::FILLED, cv::LINE_AA);
    cv::rectangle(scene, cv::Rect(at + cv::Point(3, 3), cv::Size(w - 6, h - 6)),
                  cv::Scalar(240, 240, 240), std::max(1, w / 100), cv::LINE_AA);
    static const char* const places[] = {"Centro",     "Airport", "Nordstadt", "Port",   "Ring 2",
                                         "A7 Hamburg", "Santos",  "Downtown",  "Exit 14"};
    for (int r = 0; r < rows; ++r) {
        // Place names end at about 0.73 of the width and distances start at 0.75, so the two
        // columns stay apart whatever text is drawn.
        const cv::Rect line(at.x + w / 8, at.y + row_h / 4 + r * row_h, w * 6 / 10, row_h * 3 / 4);
        fitted_text(scene, choose(rng, places), line, cv::FONT_HERSHEY_SIMPLEX,
                    cv::Scalar(240, 240, 240));
        fitted_text(scene, std::to_string(rng.uniform(1, 99)) + (rng.uniform(0, 2) ? " km" : ""),
                    cv::Rect(at.x + w * 3 / 4, line.y, w / 5, line.height),
                    cv::FONT_HERSHEY_SIMPLEX, cv::Scalar(240, 240, 240));
    }
    // The arrow is placed left of the names, which start at 1/8 of the width. It points up, from
    // half a row below this point to a third of a row above it.
    const cv::Point tip(at.x + w / 14, at.y + h / 2);
    cv::arrowedLine(scene, tip + cv::Point(0, row_h / 2), tip - cv::Point(0, row_h / 3),
                    cv::Scalar(240, 240, 240), std::max(1, row_h / 6), cv::LINE_AA, 0, 0.4);
}

void badge_and_model_name(cv::Mat& scene, cv::RNG& rng) {
    static const char* const names[] = {"ALTERO", "MIRAVA GT", "SPORT", "HYBRID", "4X4",
                                        "2.0 T",  "ZX-4",      "TURBO", "ECO",    "VESTRO 300"};
    const int h = rng.uniform(8, 40), w = h * rng.uniform(3, 8);
    const cv::Point at = random_point(scene, rng);
    // The paint reaches one letter height beyond the name on all sides, so the lettering stands on
    // bodywork instead of on the scene's background.
    cv::rectangle(scene, cv::Rect(at - cv::Point(h, h), cv::Size(w + 2 * h, h * 3)),
                  random_colour(rng, 20, 230), cv::FILLED);  // the car's paint
    const int chrome = rng.uniform(170, 250);
    const cv::Rect area(at, cv::Size(w, h));
    const char* name = choose(rng, names);
    const int font = rng.uniform(0, 2) ? cv::FONT_HERSHEY_DUPLEX : cv::FONT_HERSHEY_SCRIPT_SIMPLEX;
    // The dark copy, one pixel right and down, must come first, so that the chrome copy leaves
    // just an edge of it showing. Both areas have the same size, so both copies get the same
    // scale.
    fitted_text(scene, name, area + cv::Point(1, 1), font, cv::Scalar(30, 30, 30));
    fitted_text(scene, name, area, font, cv::Scalar(chrome, chrome, chrome));
    if (rng.uniform(0, 2)) {
        // The emblem's centre is on the upper edge of the paint, so its top half reaches above it,
        // while its bottom ends about h / 3 above the name's area.
        const cv::Point centre(at.x + w / 2, at.y - h);
        cv::ellipse(scene, centre, {h, h * 2 / 3}, 0, 0, 360, cv::Scalar(chrome, chrome, chrome),
                    std::max(1, h / 6), cv::LINE_AA);
        cv::line(scene, centre - cv::Point(h / 2, 0), centre + cv::Point(h / 2, 0),
                 cv::Scalar(chrome, chrome, chrome), std::max(1, h / 6), cv::LINE_AA);
    }
}

void house_number(cv::Mat& scene, cv::RNG& rng) {
    const int h = rng.uniform(12, 60), digits = rng.uniform(1, 5);
    // The width allows for one character more than the digit count: h 20, three digits and 60
    // percent give 20 * 4 * 60 / 100 = 48.
    const int w = h * (digits + 1) * rng.uniform(45, 75) / 100;
    const cv::Point at = random_point(scene, rng);
    const int style = rng.uniform(0, 4);
    const cv::Scalar plaque = style == 0   ? cv::Scalar(140, 50, 10)    // blue enamel
                              : style == 1 ? cv::Scalar(235, 235, 235)  // white
                              : style == 2 ? cv::Scalar(60, 140, 190)   // brass
                                           : cv::Scalar(30, 30, 30);    // black
    // Light plaques (white, brass) get dark ink and dark ones light ink, which keeps the number
    // readable.
    const cv::Scalar ink =
        style == 1 || style == 2 ? cv::Scalar(20, 20, 20) : cv::Scalar(240, 240, 240);
    const cv::Rect box(at, cv::Size(w, h));
    if (rng.uniform(0, 2)) {
        cv::ellipse(scene, (box.tl() + box.br()) / 2, box.size() / 2, 0, 0, 360, plaque, cv::FILLED,
                    cv::LINE_AA);
    } else {
        cv::rectangle(scene, box, plaque, cv::FILLED, cv::LINE_AA);
    }
    cv::rectangle(scene, cv::Rect(at + cv::Point(2, 2), cv::Size(w - 4, h - 4)), ink, 1,
                  cv::LINE_AA);
    // The cut sets an upper limit, not an exact length: with three digits, 5821 becomes 582, but 7
    // stays 7. One number in four also gets a letter from a to d, and the fitting shrinks the text
    // to make room.
    std::string number = std::to_string(rng.uniform(1, 10000)).substr(0, digits);
    if (rng.uniform(0, 4) == 0) number += static_cast<char>('a' + rng.uniform(0, 4));
    fitted_text(scene, number, cv::Rect(at.x + w / 8, at.y + h / 6, w * 3 / 4, h * 2 / 3),
                rng.uniform(0, 2) ? cv::FONT_HERSHEY_SIMPLEX : cv::FONT_HERSHEY_COMPLEX, ink, 3);
}

void stripes(cv::Mat& scene, cv::RNG& rng) {
    const int h = rng.uniform(10, 70), w = h * rng.uniform(15, 55) / 10;
    const cv::Rect box(random_point(scene, rng), cv::Size(w, h));
    const bool barcode = rng.uniform(0, 2);
    cv::rectangle(scene, box, barcode ? cv::Scalar(240, 240, 240) : cv::Scalar(25, 25, 25),
                  cv::FILLED);
    if (barcode) {
        // Both the step (2 to 5) and the bar width (1 to 3) are drawn anew for each bar, so
        // neighbours can touch and merge into wider ones. Stopping 3 pixels before the edge keeps
        // the widest bar inside the box.
        for (int x = box.x + 3; x < box.x + w - 3; x += rng.uniform(2, 6))
            cv::rectangle(scene, cv::Rect(x, box.y + 2, rng.uniform(1, 4), h * 4 / 5),
                          cv::Scalar(15, 15, 15), cv::FILLED);
        return;
    }
    // A grille: horizontal chrome slats or a mesh, in a surround.
    const int chrome = rng.uniform(120, 230);
    // The lower bound of 3 keeps the loops moving and the slats apart: a grille 10 high with
    // divisor 7 would otherwise step by 1.
    const int step = std::max(3, h / rng.uniform(3, 8));
    if (rng.uniform(0, 2)) {
        for (int y = box.y + step; y < box.y + h; y += step)
            cv::line(scene, {box.x, y}, {box.x + w, y}, cv::Scalar(chrome, chrome, chrome),
                     std::max(1, step / 3));
    } else {
        // Going down one row raises y / step by one, so its parity shifts every other row by half
        // a step and staggers the dots. With step 8, rows start 4 and 8 pixels from the left edge
        // in turn.
        for (int y = box.y + step / 2; y < box.y + h; y += step)
            for (int x = box.x + step / 2 + (y / step % 2) * step / 2; x < box.x + w; x += step)
                cv::circle(scene, {x, y}, std::max(1, step / 4), cv::Scalar(chrome, chrome, chrome),
                           cv::FILLED);
    }
    // Drawn last, so the surround covers the ends of the slats and the dots at the border.
    cv::rectangle(scene, box, cv::Scalar(chrome, chrome, chrome), std::max(1, h / 12), cv::LINE_AA);
}

// The painted ground extends one cell beyond the band at the sides and two cells above and below.
// Adjacent cells differ in the parity of r + c, which gives the alternating dark and light
// squares.
void chequer_band(cv::Mat& scene, cv::RNG& rng) {
    const int cell = rng.uniform(4, 16), rows = rng.uniform(1, 4), cols = rng.uniform(6, 30);
    const cv::Point at = random_point(scene, rng);
    const cv::Scalar paint = rng.uniform(0, 2) ? cv::Scalar(20, 200, 240) : random_colour(rng);
    cv::rectangle(
        scene,
        cv::Rect(at - cv::Point(cell, cell * 2), cv::Size((cols + 2) * cell, (rows + 4) * cell)),
        paint, cv::FILLED);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            cv::rectangle(scene, cv::Rect(at.x + c * cell, at.y + r * cell, cell, cell),
                          (r + c) % 2 ? cv::Scalar(20, 20, 20) : cv::Scalar(235, 235, 235),
                          cv::FILLED);
}

// The body colour leaves a margin of h at the left, above and below the name, and 2h at the right.
void bus_logo(cv::Mat& scene, cv::RNG& rng) {
    static const char* const operators[] = {"CityBus",  "METRO LINE", "TransUrb",  "Viacao Sol",
                                            "ExpressO", "RegioBus",   "STAR COACH"};
    const int h = rng.uniform(14, 50), w = h * rng.uniform(4, 9);
    const cv::Point at = random_point(scene, rng);
    const cv::Scalar body = random_colour(rng, 60, 256);
    cv::rectangle(scene, cv::Rect(at - cv::Point(h, h), cv::Size(w + 3 * h, h * 3)), body,
                  cv::FILLED);
    // Angles 180 to 360 give the upper half of the ellipse, since y grows downwards. The arc peaks
    // at the lower edge of the text area and runs w / 6 past it on both sides; the name is drawn
    // afterwards and stays on top.
    cv::ellipse(scene, at + cv::Point(w / 2, h * 3 / 2), {w * 2 / 3, h / 2}, 0, 180, 360,
                random_colour(rng), std::max(2, h / 5), cv::LINE_AA);  // a swoosh
    fitted_text(scene, choose(rng, operators), cv::Rect(at, cv::Size(w, h)),
                cv::FONT_HERSHEY_TRIPLEX | (rng.uniform(0, 2) ? cv::FONT_ITALIC : 0),
                random_colour(rng, 0, 200), 3);
}

// The glass is a trapezium, narrower at the top: with w 90 and slant 24 its top runs from 24 to 82
// and its bottom from 0 to 90. The corners go round in order, as the convex fill and the closed
// outline need.
void side_window(cv::Mat& scene, cv::RNG& rng) {
    const int w = rng.uniform(40, 200), h = w * rng.uniform(30, 60) / 100;
    const cv::Point at = random_point(scene, rng);
    const int slant = rng.uniform(0, w / 3);
    const cv::Point glass[] = {at + cv::Point(slant, 0), at + cv::Point(w - slant / 3, 0),
                               at + cv::Point(w, h), at + cv::Point(0, h)};
    const int level = rng.uniform(15, 80);
    cv::fillConvexPoly(scene, glass, 4, cv::Scalar(level, level, level + 8), cv::LINE_AA);
    cv::polylines(scene, std::vector<cv::Point>(glass, glass + 4), true, cv::Scalar(20, 20, 20),
                  std::max(2, w / 30), cv::LINE_AA);
    // A reflection across the glass, 60 levels brighter than it; the level stays below 80, so this
    // cannot overflow.
    cv::line(scene, at + cv::Point(slant, h / 3), at + cv::Point(w, h / 6),
             cv::Scalar(level + 60, level + 60, level + 60), std::max(1, h / 8), cv::LINE_AA);
}

void lit_shop_window(cv::Mat& scene, float glow, cv::RNG& rng) {
    const int w = rng.uniform(50, 220), h = w * rng.uniform(35, 90) / 100;
    const cv::Rect box(random_point(scene, rng), cv::Size(w, h));
    const cv::Scalar light(rng.uniform(120, 230), rng.uniform(190, 250), 250);
    cv::rectangle(scene, box, light, cv::FILLED);
    // Each item is intersected with the window, so goods that start near its right or lower edge
    // do not spill onto the wall.
    for (int k = rng.uniform(2, 8); k > 0; --k)  // goods and people inside
        cv::rectangle(scene,
                      cv::Rect(box.x + rng.uniform(0, w), box.y + rng.uniform(h / 3, h),
                               rng.uniform(4, w / 4), rng.uniform(4, h / 2)) &
                          box,
                      random_colour(rng, 40, 200), cv::FILLED);
    // The step is drawn again after each bar, so the panes can differ in width. The first bar is
    // at the left edge.
    for (int x = box.x; x <= box.x + w; x += std::max(10, w / rng.uniform(1, 4)))
        cv::line(scene, {x, box.y}, {x, box.y + h}, cv::Scalar(30, 30, 30), 3);
    cv::Mat mask = cv::Mat::zeros(scene.size(), CV_8U);
    // At 160 the mask stays under the burn-out threshold of 200, so goods and bars remain visible
    // through the glow. The halo strength is halved as well, because the window's area is large.
    cv::rectangle(mask, box, 160, cv::FILLED);
    add_glow(scene, mask, light, w / 10.0, glow * 0.5f);
}

void brake_light(cv::Mat& scene, float glow, cv::RNG& rng) {
    // A flat bar, 6 to 13 times as wide as high; the lower bound of 2 matters for the smallest,
    // where 20 / 13 would give 1.
    const int w = rng.uniform(20, 120), h = std::max(2, w / rng.uniform(6, 14));
    const cv::Rect bar(random_point(scene, rng), cv::Size(w, h));
    // Shifting by -2 and growing by 4 makes a dark housing 2 pixels wide on every side.
    cv::rectangle(scene, bar - cv::Point(2, 2) + cv::Size(4, 4), cv::Scalar(20, 20, 20),
                  cv::FILLED);
    cv::rectangle(scene, bar, cv::Scalar(60, 60, 255), cv::FILLED);
    for (int x = bar.x + 2; x < bar.x + w; x += std::max(3, h))
        cv::circle(scene, {x, bar.y + h / 2}, std::max(1, h / 3), cv::Scalar(200, 200, 255),
                   cv::FILLED);
    cv::Mat mask = cv::Mat::zeros(scene.size(), CV_8U);
    // The full-value mask lets the bar burn out, so with a glow above 0.6 the whole bar, including
    // the lamp dots, is overpainted nearly white.
    cv::rectangle(mask, bar, 255, cv::FILLED);
    add_glow(scene, mask, cv::Scalar(60, 60, 255), h * 1.5, glow);
}

}  // namespace

void draw_lit_lettering(cv::Mat& scene, cv::Point at, int height, float glow, cv::RNG& rng) {
    const std::string word = choose(rng, SHOP_WORDS);
    // Channels are in BGR order: two words in three have full red, giving reds, oranges, yellows
    // and pinks, and the rest have full blue.
    const cv::Scalar colour = rng.uniform(0, 3)
                                  ? cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), 255)
                                  : cv::Scalar(255, rng.uniform(150, 256), rng.uniform(0, 256));
    const int font = rng.uniform(0, 2) ? cv::FONT_HERSHEY_DUPLEX : cv::FONT_HERSHEY_SIMPLEX;
    // A Hershey capital is roughly 22 pixels high at scale 1, so a height of 44 gives scale 2.
    const double scale = height / 22.0;
    const int thickness = std::max(1, height / 8);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(word, font, scale, thickness, &baseline);
    // A dark fascia behind, sometimes; then the letters and their halo.
    if (rng.uniform(0, 2))
        cv::rectangle(scene,
                      cv::Rect(at - cv::Point(height / 2, height / 3),
                               size + cv::Size(height, height * 2 / 3 + baseline)),
                      cv::Scalar::all(rng.uniform(10, 50)), cv::FILLED);
    // The letters are drawn into a mask first, because the same shape is needed twice, for
    // colouring the scene and for the halo. Colouring takes any non-zero mask pixel at full
    // strength, so the smoothed edges become solid.
    cv::Mat mask = cv::Mat::zeros(scene.size(), CV_8U);
    cv::putText(mask, word, {at.x, at.y + size.height}, font, scale, 255, thickness, cv::LINE_AA);
    scene.setTo(colour, mask);
    // The added 1 keeps the blur width positive for small letters and weak glow; height 40 with
    // glow 1 gives 7.
    add_glow(scene, mask, colour, height * 0.15 * glow + 1, glow);
}

// Objects may cover each other and anything already in the scene, so what must stay visible has to
// be drawn afterwards.
void draw_hard_negatives(cv::Mat& scene, int count, bool night, cv::RNG& rng) {
    // Drawn once per call, so all lit objects of a scene share one strength; by day it is 0 and no
    // number is taken from the generator.
    const float glow = night ? static_cast<float>(rng.uniform(0.6, 1.5)) : 0.0f;
    for (int i = 0; i < count; ++i) {
        const int kind = rng.uniform(0, night ? 14 : 11);
        switch (kind) {
            case 0:
                billboard(scene, rng);
                break;
            case 1:
                road_panel(scene, rng);
                break;
            case 2:
                badge_and_model_name(scene, rng);
                break;
            case 3:
                house_number(scene, rng);
                break;
            case 4:
                stripes(scene, rng);
                break;
            case 5:
                chequer_band(scene, rng);
                break;
            case 6:
                bus_logo(scene, rng);
                break;
            case 7:
                side_window(scene, rng);
                break;
            case 8:
                lit_shop_window(scene, glow, rng);
                break;
            case 9:
                brake_light(scene, glow, rng);
                break;
            // Kind 10 by day and 10 to 13 at night, so lit lettering rises from 1 object in 11 to
            // 4 in 14, while the other kinds share the rest evenly.
            default:
                draw_lit_lettering(scene, random_point(scene, rng), rng.uniform(10, 60), glow, rng);
        }
    }
}

}  // namespace scenes
