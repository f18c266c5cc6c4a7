// Text lines of the picture object against OpenCV drawing them directly: the same pixels for every
// placement, including lines cut by the frame's edges, and for texts drawn again from the masks
// rendered the first time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "io/image_yolov6.h"
#include "tests/io/frame_sizes.h"

namespace {

constexpr size_t kFrameBytes = size_t{kOutW} * kOutH * 4;

struct Line {
    std::string text;
    unsigned int align, x, y;
    float scale;
    unsigned int colour;
};

// The two putText calls of an outlined line, drawn straight onto a frame.
void put_line(std::vector<uint8_t>& frame, const Line& l) {
    cv::Mat m(kOutH, kOutW, CV_8UC4, frame.data());
    int baseline = 0;
    const int tw = cv::getTextSize(l.text, cv::FONT_HERSHEY_SIMPLEX, l.scale, 4, &baseline).width;
    cv::Point origin(0, 0);
    if (l.align == 1) origin = {static_cast<int>(l.x), static_cast<int>(l.y)};
    if (l.align == 2) origin = {kOutW - static_cast<int>(l.x) - tw, static_cast<int>(l.y)};
    const cv::Scalar colour(l.colour & 0xFF, (l.colour >> 8) & 0xFF, (l.colour >> 16) & 0xFF, 255);
    cv::putText(m, l.text, origin, cv::FONT_HERSHEY_SIMPLEX, l.scale, cv::Scalar(0, 0, 0, 255), 4,
                cv::LINE_8);
    cv::putText(m, l.text, origin, cv::FONT_HERSHEY_SIMPLEX, l.scale, colour, 2, cv::LINE_8);
}

class ImageText : public ::testing::Test {
protected:
    void SetUp() override {
        memory.resize(2 * kFrameBytes);
        for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i % 251);
        image.init(640, 480, 2, kOutW, kOutH, 4, memory.data());
        expected.assign(memory.begin(), memory.begin() + kFrameBytes);  // buffer 0, the current
    }

    // Draws the line both ways and tells whether buffer 0 matches the direct drawing.
    void draw_and_compare(const Line& l) {
        put_line(expected, l);
        image.write_string_rgb(l.text, l.align, l.x, l.y, l.scale, l.colour);
        EXPECT_EQ(std::memcmp(memory.data(), expected.data(), kFrameBytes), 0)
            << '"' << l.text << "\" align " << l.align << " at " << l.x << "," << l.y;
    }

    std::vector<uint8_t> memory, expected;
    Image image;
};

TEST_F(ImageText, SamePixelsAsPutTextWhereverTheLineFalls) {
    const Line lines[] = {
        {"Total AI Time : 12.3msec", 2, 10, 50, 0.8f, 0xFFF000},
        {"  Inference   :  8.1msec", 2, 10, 80, 0.8f, 0xFFF000},
        {"License plate  87.0%", 1, 50, 50, 0.7f, 0x808080},
        {"License plate  87.0%", 1, 1003, 611, 0.7f, 0x123456},  // again, elsewhere, other colour
        {"gjpqy descend", 1, 700, 1079, 0.8f, 0xFF00FF},         // cut by the bottom edge
        {"cut at the top", 1, 300, 6, 0.8f, 0x00FF00},
        {"cut at the left", 1, static_cast<unsigned>(-40), 300, 0.8f, 0x0000FF},
        {"cut at the right", 1, 1850, 400, 0.8f, 0xFF0000},
        {"wider than the margin leaves", 2, 1900, 500, 0.8f, 0xFFFFFF},  // origin left of 0
        {"wholly above", 1, 100, static_cast<unsigned>(-60), 0.8f, 0xFFFFFF},
        {"wholly right", 1, 5000, 100, 0.8f, 0xFFFFFF},
        {"other alignment at the corner", 7, 500, 500, 0.8f, 0xABCDEF},
        {"", 1, 100, 100, 0.8f, 0xFFFFFF},
        {"Large 1.75", 1, 900, 900, 1.75f, 0x40C020},
    };
    for (const Line& l : lines) draw_and_compare(l);
}

// Lines moved pixel by pixel across each edge of the frame, from wholly inside to wholly outside:
// where OpenCV clips strokes at the edge the line must still come out as putText draws it.
TEST_F(ImageText, SamePixelsAsPutTextAcrossEachEdge) {
    const std::string text = "Edge 8.8msec";
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.8, 4, &baseline);
    for (int d = -8; d <= 8; ++d) {
        const auto at = [](int v) { return static_cast<unsigned>(v); };
        draw_and_compare({text, 1, at(d), 500, 0.8f, 0xFFF000});                          // left
        draw_and_compare({text, 1, at(kOutW - size.width + d), 600, 0.8f, 0xFFF000});     // right
        draw_and_compare({text, 1, 800, at(size.height + d), 0.8f, 0xFFF000});            // top
        draw_and_compare({text, 1, 1100, at(kOutH + baseline + d - 8), 0.8f, 0xFFF000});  // bottom
        draw_and_compare({text, 1, at(-size.width + d), 700, 0.8f, 0xFFF000});  // leaving, left
        draw_and_compare({text, 1, 900, at(-baseline + d), 0.8f, 0xFFF000});    // leaving, top
    }
}

// More texts than the object keeps: the first one, rendered anew, still matches.
TEST_F(ImageText, TextsBeyondTheKeptOnesStillMatch) {
    for (int i = 0; i < 300; ++i)
        draw_and_compare({"  PreProcess  : " + std::to_string(i) + ".0msec", 2, 10,
                          static_cast<unsigned>(110 + i % 700), 0.8f, 0xFFF000});
    draw_and_compare({"  PreProcess  : 0.0msec", 2, 10, 900, 0.8f, 0xFFF000});
}

}  // namespace
