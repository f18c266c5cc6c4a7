/*
 * Draws a plate of a requested look with its coverage mask and returns the registration it shows.
 * draw_regional_plate chooses the painter: the United States, vanity, Brazilian and Mercosur looks
 * are painted here, while the European and common ones get a style and a text and go to
 * draw_plate. The painters here work from back to front: they size both images, fill the mask,
 * paint the background and small lettering, then the characters through registration_text. They
 * share the caller's `rng`, so adding, removing or reordering a draw changes whatever is drawn
 * after it.
 */
#include "scenes/plates/plate_regions.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>

#include "scenes/plates/plate_fonts.h"
#include "scenes/plates/plate_marks.h"
#include "scenes/plates/plate_renderer.h"
#include "scenes/random_pick.h"

namespace scenes {
namespace {

const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char DIGITS[] = "0123456789";

// Replaces each 'L' with a random letter and each 'D' with a random digit and copies the rest, so
// "LL-DDD-L" may give "KT-407-B". An L or a D can therefore not stand for itself in a pattern.
// Each placeholder takes one random draw.
std::string expand_format(const char* pattern, cv::RNG& rng) {
    std::string text;
    for (const char* c = pattern; *c != '\0'; ++c) {
        if (*c == 'L') {
            // sizeof counts the terminating zero: 27 - 1 = 26, and as uniform excludes its upper
            // bound, the index runs from 0 to 25.
            text += LETTERS[rng.uniform(0, static_cast<int>(sizeof LETTERS) - 1)];
        } else if (*c == 'D') {
            text += DIGITS[rng.uniform(0, 10)];
        } else {
            text += *c;
        }
    }
    return text;
}

// Factors above 1 lighten the colour, with each channel held at 255; factors below 1 darken it.
cv::Scalar shaded(const cv::Scalar& colour, double factor) {
    return cv::Scalar(std::min(255.0, colour[0] * factor), std::min(255.0, colour[1] * factor),
                      std::min(255.0, colour[2] * factor));
}

// Text centred in `area`, as large as fits; `emboss` adds a highlight and a shadow around the
// strokes, as on pressed metal plates.
void centred_text(cv::Mat& picture, const std::string& text, const cv::Rect& area, int font,
                  const cv::Scalar& ink, float stroke, bool emboss = false) {
    if (text.empty() || area.width < 2 || area.height < 2) return;
    int baseline = 0;
    const cv::Size unit = cv::getTextSize(text, font, 1.0, 2, &baseline);
    // The smaller ratio wins, so the text fits in both directions: a unit size of 200 by 22 in an
    // area of 300 by 44 gives min(1.5, 2) = 1.5.
    const double scale = std::min(area.width / static_cast<double>(unit.width),
                                  area.height / static_cast<double>(unit.height));
    // `stroke` is a fraction of the text's height: 0.13 * 22 * 1.5 = 4.29 gives 4 pixels. The
    // thickness adds to the text's extent, hence the second measurement before centring.
    const int thickness = std::max(1, cvRound(stroke * unit.height * scale));
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    const cv::Point origin(area.x + (area.width - size.width) / 2,
                           area.y + (area.height + size.height) / 2);
    // Shadow and highlight come first, so that the ink drawn last covers all but their rims.
    if (emboss) {
        const int offset = std::max(1, size.height / 18);
        cv::putText(picture, text, origin + cv::Point(offset, offset), font, scale,
                    cv::Scalar(40, 40, 40), thickness, cv::LINE_AA);
        cv::putText(picture, text, origin - cv::Point(offset, offset), font, scale,
                    cv::Scalar(250, 250, 250), thickness, cv::LINE_AA);
    }
    cv::putText(picture, text, origin, font, scale, ink, thickness, cv::LINE_AA);
}

// The registration's characters: in an outline font three times in four, else in `font`.
void registration_text(cv::Mat& picture, const std::string& text, const cv::Rect& area, int font,
                       const cv::Scalar& ink, float stroke, bool emboss, cv::RNG& rng) {
    // The bound is 16 / 3 + 1 = 6 in integers and is itself excluded: 0 to 3 name an outline font,
    // 4 and 5 select the Hershey `font`. If the outline font cannot be loaded, the text still gets
    // drawn below, and since the draw is already taken, a missing font file does not shift the
    // later ones.
    const int outline = rng.uniform(0, 4 * PLATE_FONT_COUNT / 3 + 1);
    if (outline < PLATE_FONT_COUNT && draw_outline_text(picture, text, area, outline, ink, emboss))
        return;
    centred_text(picture, text, area, font, ink, stroke, emboss);
}

// One-line European registrations in the formats of their countries (Germany, France, Italy,
// Spain, the United Kingdom, Romania, Poland, the Netherlands, Belgium, the Czech Republic,
// Sweden, Portugal, Austria, Switzerland, Hungary and others): 'L' a letter, 'D' a digit.
std::string european_registration(cv::RNG& rng) {
    static const char* const formats[] = {
        "L LL DDDD", "LL LL DDD", "LLL L DDD", "LL-DDD-LL", "LL DDD LL", "DDDD LLL",  "LLDD LLL",
        "LL DD LLL", "L DDD LLL", "L DD LLL",  "LL DDDDD",  "LLL DDLL",  "DD-LLL-D",  "LL-DDD-L",
        "D-LLL-DDD", "DLD DDDD",  "LLL DDL",   "LL-DD-LL",  "L DDDD L",  "LL DDDDDD", "LLL-DDD",
        "LL-DDDD",   "DD-LL-DD",  "LLL DDD",   "LLL-DD-DD", "DDD-LLL"};
    return expand_format(choose(rng, formats), rng);
}

// Fills the mask with 255 inside a rectangle with rounded corners and 0 outside. The two bars form
// a cross that leaves four squares of `radius` pixels open, and a disc rounds each of them off.
// `coverage` must already have its size, as it is only written to here.
void rounded_coverage(cv::Mat& coverage, int radius) {
    const int w = coverage.cols, h = coverage.rows;
    coverage.setTo(0);
    cv::rectangle(coverage, cv::Rect(radius, 0, w - 2 * radius, h), 255, cv::FILLED);
    cv::rectangle(coverage, cv::Rect(0, radius, w, h - 2 * radius), 255, cv::FILLED);
    // The extra -1 makes the discs end on the last column and row: at a width of 200 and a radius
    // of 10, the right-hand centres lie at 189 and reach column 199.
    for (const cv::Point c :
         {cv::Point(radius, radius), cv::Point(w - 1 - radius, radius),
          cv::Point(radius, h - 1 - radius), cv::Point(w - 1 - radius, h - 1 - radius)})
        cv::circle(coverage, c, radius, 255, cv::FILLED, cv::LINE_AA);
}

// Two bolts at a quarter and three quarters of the width, centred on row `y`, each with a light
// spot towards the upper left that makes it look round.
void bolts(cv::Mat& picture, int y, cv::RNG& rng) {
    const int r = std::max(2, picture.rows / 22);
    const cv::Scalar metal = rng.uniform(0, 2) ? cv::Scalar(190, 190, 195) : cv::Scalar(60, 60, 60);
    for (const int x : {picture.cols / 4, picture.cols * 3 / 4}) {
        cv::circle(picture, {x, y}, r, metal, cv::FILLED, cv::LINE_AA);
        cv::circle(picture, {x - r / 3, y - r / 3}, std::max(1, r / 3), cv::Scalar(245, 245, 245),
                   cv::FILLED, cv::LINE_AA);
    }
}

// Behind a North American plate's characters: a colour gradient and a picture (hills, sun,
// waves, stripes or blobs).
void us_background(cv::Mat& picture, cv::RNG& rng) {
    const int w = picture.cols, h = picture.rows;
    const cv::Scalar top(rng.uniform(150, 256), rng.uniform(150, 256), rng.uniform(150, 256));
    const cv::Scalar bottom(rng.uniform(200, 256), rng.uniform(200, 256), rng.uniform(200, 256));
    // Drawn after both gradient colours, so a plain plate takes those draws too; one plate in four
    // is plain and gets no picture.
    const bool plain = rng.uniform(0, 4) == 0;
    for (int y = 0; y < h; ++y) {
        const double t = static_cast<double>(y) / h;
        // Blends row by row from `top` to `bottom`: a quarter of the way down, a row has 75% of
        // the first and 25% of the second.
        picture.row(y).setTo(plain ? cv::Scalar(240, 240, 240) : top * (1 - t) + bottom * t);
    }
    if (plain) return;
    const cv::Scalar colour(rng.uniform(30, 220), rng.uniform(30, 220), rng.uniform(30, 220));
    switch (rng.uniform(0, 5)) {
        case 0: {  // hills or mountains along the bottom
            // The outline starts and ends at the bottom corners, so that the filled polygon
            // reaches the plate's lower edge.
            std::vector<cv::Point> ridge{{0, h}};
            // The step is drawn anew for each peak, which makes the ridge uneven; the minimum of 4
            // keeps the loop moving on narrow plates.
            for (int x = 0; x <= w; x += std::max(4, w / rng.uniform(3, 9)))
                ridge.emplace_back(x, h - rng.uniform(h / 6, h / 2));
            ridge.emplace_back(w, h);
            // Halving the colour and adding 120 leaves each channel between 135 and about 230,
            // pale enough for dark characters to stand out.
            cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{ridge},
                         shaded(colour, 0.5) + cv::Scalar(120, 120, 120), cv::LINE_AA);
            break;
        }
        case 1:  // a sun
            cv::circle(picture, {rng.uniform(0, w), rng.uniform(0, h / 2)},
                       rng.uniform(h / 5, h / 2), cv::Scalar(60, 180, 250), cv::FILLED,
                       cv::LINE_AA);
            break;
        case 2:  // waves
            for (int k = 0; k < 3; ++k) {
                const int y0 = h * (5 + k) / 9;
                for (int x = 0; x < w; x += 2)
                    cv::line(picture, {x, y0 + cvRound(h / 20.0 * std::sin(x * 0.05 + k))}, {x, h},
                             shaded(colour, 0.6 + 0.15 * k), 2);
            }
            break;
        case 3:  // stripes across
            // At a height of 60, stripes 3 pixels high start at row 12 and repeat every 10 rows.
            for (int y = h / 5; y < h; y += std::max(3, h / 6))
                cv::rectangle(picture, cv::Rect(0, y, w, std::max(1, h / 16)), colour, cv::FILLED);
            break;
        default:  // soft blobs
            for (int k = rng.uniform(2, 6); k > 0; --k)
                cv::ellipse(picture, {rng.uniform(0, w), rng.uniform(0, h)},
                            {rng.uniform(w / 10, w / 3), rng.uniform(h / 10, h / 3)}, 0, 0, 360,
                            colour + cv::Scalar(60, 60, 60), cv::FILLED, cv::LINE_AA);
            // Blurs the whole picture, gradient included, which is harmless only because no
            // lettering has been drawn yet.
            cv::GaussianBlur(picture, picture, cv::Size(0, 0), std::max(1, h / 20));
    }
}

// A registration chosen by its owner: two to seven characters, letters only, digits only, or
// both in any order (a word, a name, a number), so that no format tells a letter from a digit.
std::string vanity_registration(cv::RNG& rng) {
    const int length = rng.uniform(2, 8);
    const int kind = rng.uniform(0, 10);  // 0-1: letters only, 2-3: digits only, else mixed
    // The chance that a character is a letter: 1 and 0 give the pure kinds, and a mixed plate
    // draws its own share. A short mixed plate can still come out as all letters or all digits by
    // chance.
    const double letters = kind < 2 ? 1.0 : kind < 4 ? 0.0 : rng.uniform(0.3, 0.8);
    std::string text;
    for (int i = 0; i < length; ++i) {
        text += rng.uniform(0.0, 1.0) < letters ? expand_format("L", rng) : expand_format("D", rng);
    }
    // Splits longer texts about in the middle: five characters become groups of two and three. The
    // blank comes on top of `length`, so the string can hold eight characters. Shorter texts skip
    // the random draw as well.
    if (length >= 5 && rng.uniform(0, 3) == 0) text.insert(length / 2, " ");
    return text;
}

// Paints a plate about twice as wide as high: state name at the top, registration in the middle
// half, slogan below. `vanity` changes only how the registration is made up. The sticker, frame
// and bolts come after the characters, since they sit on top of the plate.
std::string draw_us_plate(int height, bool vanity, cv::RNG& rng, cv::Mat& picture,
                          cv::Mat& coverage) {
    static const char* const states[] = {"CALIFORNIA", "TEXAS",     "OHIO",      "FLORIDA",
                                         "NEW YORK",   "ARIZONA",   "OREGON",    "GEORGIA",
                                         "MICHIGAN",   "COLORADO",  "NEVADA",    "UTAH",
                                         "ILLINOIS",   "WISCONSIN", "TENNESSEE", "IDAHO"};
    static const char* const slogans[] = {
        "Sunshine State", "The Great Outdoors", "Explore More",    "Land of Lakes", "dmv.gov",
        "Wild Beauty",    "Famous Potatoes",    "Heart of It All", "Since 1850"};
    static const char* const numbers[] = {"LLL DDDD", "DLLLDDD", "DDD LLL", "LLL-DDDD",
                                          "LL DDDDD", "DLL LDD", "LDDDLLL"};
    static const int fonts[] = {cv::FONT_HERSHEY_SIMPLEX, cv::FONT_HERSHEY_DUPLEX,
                                cv::FONT_HERSHEY_TRIPLEX, cv::FONT_HERSHEY_COMPLEX};
    static const cv::Scalar inks[] = {
        {30, 30, 170}, {120, 40, 20}, {40, 100, 30}, {20, 20, 20}, {90, 30, 30}};
    const int width = cvRound(height * rng.uniform(1.9, 2.1));
    picture.create(height, width, CV_8UC3);
    coverage.create(height, width, CV_8U);
    rounded_coverage(coverage, cvRound(height * rng.uniform(0.03, 0.1)));
    us_background(picture, rng);

    const cv::Scalar ink = inks[rng.uniform(0, 5)];
    // Half the plates use one ink throughout; the others draw a second, which may turn out to be
    // the same.
    const cv::Scalar title_ink = rng.uniform(0, 2) ? ink : inks[rng.uniform(0, 5)];
    const int font = fonts[rng.uniform(0, 4)];
    const bool script = rng.uniform(0, 4) == 0;
    centred_text(picture, choose(rng, states),
                 cv::Rect(width / 5, height / 20, width * 3 / 5, height / 6),
                 script ? cv::FONT_HERSHEY_SCRIPT_SIMPLEX : font, title_ink, 0.1f);
    centred_text(picture, choose(rng, slogans),
                 cv::Rect(width / 4, height * 8 / 10, width / 2, height / 8),
                 cv::FONT_HERSHEY_SIMPLEX, title_ink, 0.08f);
    // Needed before the marks, because their generator is seeded with this text.
    const std::string number =
        vanity ? vanity_registration(rng) : expand_format(choose(rng, numbers), rng);
    const float stroke = static_cast<float>(rng.uniform(0.1, 0.16));
    const bool emboss = rng.uniform(0, 3) != 0;
    cv::Rect number_area(width / 14, height / 4, width * 12 / 14, height / 2);
    // Marks take random draws of their own, so that the plate's other draws stay as they were.
    cv::RNG marks = marks_rng(number);
    if (plate_marks_on() && marks.uniform(0, 2)) {  // an emblem left of the characters
        const int strip = width / 6;
        const cv::Rect area(width / 28, height / 4, strip, height / 2);
        // The background varies from row to row, so the badge's colour is sampled at the middle of
        // the emblem's left edge. This has to come after us_background and before the emblem is
        // painted.
        const cv::Vec3b behind = picture.at<cv::Vec3b>(area.y + area.height / 2, area.x);
        draw_left_mark(picture, area, ink, cv::Scalar(behind[0], behind[1], behind[2]), marks);
        // Moves the left edge of the characters past the emblem and keeps the right one. At a
        // width of 280 the emblem covers 10 to 55, and the characters go from 20 to 260 down to 63
        // to 260.
        number_area.x = area.br().x + width / 40;
        number_area.width = width * 13 / 14 - number_area.x;
    }
    registration_text(picture, number, number_area, font, ink, stroke, emboss, rng);
    if (rng.uniform(0, 2)) {  // a registration sticker in a top corner
        const int s = std::max(3, height / 6);
        const int x = rng.uniform(0, 2) ? width / 20 : width - width / 20 - s;
        cv::rectangle(picture, cv::Rect(x, height / 20, s, s * 2 / 3),
                      cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                      cv::FILLED);
    }
    if (rng.uniform(0, 5) < 2) {  // a dealer frame over the edges, wider at the bottom
        const cv::Scalar frame =
            rng.uniform(0, 2) ? cv::Scalar(25, 25, 25) : cv::Scalar(200, 200, 205);
        const int side = std::max(1, height / 16);
        const int foot = height / 7;
        // The outline is centred on the picture's edge, so about half its thickness falls outside
        // and roughly `side` pixels show. The foot starts near 6/7 of the height, below the
        // characters, whose area ends at 3/4, though it may cover part of the slogan.
        cv::rectangle(picture, cv::Rect(0, 0, width, height), frame, side * 2);
        cv::rectangle(picture, cv::Rect(0, height - foot, width, foot), frame, cv::FILLED);
        centred_text(picture, rng.uniform(0, 2) ? "CITY MOTORS" : "AUTO CENTER",
                     cv::Rect(width / 4, height - foot, width / 2, foot * 4 / 5),
                     cv::FONT_HERSHEY_SIMPLEX,
                     frame[0] > 100 ? cv::Scalar(30, 30, 30) : cv::Scalar(220, 220, 220), 0.1f);
    }
    bolts(picture, height / 7, rng);
    return registration_of(number);
}

// Paints a plate about three times as wide as high, with a city line in a strip along the top, the
// registration below it and a rim around both, all in the same ink.
std::string draw_brazil_grey(int height, cv::RNG& rng, cv::Mat& picture, cv::Mat& coverage) {
    static const char* const cities[] = {
        "SP - SAO PAULO",    "RJ - RIO DE JANEIRO", "MG - BELO HORIZONTE", "PR - CURITIBA",
        "RS - PORTO ALEGRE", "BA - SALVADOR",       "SC - JOINVILLE",      "GO - GOIANIA"};
    const int width = cvRound(height * rng.uniform(2.95, 3.15));
    picture.create(height, width, CV_8UC3);
    coverage.create(height, width, CV_8U);
    rounded_coverage(coverage, cvRound(height * 0.05));
    // Grey private plates; some red commercial ones with white characters.
    const bool red = rng.uniform(0, 7) == 0;
    // Drawn for red plates too, although only the grey ones use it. Colours are in BGR order, so
    // the red plate varies its last channel.
    const int level = rng.uniform(150, 200);
    const cv::Scalar plate = red ? cv::Scalar(30, 30, rng.uniform(150, 200))
                                 : cv::Scalar(level, level, level + rng.uniform(-5, 6));
    const cv::Scalar ink = red ? cv::Scalar(235, 235, 235) : cv::Scalar(20, 20, 20);
    picture.setTo(plate);
    const int rim = std::max(1, height / 25);
    cv::rectangle(picture, cv::Rect(rim, rim, width - 2 * rim, height - 2 * rim), ink, rim);
    // At a height of 100 the rim is 4 and the dividing line lies at row 27; the city gets rows 8
    // to 22 and the registration rows 35 to 91, which keeps both clear of the line and the rim.
    const int strip = height * 27 / 100;
    cv::line(picture, {rim, strip}, {width - rim, strip}, ink, std::max(1, rim / 2));
    centred_text(picture, choose(rng, cities),
                 cv::Rect(width / 8, rim * 2, width * 3 / 4, strip - rim * 3),
                 cv::FONT_HERSHEY_SIMPLEX, ink, 0.12f);
    const char* pattern = rng.uniform(0, 2) ? "LLL-DDDD" : "LLL DDDD";
    const std::string number = expand_format(pattern, rng);
    const int font = rng.uniform(0, 2) ? cv::FONT_HERSHEY_SIMPLEX : cv::FONT_HERSHEY_DUPLEX;
    const bool emboss = rng.uniform(0, 2) != 0;
    registration_text(
        picture, number,
        cv::Rect(width / 20, strip + height / 12, width * 18 / 20, height - strip - height / 6),
        font, ink, 0.13f, emboss, rng);
    return registration_of(number);
}

// Paints a white plate with a blue band across the top 22% that holds the country's name, an
// emblem and a flag; the registration is fitted into the white part, without embossing.
std::string draw_mercosur(int height, cv::RNG& rng, cv::Mat& picture, cv::Mat& coverage) {
    const int width = cvRound(height * rng.uniform(2.95, 3.15));
    picture.create(height, width, CV_8UC3);
    coverage.create(height, width, CV_8U);
    rounded_coverage(coverage, cvRound(height * 0.06));
    // One common amount is taken off all channels, so the white stays neutral, between 221 and
    // 245.
    picture.setTo(cv::Scalar(245, 245, 245) - cv::Scalar::all(rng.uniform(0, 25)));
    const int band = height * 22 / 100;
    const cv::Scalar blue(rng.uniform(130, 170), rng.uniform(50, 80), rng.uniform(0, 30));
    cv::rectangle(picture, cv::Rect(0, 0, width, band), blue, cv::FILLED);
    // A faint wavy pattern on the white part.
    for (int x = -height; x < width; x += std::max(4, height / 6))
        cv::line(picture, {x, height}, {x + height, band}, cv::Scalar(228, 228, 228), 1,
                 cv::LINE_AA);
    centred_text(picture, "BRASIL", cv::Rect(width * 3 / 8, band / 6, width / 4, band * 2 / 3),
                 cv::FONT_HERSHEY_SIMPLEX, cv::Scalar(250, 250, 250), 0.1f);
    // The block's emblem at the left, the flag at the right of the band.
    cv::circle(picture, {band, band / 2}, std::max(1, band * 3 / 8), cv::Scalar(240, 240, 240),
               std::max(1, band / 10), cv::LINE_AA);
    // Placed from the right end and sized by the band: for a band of 22 the flag is 29 by 14 and
    // starts 44 pixels before the plate's right edge. The diamond and disc are derived from this
    // rectangle and follow it if it moves.
    const cv::Rect flag(width - band * 2, band / 6, band * 4 / 3, band * 2 / 3);
    cv::rectangle(picture, flag, cv::Scalar(50, 150, 0), cv::FILLED);
    const cv::Point diamond[] = {{flag.x + flag.width / 2, flag.y + 1},
                                 {flag.x + flag.width - 2, flag.y + flag.height / 2},
                                 {flag.x + flag.width / 2, flag.y + flag.height - 1},
                                 {flag.x + 2, flag.y + flag.height / 2}};
    cv::fillConvexPoly(picture, diamond, 4, cv::Scalar(0, 220, 250), cv::LINE_AA);
    cv::circle(picture, {flag.x + flag.width / 2, flag.y + flag.height / 2},
               std::max(1, flag.height / 4), cv::Scalar(120, 40, 10), cv::FILLED, cv::LINE_AA);
    // Black private characters; red, blue or green ones on other uses.
    const int use = rng.uniform(0, 10);
    // 0 to 6 give black, seven plates in ten, and 7, 8 and 9 give red, blue and green, one in ten
    // each.
    const cv::Scalar ink = use < 7   ? cv::Scalar(15, 15, 15)
                           : use < 8 ? cv::Scalar(30, 30, 180)
                           : use < 9 ? cv::Scalar(140, 50, 10)
                                     : cv::Scalar(40, 120, 20);
    // Four plates in five are written without a blank; the letter among the digits is in both
    // patterns.
    const std::string number = expand_format(rng.uniform(0, 5) ? "LLLDLDD" : "LLL DLDD", rng);
    const float stroke = static_cast<float>(rng.uniform(0.11, 0.15));
    registration_text(
        picture, number,
        cv::Rect(width / 16, band + height / 10, width * 14 / 16, height - band - height / 5),
        cv::FONT_HERSHEY_SIMPLEX, ink, stroke, false, rng);
    // Drawn last so that the dark border runs over the ends of the band and the diagonal lines.
    cv::rectangle(picture, cv::Rect(0, 0, width, height), cv::Scalar(30, 30, 30),
                  std::max(1, height / 30));
    return registration_of(number);
}

}  // namespace

