// Buffers, scaling with letterbox, and drawing of the picture object, checked on pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "io/image_yolov6.h"
#include "tests/io/frame_sizes.h"

namespace {

// Drives an Image over memory that the tests own and compares single pixels with values worked out
// by hand. In the fixture a load function hands a camera-size BGRA frame to camera_to_image, which
// switches to the other buffer before copying; the test then runs one operation and reads back
// through pixel(), which follows the current buffer. Sizes, borders and clamps are thus checked by
// where known pixels end up. The last test instead chains many operations on one object and checks
// after each step that colour lies only inside the reported content areas.
constexpr size_t kBufBytes = size_t{kOutW} * kOutH * 4;

using Pixel = std::array<uint8_t, 4>;
// Opaque, whereas source_pixel gives alpha 200 to 249. Even source pixel (0, 0), which is {0, 0,
// 0, 200}, can therefore not be mistaken for a black bar.
constexpr Pixel kBlack{0, 0, 0, 255};
constexpr Pixel kGrey{90, 90, 90, 255};
constexpr unsigned kColour = 0x112233;  // drawn as B 0x33, G 0x22, R 0x11
constexpr Pixel kDrawn{0x33, 0x22, 0x11, 255};

// A picture object over its own memory, with a BGRA camera-size frame already in buffer 1.
class ImageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Two output-size buffers back to back, then the guard. The 0xAA fill makes bytes that no
        // operation wrote recognisable.
        memory.assign(2 * kBufBytes + kGuard, 0xAA);
        image.init(kCamW, kCamH, 2, kOutW, kOutH, 4, memory.data());
    }

    // Puts a frame whose pixel (x, y) is source_pixel(x, y) into the current buffer.
    void load_pattern() {
        std::vector<uint8_t> frame(size_t{kCamW} * kCamH * 4);
        for (int y = 0; y < kCamH; ++y)
            for (int x = 0; x < kCamW; ++x) {
                const Pixel p = source_pixel(x, y);
                std::memcpy(&frame[(static_cast<size_t>(y) * kCamW + x) * 4], p.data(), 4);
            }
        image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    }

    // Like load_pattern, this moves on to the other buffer, so a test that loads repeatedly works
    // on buffers 1, 0, 1 and so on.
    void load_uniform(Pixel p) {
        std::vector<uint8_t> frame(size_t{kCamW} * kCamH * 4);
        for (size_t i = 0; i < frame.size(); i += 4) std::memcpy(&frame[i], p.data(), 4);
        image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    }

    // The casts wrap at 256, so blue alone repeats across a row: x = 0, 256 and 512 all give 0.
    // Alpha, which depends on (x + y) % 50, helps to tell such pixels apart.
    static Pixel source_pixel(int x, int y) {
        return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y),
                static_cast<uint8_t>(200 + (x + y) % 50)};
    }

    // The width is the row length in pixels of what the buffer holds at that moment: kCamW before
    // scaling, kOutW after a full letterbox. A wrong width reads a different pixel without any
    // error.
    Pixel pixel(int x, int y, int width) {
        const uint8_t* p =
            image.complete_img(image.get_buf_id()) + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    // Bytes behind the second buffer that have to keep their 0xAA; a copy running past the last
    // buffer shows up here.
    static constexpr size_t kGuard = 4096;
    std::vector<uint8_t> memory;
    // Works inside the vector above through the pointer given to init, so the vector must not be
    // resized or reassigned afterwards.
    Image image;
};

TEST_F(ImageFixture, BuffersAlternateStartingWithBufferOne) {
    EXPECT_EQ(image.get_buf_id(), 0);
    EXPECT_EQ(image.complete_img(0), memory.data());
    EXPECT_EQ(image.complete_img(1), memory.data() + kBufBytes);

    // 614400 is 640 x 480 x 2, one camera frame at two bytes per pixel. The different fill values
    // show which frame landed in which buffer, and that the second one left the first intact.
    const std::vector<uint8_t> first(614400, 1), second(614400, 2);
    image.camera_to_image(first.data(), 614400);
    EXPECT_EQ(image.get_buf_id(), 1);
    image.camera_to_image(second.data(), 614400);
    EXPECT_EQ(image.get_buf_id(), 0);
    EXPECT_EQ(image.complete_img(1)[614399], 1);
    EXPECT_EQ(image.complete_img(0)[614399], 2);
    EXPECT_EQ(image.complete_img(0)[614400], 0xAA);  // nothing beyond size is written
}

