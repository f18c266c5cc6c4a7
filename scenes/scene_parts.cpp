/*
 * Builds the surroundings of a scene and the look of a camera picture. render_background makes one
 * of four kinds of backdrop, draw_distractors lays text, empty rectangles and round signs over it,
 * and apply_camera_effects changes the finished scene in place, so it belongs after everything
 * that should share its light, blur and noise. The functions keep no state; their variation comes
 * from the caller's generator, and a draw added or removed shifts the results of those after it.
 */
#include "scenes/scene_parts.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "scenes/random_pick.h"

namespace scenes {
namespace {

cv::Scalar grey(int level) { return cv::Scalar(level, level, level); }

// Smooth random colour field: a few random values interpolated over the picture.
cv::Mat smooth_field(cv::Size size, int cells, int low, int high, cv::RNG& rng) {
    // The grid has at least 2 x 2 values, and fewer cells give broader patches: 8 cells make a
    // grid of 8 x 6. `high` itself is excluded, though cubic interpolation can overshoot the range
    // a little.
    cv::Mat small(std::max(2, cells * 3 / 4), std::max(2, cells), CV_8UC3);
    rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(low), cv::Scalar::all(high));
    cv::Mat field;
    cv::resize(small, field, size, 0, 0, cv::INTER_CUBIC);
    return field;
}

void vertical_gradient(cv::Mat& picture, cv::Rect area, cv::Scalar top, cv::Scalar bottom) {
    // Clipping comes first, so the rows below can be addressed without leaving the picture, and
    // the full gradient runs over the visible part. An area wholly outside becomes empty and draws
    // nothing.
    area &= cv::Rect(0, 0, picture.cols, picture.rows);
    for (int y = area.y; y < area.y + area.height; ++y) {
        // The first row gets `top` and the last exactly `bottom`; a single row would divide by
        // zero and takes `top`.
        const double t = area.height > 1 ? (y - area.y) / double(area.height - 1) : 0;
        picture(cv::Rect(area.x, y, area.width, 1)).setTo(top * (1 - t) + bottom * t);
    }
}

void draw_buildings(cv::Mat& picture, int horizon, cv::RNG& rng) {
    // Starting left of the picture lets its edge cut the first building; the loop goes on until a
    // building or gap passes the right edge.
    int x = rng.uniform(-40, 0);
    while (x < picture.cols) {
        const int w = rng.uniform(50, 200);
        // Keeps a building more than 20 pixels high where the horizon allows it; the max keeps the
        // range from being empty when the horizon is near the top.
        const int top = rng.uniform(0, std::max(1, horizon - 20));
        const cv::Scalar wall = random_colour(rng, 60, 220);
        cv::rectangle(picture, cv::Rect(x, top, w, horizon - top), wall, cv::FILLED);
        const int win_w = rng.uniform(6, 20);
        const int win_h = rng.uniform(8, 24);
        const cv::Scalar glass = random_colour(rng, 20, 140);
        // Windows keep a few pixels clear of the walls' edges. The gaps are drawn anew at each
        // step, so the columns of one row need not line up with those of the next.
        for (int wy = top + 8; wy + win_h < horizon - 4; wy += win_h + rng.uniform(6, 14)) {
            for (int wx = x + 6; wx + win_w < x + w - 4; wx += win_w + rng.uniform(5, 12)) {
                cv::rectangle(picture, cv::Rect(wx, wy, win_w, win_h), glass, cv::FILLED);
            }
        }
        x += w + rng.uniform(0, 20);
    }
}

void draw_road(cv::Mat& picture, int horizon, cv::RNG& rng) {
    const int level = rng.uniform(50, 130);
    vertical_gradient(picture, cv::Rect(0, horizon, picture.cols, picture.rows - horizon),
                      grey(level), grey(std::min(255, level + 30)));
    const int vanish_x = rng.uniform(picture.cols / 4, picture.cols * 3 / 4);
    for (int lane = -2; lane <= 2; ++lane) {
        // Five lines meet at the vanishing point and reach the bottom a third of the width apart.
        // In a picture 600 wide they end at -100, 100, 300, 500 and 700, the outer two beyond the
        // edges.
        const cv::Point bottom(picture.cols / 2 + lane * picture.cols / 3, picture.rows);
        const cv::Point top(vanish_x, horizon);
        // t runs from 0 at the horizon to 1 at the bottom. Dashes start at 0.05, 0.21 and so on up
        // to 0.85, each 0.07 long, and their thickness grows from 1 to 5 pixels towards the
        // viewer.
        for (double t = 0.05; t < 1; t += 0.16) {
            const cv::Point a = top + (bottom - top) * t;
            const cv::Point b = top + (bottom - top) * std::min(1.0, t + 0.07);
            cv::line(picture, a, b, grey(220), std::max(1, int(6 * t)), cv::LINE_AA);
        }
    }
}

// Draws only the mortar, so the picture must already be filled with the brick colour. Bricks are
// two or three times as wide as high, as the upper bound is exclusive.
void draw_bricks(cv::Mat& picture, cv::RNG& rng) {
    const int bh = rng.uniform(8, 30);
    const int bw = bh * rng.uniform(2, 4);
    const cv::Scalar mortar = random_colour(rng, 120, 220);
    for (int y = 0; y < picture.rows; y += bh) {
        cv::line(picture, {0, y}, {picture.cols, y}, mortar, 1 + bh / 12);
        // Every second course is shifted by half a brick, so the upright joints do not run
        // through.
        const int offset = (y / bh) % 2 ? bw / 2 : 0;
        for (int x = offset; x < picture.cols; x += bw)
            cv::line(picture, {x, y}, {x, y + bh}, mortar, 1 + bh / 12);
    }
}

void draw_blobs(cv::Mat& picture, int count, cv::RNG& rng) {
    for (int i = 0; i < count; ++i) {
        const cv::Point centre(rng.uniform(0, picture.cols), rng.uniform(0, picture.rows));
        const cv::Size axes(rng.uniform(10, 160), rng.uniform(10, 120));
        cv::ellipse(picture, centre, axes, rng.uniform(0, 180), 0, 360, random_colour(rng),
                    cv::FILLED, cv::LINE_AA);
    }
}

std::string random_word(cv::RNG& rng) {
    static const char* const words[] = {"PARKING",  "EXIT",    "OPEN",     "SALE",   "TAXI",
                                        "HOTEL",    "BUS",     "STOP",     "Cafe",   "Main St",
                                        "No Entry", "SERVICE", "Pharmacy", "OUTLET", "Garage",
                                        "Level",    "Zone",    "Welcome",  "PIZZA",  "BANK"};
    // The bound must equal the number of words in the table.
    std::string word = words[rng.uniform(0, 20)];
    if (rng.uniform(0, 3) == 0) word += " " + std::to_string(rng.uniform(1, 999));
    return word;
}

void draw_text(cv::Mat& scene, cv::RNG& rng) {
    const std::string text =
        rng.uniform(0, 4) ? random_word(rng) : std::to_string(rng.uniform(0, 99999));
    // The faces are numbered 0 to 7, and the italic flag is a separate bit that can be combined
    // with a face.
    const int font = rng.uniform(0, 8) | (rng.uniform(0, 5) == 0 ? cv::FONT_ITALIC : 0);
    const double scale = rng.uniform(0.4, 2.2);
    const int thickness = rng.uniform(1, 4);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    // The origin is the text's bottom-left corner. Up to a quarter of the text can be cut at the
    // left and about half at the right, while y starts at the text height to keep its top inside.
    // The max calls keep the ranges from being empty.
    const cv::Point origin(rng.uniform(-size.width / 4, std::max(1, scene.cols - size.width / 2)),
                           rng.uniform(size.height, std::max(size.height + 1, scene.rows)));
    if (rng.uniform(0, 3) == 0) {
        // A sign: text on a panel much taller than the text, with other things on it.
        const int pad = size.height;
        // With pad equal to the text height h, the panel reaches from 3h above the text's bottom
        // line to 3h below it. The disc is centred 2h below that line with a radius of 2h / 3, so
        // it does not touch the text.
        const cv::Rect panel(origin.x - pad, origin.y - size.height - pad * 2, size.width + pad * 2,
                             size.height * 4 + pad * 2);
        cv::rectangle(scene, panel, random_colour(rng), cv::FILLED);
        cv::circle(scene, {panel.x + panel.width / 2, panel.y + panel.height - pad},
                   std::max(2, pad * 2 / 3), random_colour(rng), cv::FILLED, cv::LINE_AA);
    }
    // Comes after the panel, which would otherwise hide the text.
    cv::putText(scene, text, origin, font, scale, random_colour(rng), thickness, cv::LINE_AA);
}

void draw_blank_rectangle(cv::Mat& scene, cv::RNG& rng) {
    const int w = rng.uniform(30, 260);
    // The proportions span those of the plates in plate_renderer.cpp, so the shape alone does not
    // mark a plate; these boxes hold no characters.
    const int h = std::max(6, int(w / rng.uniform(1.2, 5.5)));
    const cv::Rect box(rng.uniform(-w / 4, scene.cols), rng.uniform(-h / 4, scene.rows), w, h);
    const cv::Scalar colour = random_colour(rng);
    if (rng.uniform(0, 2)) {
        cv::rectangle(scene, box, colour, cv::FILLED);
        if (rng.uniform(0, 2)) {
            // Stripes or a grid: regular texture, not characters.
            const int step = std::max(3, h / rng.uniform(2, 6));
            const cv::Scalar line = random_colour(rng);
            for (int y = box.y + step; y < box.y + box.height; y += step)
                cv::line(scene, {box.x, y}, {box.x + w, y}, line, 1);
        }
    }
    cv::rectangle(scene, box, random_colour(rng), rng.uniform(1, 4), cv::LINE_AA);
}

void draw_round_sign(cv::Mat& scene, cv::RNG& rng) {
    const int r = rng.uniform(10, 50);
    const cv::Point centre(rng.uniform(0, scene.cols), rng.uniform(0, scene.rows));
    // The pole starts at the sign's centre and is drawn first, so the disc covers its upper end.
    // It stops at the bottom of the scene at the latest.
    cv::line(scene, centre, {centre.x, std::min(scene.rows, centre.y + r * 5)},
             grey(rng.uniform(60, 160)), std::max(2, r / 6));
    cv::circle(scene, centre, r, cv::Scalar(30, 30, 200), cv::FILLED, cv::LINE_AA);
    cv::circle(scene, centre, r * 4 / 5, grey(240), cv::FILLED, cv::LINE_AA);
    // Gives the multiples of ten from 10 to 120. The size is measured with the same scale and
    // thickness as the drawing, which centring the number relies on.
    const std::string limit = std::to_string(rng.uniform(1, 13) * 10);
    int baseline = 0;
    const double scale = r / 30.0;
    const cv::Size size =
        cv::getTextSize(limit, cv::FONT_HERSHEY_SIMPLEX, scale, std::max(1, r / 12), &baseline);
    cv::putText(scene, limit, centre + cv::Point(-size.width / 2, size.height / 2),
                cv::FONT_HERSHEY_SIMPLEX, scale, grey(10), std::max(1, r / 12), cv::LINE_AA);
}

}  // namespace