// Clamps the height, then hands over to the painter for `look`. `picture` and `coverage` are
// outputs, and the result is registration_of the very text that was drawn, so label and image
// agree.
std::string draw_regional_plate(PlateLook look, int height, cv::RNG& rng, cv::Mat& picture,
                                cv::Mat& coverage) {
    // The painters divide the height into small parts; from 12 up, random ranges such as h / 6 to
    // h / 2 (here 2 to 6) are not empty.
    height = std::max(height, 12);
    switch (look) {
        case PlateLook::Us:
        case PlateLook::Vanity:
            return draw_us_plate(height, look == PlateLook::Vanity, rng, picture, coverage);
        case PlateLook::BrazilGrey:
            return draw_brazil_grey(height, rng, picture, coverage);
        case PlateLook::Mercosur:
            return draw_mercosur(height, rng, picture, coverage);
        case PlateLook::European: {
            PlateStyle style = plate_style_of(
                rng.uniform(0, 5) ? PlateFormat::OneLineEuropean : PlateFormat::TwoLine, rng);
            // Gives -1 to 3: 0 to 3 are the outline fonts of plate_fonts, and -1 is none of them.
            style.outline_font = rng.uniform(-1, PLATE_FONT_COUNT);
            // The text has to suit the layout, so the style is settled first: the European formats
            // are for one line, and a two-line style gets its text from random_plate_text.
            const std::string text =
                style.two_lines ? random_plate_text(style, rng) : european_registration(rng);
            draw_plate(style, text, height, picture, coverage);
            return registration_of(text);
        }
        // Leaves the switch for the code below. As there is no default label, a look without a
        // case of its own would also be drawn as a common plate.
        case PlateLook::Common:
            break;
    }
    PlateStyle style = random_plate_style(rng);
    style.outline_font = rng.uniform(-1, PLATE_FONT_COUNT);
    const std::string text = random_plate_text(style, rng);
    draw_plate(style, text, height, picture, coverage);
    return registration_of(text);
}

}  // namespace scenes