TEST_F(ImageFixture, CameraCopyStaysWithinItsBuffer) {
    // One guard longer than a buffer: an unclamped copy into the last buffer would overwrite
    // exactly the guard and still stay inside the vector.
    std::vector<uint8_t> huge(kBufBytes + kGuard, 7);
    image.camera_to_image(huge.data(), static_cast<int>(huge.size()));  // buffer 1, the last
    EXPECT_EQ(memory[2 * kBufBytes - 1], 7);
    EXPECT_EQ(memory[2 * kBufBytes], 0xAA);
    image.camera_to_image(huge.data(), -5);  // buffer 0: nothing copied
    EXPECT_EQ(memory[0], 0xAA);
}

TEST_F(ImageFixture, SameSizeWithoutPadLeavesTheBufferUnchanged) {
    load_pattern();
    // The whole output-size buffer is compared, so the fill behind the 640x480 frame has to
    // survive as well.
    const std::vector<uint8_t> before(image.complete_img(1), image.complete_img(1) + kBufBytes);
    image.convert_size(640, 640, 480, 480, false);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image.complete_img(1)));
}

TEST_F(ImageFixture, PadWithoutResizeCentresTheFrame) {
    load_pattern();
    image.convert_size(640, 640, 480, 480, true);  // borders 640 left and right, 300 top and bottom
    // The first source pixel sits at (640, 300) and the last at (640 + 639, 300 + 479) = (1279,
    // 779). The loop below probes the pixels just outside these two corners and the corners of the
    // output.
    EXPECT_EQ(pixel(640, 300, kOutW), source_pixel(0, 0));
    EXPECT_EQ(pixel(1279, 779, kOutW), source_pixel(639, 479));
    EXPECT_EQ(pixel(900, 500, kOutW), source_pixel(260, 200));
    for (auto [x, y] :
         {std::pair{639, 300}, {1280, 779}, {640, 299}, {1279, 780}, {0, 0}, {1919, 1079}})
        EXPECT_EQ(pixel(x, y, kOutW), kBlack) << x << "," << y;
}

TEST_F(ImageFixture, ScaleToDoubleAndLetterbox) {
    load_pattern();
    // The doubled picture is 1280x960, which leaves bars of (1920 - 1280) / 2 = 320 at the sides
    // and (1080 - 960) / 2 = 60 above and below. Source pixel (x, y) must fill the 2x2 block at
    // (320 + 2x, 60 + 2y) unchanged, so any blending between neighbours fails.
    image.convert_size(640, 1280, 480, 960, true);
    for (int y = 0; y < kCamH; ++y)
        for (int x = 0; x < kCamW; ++x)
            for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
                ASSERT_EQ(pixel(320 + 2 * x + dx, 60 + 2 * y + dy, kOutW), source_pixel(x, y))
                    << x << "," << y;
    // The buffer held the camera frame and the fixture's fill before: every bar pixel is black.
    for (int y = 0; y < kOutH; ++y)
        for (int x = 0; x < kOutW; ++x) {
            // The picture covers x 320 to 1599 and y 60 to 1019; everything else is bar.
            if (x < 320 || x >= 1600 || y < 60 || y >= 1020) {
                ASSERT_EQ(pixel(x, y, kOutW), kBlack) << x << "," << y;
            }
        }
}

