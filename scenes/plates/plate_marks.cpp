/*
 * Draws the small extras of a plate (emblems, flags, stickers, country codes, separators) from a
 * random generator that the caller passes in. marks_rng makes that generator from the plate's
 * text, so the same text gets the same marks and the scene's own generator is left untouched. The
 * flag behind plate_marks_on is not consulted by the drawing functions: the caller has to test it.
 * Shapes are placed by integer fractions of the given rectangle, and lettering too small to draw
 * is silently left out.
 */
#include "scenes/plates/plate_marks.h"

#include <atomic>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "scenes/random_pick.h"

namespace scenes {
namespace {

std::atomic<bool> plate_marks{false};

const char* const CODES[] = {"GB",  "UK", "IL", "SRB", "MA", "UA",
                             "RUS", "CH", "N",  "IRL", "SK", "H"};

// Small lettering centred in `area`, as large as fits.
void small_text(cv::Mat& picture, const std::string& text, const cv::Rect& area,
                const cv::Scalar& ink) {
    // Narrow plates lead to areas this small; returning here also keeps the scale above zero.
    if (area.width < 2 || area.height < 2) return;
    int baseline = 0;
    const cv::Size unit = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 1, &baseline);
    const double scale = std::min(area.width / static_cast<double>(unit.width),
                                  area.height / static_cast<double>(unit.height));
    // The stroke follows the scale, 1.5 pixels at scale 1 and at least one pixel, so the text is
    // measured again below with its real thickness before it is centred.
    const int thickness = std::max(1, cvRound(scale * 1.5));
    const cv::Size size =
        cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    cv::putText(
        picture, text,
        cv::Point(area.x + (area.width - size.width) / 2, area.y + (area.height + size.height) / 2),
        cv::FONT_HERSHEY_SIMPLEX, scale, ink, thickness, cv::LINE_AA);
}

// Two or three stripes, across or upright.
void draw_flag(cv::Mat& picture, const cv::Rect& area, cv::RNG& rng) {
    // The upper bound of uniform is excluded, so this gives 2 or 3.
    const int stripes = rng.uniform(2, 4);
    const bool upright = rng.uniform(0, 2) == 0;
    for (int i = 0; i < stripes; ++i) {
        // The extra pixel covers what integer division drops, and the intersection with `area`
        // trims any excess. For a width of 20 and three stripes, the starts are 0, 6 and 13 and
        // the width is 7; with a width of 6, columns 12 and 19 would stay bare.
        const cv::Rect stripe = upright ? cv::Rect(area.x + area.width * i / stripes, area.y,
                                                   area.width / stripes + 1, area.height)
                                        : cv::Rect(area.x, area.y + area.height * i / stripes,
                                                   area.width, area.height / stripes + 1);
        cv::rectangle(picture, stripe & area, random_colour(rng), cv::FILLED);
    }
}

}  // namespace

void use_plate_marks(bool on) { plate_marks.store(on, std::memory_order_relaxed); }
bool plate_marks_on() { return plate_marks.load(std::memory_order_relaxed); }

cv::RNG marks_rng(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a: the same on every platform
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Setting the lowest bit keeps the generator's state from being zero. Two hashes that differ
    // in that bit alone give the same draws.
    return cv::RNG(hash | 1);
}

std::string with_separators(const std::string& row, cv::RNG& rng) {
    // Drawn once, so a row never mixes dots and colons, and drawn even if the row has nothing to
    // replace, so the generator advances equally for each row.
    const char separator = rng.uniform(0, 2) ? '.' : ':';
    std::string marked = row;
    for (char& c : marked)
        if (c == ' ' || c == '-') c = separator;
    return marked;
}

void draw_left_mark(cv::Mat& picture, const cv::Rect& area, const cv::Scalar& ink,
                    const cv::Scalar& background, cv::RNG& rng) {
    const cv::Rect inside = area & cv::Rect(0, 0, picture.cols, picture.rows);
    // Too small for any mark: nothing is drawn and no random number is taken.
    if (inside.width < 3 || inside.height < 3) return;
    const int w = inside.width, h = inside.height;
    switch (rng.uniform(0, 4)) {
        case 0: {  // a shield with a round badge on it
            // For w = 60 and h = 50 the shield is min(60, 35) = 35 wide and runs from 5 to 45
            // below the top of `inside`; its straight sides end at the shoulder, 5 + 40 * 3 / 5 =
            // 29, and slope from there to the point.
            const int shield_width = std::min(w, h * 7 / 10);
            const int left = inside.x + (w - shield_width) / 2, right = left + shield_width;
            const int top = inside.y + h / 10, bottom = inside.y + h * 9 / 10;
            const int shoulder = top + (bottom - top) * 3 / 5;
            const std::vector<cv::Point> shield{{left, top},
                                                {right, top},
                                                {right, shoulder},
                                                {(left + right) / 2, bottom},
                                                {left, shoulder}};
            cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{shield},
                         rng.uniform(0, 2) ? ink : random_colour(rng), cv::LINE_AA);
            cv::circle(picture, {(left + right) / 2, top + (shoulder - top) / 2},
                       std::max(1, shield_width / 4), background, cv::FILLED, cv::LINE_AA);
            break;
        }
        case 1:  // a small flag, over a code or alone
            // With h = 40 the flag takes rows 4 to 23 and the code rows 26 to 37, so the two never
            // touch.
            draw_flag(picture, cv::Rect(inside.x, inside.y + h / 10, w, h / 2), rng);
            if (rng.uniform(0, 2))
                small_text(picture, choose(rng, CODES),
                           cv::Rect(inside.x, inside.y + h * 13 / 20, w, h * 3 / 10), ink);
            break;
        case 2: {  // a round sticker
            const cv::Point centre(inside.x + w / 2, inside.y + h / 2);
            const int radius = std::max(2, std::min(w, h) * 9 / 20);
            cv::circle(picture, centre, radius, random_colour(rng), cv::FILLED, cv::LINE_AA);
            cv::circle(picture, centre, std::max(1, radius * 2 / 3), random_colour(rng),
                       std::max(1, radius / 5), cv::LINE_AA);
            break;
        }
        default:  // two rows of small lettering
            small_text(picture, choose(rng, CODES),
                       cv::Rect(inside.x, inside.y + h / 10, w, h * 2 / 5), ink);
            small_text(picture, choose(rng, CODES),
                       cv::Rect(inside.x + w / 8, inside.y + h * 11 / 20, w * 3 / 4, h / 3), ink);
    }
}

void draw_band_variant(cv::Mat& picture, const cv::Rect& band, cv::RNG& rng) {
    const int w = band.width, h = band.height;
    // This branch leaves the band's own colour in place, so the caller must have painted a
    // background on which near-white lettering shows. The other branch fills the whole band
    // itself.
    if (rng.uniform(0, 2)) {  // a flag above a light code
        draw_flag(picture, cv::Rect(band.x + w / 6, band.y + h / 6, w * 2 / 3, h / 3), rng);
        small_text(picture, choose(rng, CODES),
                   cv::Rect(band.x + w / 8, band.y + h * 6 / 10, w * 3 / 4, h * 3 / 10),
                   cv::Scalar(240, 240, 240));
        return;
    }
    // A light band with a dark code.
    const int level = rng.uniform(200, 250);
    cv::rectangle(picture, band, cv::Scalar(level, level, level), cv::FILLED);
    small_text(picture, choose(rng, CODES),
               cv::Rect(band.x + w / 8, band.y + h * 3 / 10, w * 3 / 4, h * 2 / 5),
               cv::Scalar(30, 30, 30));
}

}  // namespace scenes
