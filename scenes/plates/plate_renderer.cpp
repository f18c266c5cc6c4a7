/*
 * Turns a style and a text into a plate picture with a coverage mask. Style and characters are
 * drawn from the caller's generator, the style first, because random_plate_text reads its aspect
 * and number of rows. The text may hold blanks, dashes and one '\n' between two rows;
 * registration_of reduces it to bare letters and digits. draw_plate takes no generator: it paints
 * the background, then a band or left mark that narrows the text area, then the characters and
 * last the border.
 */
#include "scenes/plates/plate_renderer.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "scenes/plates/plate_fonts.h"
#include "scenes/plates/plate_marks.h"
#include "scenes/random_pick.h"

namespace scenes {
namespace {

// I, O and Q are absent, so the shapes closest to 1 and 0 do not occur among the 23 letters.
const char SERIAL_LETTERS[] = "ABCDEFGHJKLMNPRSTUVWXYZ";
const char SERIAL_DIGITS[] = "0123456789";

// The upper bound of uniform is exclusive, so `count` is the number of characters; the callers
// subtract one from sizeof to keep the terminating null out of the text.
char pick(cv::RNG& rng, const char* set, int count) { return set[rng.uniform(0, count)]; }
char letter(cv::RNG& rng) { return pick(rng, SERIAL_LETTERS, sizeof SERIAL_LETTERS - 1); }
char digit(cv::RNG& rng) { return pick(rng, SERIAL_DIGITS, sizeof SERIAL_DIGITS - 1); }

// Expands a pattern: 'L' a letter, 'D' a digit, 'X' either, anything else kept.
std::string expand_serial(const std::string& pattern, cv::RNG& rng) {
    std::string text;
    for (const char c : pattern) {
        if (c == 'L') {
            text += letter(rng);
        } else if (c == 'D') {
            text += digit(rng);
        } else if (c == 'X') {
            // Takes two draws, one for the kind and one for the character, so letters and digits
            // are equally likely as kinds although there are more letters.
            text += rng.uniform(0, 2) ? letter(rng) : digit(rng);
        } else {
            text += c;
        }
    }
    return text;
}

// Shifts each of the three channels on its own by -amount to +amount, both ends included thanks to
// the + 1, and clamps to 0..255. The fourth channel stays 0.
cv::Scalar jitter(const cv::Scalar& colour, cv::RNG& rng, int amount) {
    cv::Scalar out;
    for (int i = 0; i < 3; ++i)
        out[i] = std::clamp(colour[i] + rng.uniform(-amount, amount + 1), 0.0, 255.0);
    return out;
}

// Draws one row of characters centred in `area`, as large as fits.
void draw_row(cv::Mat& picture, const std::string& row, const cv::Rect& area,
              const PlateStyle& style) {
    // The outline font has priority; when it is not set or the call returns false, the Hershey
    // font below draws the row instead.
    if (style.outline_font >= 0 &&
        draw_outline_text(picture, row, area, style.outline_font, style.ink))
        return;
    int baseline = 0;
    const int thickness_probe = 2;
    const cv::Size unit = cv::getTextSize(row, style.font, 1.0, thickness_probe, &baseline);
    // Text size grows in proportion to the scale, so one measurement at scale 1 is enough, and the
    // tighter direction decides. A unit size of 220 x 22 in an area of 200 x 50 gives min(0.91,
    // 2.27) = 0.91.
    const double scale = std::min(area.width / static_cast<double>(unit.width),
                                  area.height / static_cast<double>(unit.height));
    const int thickness = std::max(1, cvRound(style.stroke * unit.height * scale));
    const cv::Size size = cv::getTextSize(row, style.font, scale, thickness, &baseline);
    // putText takes the bottom-left corner of the text, so half the text height is added to the
    // middle of the area, not subtracted.
    const cv::Point origin(area.x + (area.width - size.width) / 2,
                           area.y + (area.height + size.height) / 2);
    cv::putText(picture, row, origin, style.font, scale, style.ink, thickness, cv::LINE_AA);
}

// A ring of small dots and a country code in the band, as on European plates.
void draw_european_band(cv::Mat& picture, const cv::Rect& band, const std::string& text,
                        const PlateStyle& style) {
    // Only the band's size is used, not its position, so the band must start at the picture's
    // top-left corner, as it does in draw_plate.
    const int band_width = band.width, height = band.height;
    const cv::Point centre(band_width / 2, height * 3 / 10);
    for (int i = 0; i < 12; ++i) {
        const double angle = i * CV_PI / 6;
        const cv::Point dot(centre.x + cvRound(std::cos(angle) * band_width * 0.28),
                            centre.y + cvRound(std::sin(angle) * band_width * 0.28));
        cv::circle(picture, dot, std::max(1, height / 60), cv::Scalar(0, 200, 240), cv::FILLED);
    }
    const char* const codes[] = {"D", "F", "NL", "PL", "I", "B", "CZ", "E"};
    PlateStyle code_style = style;
    code_style.ink = cv::Scalar(240, 240, 240);
    code_style.stroke = 0.1f;
    // The code follows from the text without a random draw, so a text keeps its code. "AB 123 CD"
    // has 9 characters and starts with 65: (63 + 65) % 8 = 0, which gives "D".
    draw_row(picture, codes[(text.size() * 7 + static_cast<unsigned char>(text[0])) % 8],
             cv::Rect(band_width / 6, height * 6 / 10, band_width * 2 / 3, height * 3 / 10),
             code_style);
}

// The style's random draws in a fixed order; a format of -1 draws the format too, so that the
// camera's moving scene keeps its pictures for a seed.
PlateStyle style_of_format(int forced_format, cv::RNG& rng) {
    static const int fonts[] = {cv::FONT_HERSHEY_SIMPLEX, cv::FONT_HERSHEY_DUPLEX,
                                cv::FONT_HERSHEY_PLAIN, cv::FONT_HERSHEY_COMPLEX};
    PlateStyle style{};
    style.font = fonts[rng.uniform(0, 4)];
    style.stroke = static_cast<float>(rng.uniform(0.10, 0.17));
    style.border = rng.uniform(0, 4) != 0;
    style.corner_radius = static_cast<float>(rng.uniform(0.0, 0.15));
    style.band_colour = jitter(cv::Scalar(150, 50, 10), rng, 25);  // blue
    // A forced format skips this one draw, so the same seed gives other aspects and colours than
    // random_plate_style. Unforced, the shares are 45, 20, 15 and 20 percent.
    const int format = forced_format >= 0 ? forced_format : rng.uniform(0, 100);
    if (format < 45) {
        style.aspect = 4.7f;  // one-line European
        style.band = rng.uniform(0, 10) < 7;
    } else if (format < 65) {
        style.aspect = 2.0f;  // North American, Japanese
    } else if (format < 80) {
        style.aspect = rng.uniform(0, 2) ? 3.1f : 2.8f;  // long Asian, Australian
    } else {
        style.aspect = static_cast<float>(rng.uniform(1.3, 1.8));  // two-line square plates
        style.two_lines = true;
    }
    style.aspect *= static_cast<float>(rng.uniform(0.95, 1.05));

    // Light plates with dark characters, dark plates with light ones.
    const int scheme = rng.uniform(0, 100);
    // Colours are in BGR order. The three dark schemes clear `band` after it was drawn, so the
    // count of draws before this point does not depend on the scheme.
    if (scheme < 55) {
        style.background = jitter(cv::Scalar(235, 235, 235), rng, 20);
        style.ink = jitter(cv::Scalar(20, 20, 20), rng, 20);
    } else if (scheme < 70) {
        style.background = jitter(cv::Scalar(20, 200, 240), rng, 20);  // yellow
        style.ink = jitter(cv::Scalar(15, 15, 15), rng, 15);
    } else if (scheme < 78) {
        style.background = jitter(cv::Scalar(230, 230, 230), rng, 20);
        style.ink = rng.uniform(0, 2) ? cv::Scalar(110, 30, 20) : cv::Scalar(30, 30, 140);
    } else if (scheme < 88) {
        style.background = jitter(cv::Scalar(25, 25, 25), rng, 20);  // black
        style.ink = jitter(cv::Scalar(225, 225, 225), rng, 25);
        style.band = false;
    } else if (scheme < 95) {
        style.background = jitter(cv::Scalar(160, 60, 20), rng, 25);  // blue
        style.ink = jitter(cv::Scalar(240, 240, 240), rng, 15);
        style.band = false;
    } else {
        style.background = jitter(cv::Scalar(50, 120, 30), rng, 20);  // green
        style.ink = jitter(cv::Scalar(240, 240, 240), rng, 15);
        style.band = false;
    }
    return style;
}

}  // namespace

PlateStyle random_plate_style(cv::RNG& rng) { return style_of_format(-1, rng); }

PlateStyle plate_style_of(PlateFormat format, cv::RNG& rng) {
    // A draw from the share of the format in random_plate_style.
    static const int rolls[] = {0, 50, 70, 90};
    return style_of_format(rolls[static_cast<int>(format)], rng);
}

std::string random_plate_text(const PlateStyle& style, cv::RNG& rng) {
    static const char* const one_line_long[] = {"LL DDD LL", "LL-DDD-LL", "L LL DDDD", "LLL DDDD",
                                                "LL DD LLL", "DD-LLL-D",  "LL-DD-DD"};
    static const char* const one_line_short[] = {"DLLLDDD", "LLL DDDD", "DDD LLL", "LL DDDD",
                                                 "DDDD",    "LLL-DDD",  "XXXXXX"};
    static const char* const top_rows[] = {"LL DD", "LLL", "DD L", "LL"};
    static const char* const bottom_rows[] = {"DDDD", "DD-DD", "LDDD", "DDD"};
    if (style.two_lines)
        return expand_serial(choose(rng, top_rows), rng) + "\n" +
               expand_serial(choose(rng, bottom_rows), rng);
    // The 3.5 separates the formats even after the 5 percent variation: the European aspect is at
    // least about 4.47, the long Asian one at most about 3.26.
    return expand_serial(
        style.aspect > 3.5f ? choose(rng, one_line_long) : choose(rng, one_line_short), rng);
}

std::string registration_of(const std::string& text) {
    std::string registration;
    for (const char c : text) {
        // Lower-case letters are dropped too, and so is '\n', which joins the rows: "AB 12\n3456"
        // becomes "AB123456".
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) registration += c;
    }
    return registration;
}