// An output frame just the size of the doubled picture leaves no room above it to scale the
// picture within its own buffer; it is still doubled, with no bars.
TEST(ImageScale, DoubleIntoAFrameOfExactlyThatSize) {
    constexpr int kW = 64, kH = 48;
    std::vector<uint8_t> memory(size_t{2} * 2 * kW * 2 * kH * 4, 0xAA);
    Image image;
    image.init(kW, kH, 2, 2 * kW, 2 * kH, 4, memory.data());
    std::vector<uint8_t> frame(size_t{kW} * kH * 4);
    // A row is 64 x 4 = 256 bytes, so i * 7 alone would repeat in each row. Adding i / 256, the
    // row number, makes neighbouring rows differ, so a row taken from the wrong place is noticed.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 256);
    image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    image.convert_size(kW, 2 * kW, kH, 2 * kH, true);
    const uint8_t* out = image.complete_img(1);
    for (int y = 0; y < 2 * kH; ++y)
        for (int x = 0; x < 2 * kW; ++x)
            ASSERT_EQ(std::memcmp(out + (size_t{static_cast<size_t>(y)} * 2 * kW + x) * 4,
                                  &frame[(size_t{static_cast<size_t>(y / 2)} * kW + x / 2) * 4], 4),
                      0)
                << x << "," << y;
}

TEST_F(ImageFixture, ScaleToTheOutputSizeWithoutPad) {
    load_pattern();
    // Nearest source pixel, rounded down: output x = 2 still comes from column 0 and x = 3 from
    // column 1. The last row, 1079 / 2.25 = 479.6, comes from row 479.
    image.convert_size(640, 1920, 480, 1080, false);  // x3 across, x2.25 down, no border
    EXPECT_EQ(pixel(0, 0, kOutW), source_pixel(0, 0));
    EXPECT_EQ(pixel(2, 0, kOutW), source_pixel(0, 0));
    EXPECT_EQ(pixel(3, 0, kOutW), source_pixel(1, 0));
    EXPECT_EQ(pixel(1919, 1079, kOutW), source_pixel(639, 479));
    EXPECT_EQ(pixel(960, 540, kOutW), source_pixel(320, 240));
}

TEST_F(ImageFixture, OnlyWidthDifferingDoesNotResize) {
    // No resize: the 640x480 frame is padded to 1280x1080 and that image's bytes land at the
    // start of the buffer; the rest of the buffer is left alone.
    load_pattern();
    uint8_t* buf = image.complete_img(1);
    // Written after the load and before the conversion: the padded image takes 1280 x 1080 x 4
    // bytes, and this marks all that follows it.
    std::memset(buf + size_t{1280} * 1080 * 4, 0x5A, kBufBytes - size_t{1280} * 1080 * 4);
    image.convert_size(640, 1280, 480, 480, true);
    // The borders follow from the target size: (1920 - 1280) / 2 = 320 at each side and (1080 -
    // 480) / 2 = 300 above and below. The rows are 320 + 640 + 320 = 1280 pixels long, hence the
    // width passed here.
    EXPECT_EQ(pixel(320, 300, 1280), source_pixel(0, 0));
    EXPECT_EQ(pixel(959, 779, 1280), source_pixel(639, 479));
    EXPECT_EQ(pixel(319, 300, 1280), kBlack);
    EXPECT_EQ(buf[size_t{1280} * 1080 * 4], 0x5A);
    EXPECT_EQ(buf[kBufBytes - 1], 0x5A);
}

struct RectCase {
    const char* what;
    // The centre and size of the box. For 100, 100, 40, 20 the sides lie at x = 80 and 80 + 39 =
    // 119, and at y = 90 and 90 + 19 = 109.
    int x, y, w, h;
    std::vector<std::pair<int, int>> drawn;      // pixels in the box colour
    std::vector<std::pair<int, int>> untouched;  // pixels left grey
};