cv::Mat render_background(cv::Size size, cv::RNG& rng) {
    // The pixels are not initialised here, so each kind has to fill the whole picture before it
    // adds details. In the street scene the sky and the road do so together, meeting at the
    // horizon.
    cv::Mat picture(size, CV_8UC3);
    const int kind = rng.uniform(0, 4);
    if (kind == 0) {
        const int horizon = rng.uniform(size.height / 4, size.height * 3 / 5);
        vertical_gradient(picture, cv::Rect(0, 0, size.width, horizon),
                          random_colour(rng, 150, 256), random_colour(rng, 100, 230));
        draw_buildings(picture, horizon, rng);
        draw_road(picture, horizon, rng);
    } else if (kind == 1) {
        picture.setTo(random_colour(rng, 40, 220));
        draw_bricks(picture, rng);
    } else if (kind == 2) {
        picture = smooth_field(size, rng.uniform(3, 12), 0, 256, rng);
        draw_blobs(picture, rng.uniform(3, 15), rng);
    } else {
        vertical_gradient(picture, cv::Rect(0, 0, size.width, size.height),
                          grey(rng.uniform(30, 200)), grey(rng.uniform(30, 200)));
        for (int i = rng.uniform(2, 8); i > 0; --i) {
            const cv::Rect part(rng.uniform(0, size.width), rng.uniform(0, size.height),
                                rng.uniform(20, 300), rng.uniform(20, 300));
            cv::rectangle(picture, part, random_colour(rng, 30, 230), cv::FILLED);
        }
    }
    // Surface texture over everything.
    cv::Mat texture = smooth_field(size, rng.uniform(20, 60), 0, 24, rng);
    // The texture runs from about 0 to 23, and the -12 centres it, so pixels change by roughly -12
    // to +11 and the mean brightness stays nearly the same.
    cv::addWeighted(picture, 1.0, texture, 1.0, -12, picture);
    return picture;
}