void draw_plate(const PlateStyle& style, const std::string& text, int height, cv::Mat& picture,
                cv::Mat& coverage) {
    // The minimum sizes keep the margins and text area positive; the picture can therefore be
    // larger than asked, and callers should read its size.
    height = std::max(height, 12);
    const int width = std::max(cvRound(height * style.aspect), 16);
    picture.create(height, width, CV_8UC3);
    picture.setTo(style.background);
    coverage = cv::Mat::zeros(height, width, CV_8U);
    const int radius = cvRound(style.corner_radius * height);
    // Two crossed rectangles cover all but the four corner squares, which the circles then round
    // off. The picture itself is painted into the corners; only the coverage hides them.
    cv::rectangle(coverage, cv::Rect(radius, 0, width - 2 * radius, height), 255, cv::FILLED);
    cv::rectangle(coverage, cv::Rect(0, radius, width, height - 2 * radius), 255, cv::FILLED);
    if (radius > 0) {
        for (const cv::Point centre :
             {cv::Point(radius, radius), cv::Point(width - 1 - radius, radius),
              cv::Point(radius, height - 1 - radius),
              cv::Point(width - 1 - radius, height - 1 - radius)}) {
            cv::circle(coverage, centre, radius, 255, cv::FILLED, cv::LINE_AA);
        }
    }

    const int margin = std::max(1, height / 12);
    cv::Rect text_area(margin * 2, margin * 2, width - margin * 4, height - margin * 4);
    const auto newline = text.find('\n');
    // Marks take random draws of their own, so that the plate's other draws stay as they were.
    cv::RNG marks = marks_rng(text);
    // Two-line plates get no marks. The tests of `marked` come before the draws from `marks`, so
    // an unmarked plate takes none.
    const bool marked = plate_marks_on() && newline == std::string::npos;
    if (style.band) {
        const cv::Rect band(0, 0, std::max(4, height * 2 / 7), height);
        cv::rectangle(picture, band, style.band_colour, cv::FILLED);
        if (marked && marks.uniform(0, 2))
            draw_band_variant(picture, band, marks);
        else
            draw_european_band(picture, band, text, style);
        text_area.x = band.width + margin;
        // The right edge stays where it was without a band. At height 120 the margin is 10 and the
        // band 34: the text starts at 44 and is width - 64 wide, ending at width - 20.
        text_area.width = width - band.width - margin * 3;
    } else if (marked && marks.uniform(0, 2)) {
        const int strip = std::max(4, height * 2 / 5);
        draw_left_mark(picture, cv::Rect(margin, margin, strip, height - 2 * margin), style.ink,
                       style.background, marks);
        text_area.x = strip + margin * 2;
        text_area.width = width - strip - margin * 4;
    }

    if (newline == std::string::npos) {
        draw_row(picture, marked && marks.uniform(0, 3) == 0 ? with_separators(text, marks) : text,
                 text_area, style);
    } else {
        // Splits the text area into two rows with a gap of about one margin, the upper one two
        // thirds as wide and centred. At height 120 the rows span 20 to 55 and 65 to 100.
        const int half = text_area.height / 2;
        cv::Rect top(text_area.x + text_area.width / 6, text_area.y, text_area.width * 2 / 3,
                     half - margin / 2);
        cv::Rect bottom(text_area.x, text_area.y + half + margin / 2, text_area.width,
                        half - margin / 2);
        draw_row(picture, text.substr(0, newline), top, style);
        draw_row(picture, text.substr(newline + 1), bottom, style);
    }
    // Drawn last, over band and characters. The frame has square corners, so it is moved in by a
    // third of the radius; its corner then lies about 0.94 radius from the circle's centre, just
    // inside the rounding.
    if (style.border) {
        const int thickness = std::max(1, height / 30);
        cv::rectangle(
            picture,
            cv::Rect(thickness / 2 + radius / 3, thickness / 2 + radius / 3,
                     width - thickness - 2 * (radius / 3), height - thickness - 2 * (radius / 3)),
            style.ink, thickness, cv::LINE_AA);
    }
}

}  // namespace scenes