TEST_F(ImageFixture, DrawRectCornersAndClamps) {
    // Sides beyond the picture are expected at 1 or at size - 2, so that the two-pixel line stays
    // whole. On the left edge x0 = -20 becomes 1 and covers 0 to 2; on the right edge 649 becomes
    // 638 and covers 637 to 639. The opposite side keeps its place, and a box wholly outside
    // shrinks to a spot at (1, 1). The points above y = 90 in the first case belong to the label
    // background.
    const RectCase cases[] = {
        // Lines of thickness 2 cover one pixel either side of their coordinate.
        {"inside",
         100,
         100,
         40,
         20,
         {{80, 109},
          {119, 109},
          {119, 95},
          {79, 100},
          {81, 100},
          {118, 100},
          {120, 100},
          {100, 108},
          {100, 110},
          {79, 75},
          {79, 89}},
         {{100, 100},
          {78, 100},
          {82, 100},
          {117, 100},
          {121, 100},
          {100, 107},
          {100, 111},
          {78, 75},
          {79, 73}}},
        {"left edge",
         0,
         240,
         40,
         40,
         {{0, 240}, {2, 240}, {19, 240}, {10, 259}},
         {{3, 240}, {22, 240}}},
        {"right edge",
         630,
         240,
         40,
         40,
         {{637, 240}, {639, 240}, {610, 240}, {620, 259}},
         {{636, 240}, {606, 240}}},
        {"top edge", 320, 5, 40, 20, {{300, 1}, {335, 2}, {339, 14}, {330, 0}}, {{320, 8}}},
        {"bottom edge", 320, 475, 40, 20, {{320, 477}, {320, 479}, {300, 470}}, {{320, 476}}},
        {"outside", -100, -100, 10, 10, {{1, 1}}, {{5, 5}, {320, 240}}},
    };
    for (const RectCase& c : cases) {
        // A fresh grey frame for each case, so that no box of an earlier case is left in the
        // picture.
        load_uniform(kGrey);
        image.draw_rect(c.x, c.y, c.w, c.h, "P", kColour);
        for (auto [x, y] : c.drawn)
            EXPECT_EQ(pixel(x, y, kCamW), kDrawn) << c.what << " at " << x << "," << y;
        for (auto [x, y] : c.untouched)
            EXPECT_EQ(pixel(x, y, kCamW), kGrey) << c.what << " at " << x << "," << y;
    }
}

TEST_F(ImageFixture, LabelBackgroundSpansTheTextWidth) {
    load_uniform(kGrey);
    const char* label = "License plate 0.87";
    image.draw_rect(200, 200, 100, 60, label, kColour);  // x0 150, y0 170
    int baseline = 0;
    // Has to use the font, scale and thickness that the label is measured with, since the expected
    // right edge is computed from this width.
    const int tw =
        cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC, 0.5, 3, &baseline).width;
    // The background reaches from 15 pixels above the box, y = 155, and from one pixel left of x0,
    // x = 149, to x0 + tw. Each drawn pixel is paired with a grey neighbour just outside.
    EXPECT_EQ(pixel(150 + tw, 156, kCamW), kDrawn);
    EXPECT_EQ(pixel(150 + tw + 1, 156, kCamW), kGrey);
    EXPECT_EQ(pixel(149, 155, kCamW), kDrawn);
    EXPECT_EQ(pixel(149, 154, kCamW), kGrey);
    // The label text is black inside the background.
    int black = 0;
    for (int y = 155; y <= 170; ++y)
        for (int x = 150; x < 150 + tw; ++x) black += pixel(x, y, kCamW) == kBlack;
    // A loose lower bound: it shows that text is there without fixing the exact glyph pixels.
    EXPECT_GT(black, 20);
}

TEST_F(ImageFixture, TextLineIsColouredWithBlackOutlineAtItsMargin) {
    // Fills alpha with 90 too, so an untouched pixel is {90, 90, 90, 90} here and not kGrey.
    std::vector<uint8_t> frame(kBufBytes, 90);
    image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    const std::string text = "Total AI Time :  0.0msec";
    // With alignment 2 the third argument is the distance from the right edge, so the text starts
    // at 1920 - 10 - tw.
    image.write_string_rgb(text, 2, 10, 50, 0.8f, 0xFFF000);
    int baseline = 0;
    const int tw = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.8, 4, &baseline).width;
    // 0xFFF000 is red 0xFF, green 0xF0 and blue 0x00, stored here in B, G, R order.
    const Pixel yellow{0x00, 0xF0, 0xFF, 255};
    int coloured = 0, outline = 0, beyond = 0;
    for (int y = 20; y < 60; ++y)
        for (int x = kOutW - 10 - tw - 5; x < kOutW; ++x) {
            const Pixel p = pixel(x, y, kOutW);
            coloured += p == yellow;
            outline += p == kBlack;
            // The outline, 4 pixels thick, may reach about 2 pixels past the end of the text; from
            // x = 1913 on the margin has to be untouched.
            if (x > kOutW - 10 + 2) beyond += p != Pixel{90, 90, 90, 90};
        }
    EXPECT_GT(coloured, 100);
    EXPECT_GT(outline, 100);
    EXPECT_EQ(beyond, 0);
}

}  // namespace