void draw_distractors(cv::Mat& scene, int count, cv::RNG& rng) {
    for (int i = 0; i < count; ++i) {
        // About half are texts, three in ten rectangles and two in ten round signs; later ones can
        // cover earlier ones.
        const int kind = rng.uniform(0, 10);
        if (kind < 5) {
            draw_text(scene, rng);
        } else if (kind < 8) {
            draw_blank_rectangle(scene, rng);
        } else {
            draw_round_sign(scene, rng);
        }
    }
}

void apply_camera_effects(cv::Mat& scene, float strength, cv::RNG& rng) {
    // Lighting: a gradient in a random direction, with a colour cast.
    cv::Mat light(scene.size(), CV_32FC3);
    const double angle = rng.uniform(0.0, 2 * CV_PI);
    // Strength 0 makes both ends and the colour cast 1, so the light changes nothing; at strength
    // 1 the dark end can fall to 0.5 and the bright end rise to 1.3. Blur and JPEG coding can
    // still occur at strength 0.
    const double low = 1 - 0.5 * strength * rng.uniform(0.0, 1.0);
    const double high = 1 + 0.3 * strength * rng.uniform(0.0, 1.0);
    cv::Vec3f cast;
    for (int c = 0; c < 3; ++c)
        cast[c] = static_cast<float>(1 + strength * rng.uniform(-0.12, 0.12));
    const double dx = std::cos(angle) / scene.cols;
    const double dy = std::sin(angle) / scene.rows;
    for (int y = 0; y < scene.rows; ++y) {
        auto* row = light.ptr<cv::Vec3f>(y);
        for (int x = 0; x < scene.cols; ++x) {
            // Dividing by the picture's size lets t run from about 0 to 1 across it. For a
            // slanting direction the corners would go beyond, such as to -0.2 at 45 degrees, hence
            // the clamp.
            const double t =
                std::clamp(0.5 + (x - scene.cols / 2) * dx + (y - scene.rows / 2) * dy, 0.0, 1.0);
            row[x] = cast * static_cast<float>(low + (high - low) * t);
        }
    }
    cv::Mat lit;
    // Floating point keeps values above 255 through lighting, blur and noise; they are cut only on
    // the way back to 8 bits, so bright areas spread in the blur at their full value.
    scene.convertTo(lit, CV_32FC3);
    cv::multiply(lit, light, lit);

    const int blur = rng.uniform(0, 10);
    if (blur < 4) {
        const double sigma = 0.3 + 1.5 * strength * rng.uniform(0.0, 1.0);
        cv::GaussianBlur(lit, lit, cv::Size(0, 0), sigma);
    } else if (blur < 6) {
        // Motion blur along a random direction.
        const int length = 3 + 2 * cvRound(3 * strength * rng.uniform(0.0, 1.0));
        cv::Mat kernel = cv::Mat::zeros(length, length, CV_32F);
        const double a = rng.uniform(0.0, CV_PI);
        const cv::Point c(length / 2, length / 2);
        const cv::Point d(cvRound(std::cos(a) * length / 2), cvRound(std::sin(a) * length / 2));
        cv::line(kernel, c - d, c + d, 1.0);
        // Weights that add up to 1 keep the brightness. The line passes through the middle cell,
        // so the sum is not zero.
        kernel /= cv::sum(kernel)[0];
        cv::filter2D(lit, lit, -1, kernel);
    }
    // Noise follows the blur, as otherwise it would be smoothed away. Below 0.5 it would mostly
    // vanish in the rounding to 8 bits and is left out.
    const double sigma = 12 * strength * rng.uniform(0.0, 1.0);
    if (sigma > 0.5) {
        cv::Mat noise(scene.size(), CV_32FC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
        lit += noise;
    }
    lit.convertTo(scene, CV_8UC3);
    if (rng.uniform(0, 10) < 4) {
        std::vector<uint8_t> encoded;
        cv::imencode(".jpg", scene, encoded, {cv::IMWRITE_JPEG_QUALITY, rng.uniform(35, 90)});
        // Decoding gives `scene` a new pixel buffer, so another cv::Mat that shared the old one
        // does not see the JPEG result; use `scene` itself after the call.
        scene = cv::imdecode(encoded, cv::IMREAD_COLOR);
    }
}

}  // namespace scenes