namespace {

// Every pixel outside the content areas of the current buffer is black (B = G = R = 0).
::testing::AssertionResult black_outside_content(Image& image) {
    const uint8_t* frame = image.complete_img(image.get_buf_id());
    const std::vector<FrameArea>& areas = image.content_areas();
    for (int y = 0; y < kOutH; ++y)
        for (int x = 0; x < kOutW; ++x) {
            const uint8_t* p = frame + (static_cast<size_t>(y) * kOutW + x) * 4;
            // Alpha is not looked at. Black pixels are skipped before the areas are searched,
            // which also means that black inside an area is accepted.
            if ((p[0] | p[1] | p[2]) == 0) continue;
            const FrameArea pixel{x, y, 1, 1};
            if (std::none_of(areas.begin(), areas.end(),
                             [&](const FrameArea& a) { return a.meets(pixel); }))
                return ::testing::AssertionFailure() << "colour at " << x << "," << y;
        }
    return ::testing::AssertionSuccess();
}

struct Step {
    const char* what;
    // Changes the shared picture object, so a step's result depends on those before it.
    std::function<void(Image&)> run;
};

// The presentation's steps and some others in turn over both buffers: the letterbox bars stay
// black where no text was written this frame, and the content areas hold every other pixel.
TEST(ImageContent, BarsAndContentAreasFollowEveryOperation) {
    // The fill is not black, so a bar that is neither cleared nor covered by a content area fails
    // the check.
    std::vector<uint8_t> memory(2 * kBufBytes, 0x77);  // memory of unknown content
    Image image;
    image.init(kCamW, kCamH, 2, kOutW, kOutH, 4, memory.data());
    const std::vector<uint8_t> yuyv(614400, 0x99), full(kBufBytes, 0x42);
    // The returned function keeps a reference to the bytes, which is valid because both vectors
    // outlive the steps.
    const auto frame = [&](const std::vector<uint8_t>& bytes) {
        return
            [&bytes](Image& i) { i.camera_to_image(bytes.data(), static_cast<int>(bytes.size())); };
    };
    // The order matters: the box is drawn in camera coordinates on BGRA pixels, so it comes after
    // the conversion and before the scaling.
    const auto present = [](Image& i) {
        i.convert_format();
        i.draw_rect(320, 240, 80, 30, "License plate 0.87", 0x808080);
        i.convert_size(640, 1280, 480, 960, true);
    };
    const auto line = [](std::string text, unsigned align, unsigned x, unsigned y) {
        // Captures by copy, since the parameters are gone by the time the step runs.
        return [=](Image& i) { i.write_string_rgb(text, align, x, y, 0.8f, 0xFFF000); };
    };
    // The six frames go to buffers 1, 0, 1, 0, 1, 0, so later ones meet what text, full-size
    // frames and earlier scalings left behind.
    const Step steps[] = {
        {"first frame into buffer 1", frame(yuyv)},
        {"presented", present},
        {"time line", line("Total AI Time : 12.3msec", 2, 10, 50)},
        {"detection line low in the left bar", line("License plate  87.0%", 1, 50, 1050)},
        {"second frame into buffer 0", frame(yuyv)},
        {"presented", present},
        {"third frame, buffer 1 again: its bars held text", frame(yuyv)},
        {"presented", present},
        {"a frame that fills the whole buffer", frame(full)},
        {"presented", present},
        {"another buffer-filling frame", frame(full)},
        {"scaled without letterbox", [](Image& i) { i.convert_size(640, 1920, 480, 1080, false); }},
        {"frame into that buffer", frame(yuyv)},
        {"presented after the other scaling", present},
        {"line across the right edge", line("wider than the margin leaves", 2, 1900, 1000)},
    };
    for (const Step& s : steps) {
        s.run(image);
        // Checked after each step, because a later frame could hide a stray pixel; the run goes on
        // after a failure and names the step.
        EXPECT_TRUE(black_outside_content(image)) << s.what;
    }
}

}  // namespace
