// A doubled picture kept as planes, with lines drawn over it, coded by the tiled encoder: the bytes
// libjpeg-turbo writes for the same frame with every pixel in place. The frame memory under the
// picture starts as stale bytes, so a tile coded from pixels that were never written shows.
#include "io/doubled_picture.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "io/jpeg_encoder.h"
#include "whole_frame_jpeg.h"

namespace {

constexpr uint8_t kStale = 0x5A;

// Noise with the extreme colours along its first row, where saturation would show.
Frame picture_of(int w, int h) {
    Frame bgra(static_cast<size_t>(w) * h * 4);
    cv::Mat m(h, w, CV_8UC4, bgra.data());
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
    for (int x = 0; x < w; ++x)
        m.at<cv::Vec4b>(0, x) = cv::Vec4b(x & 1 ? 255 : 0, x & 2 ? 255 : 0, x & 4 ? 255 : 0, 255);
    return bgra;
}

// A line drawn over the frame: a filled box with a pattern, standing for a text line.
void draw_line(cv::Mat& frame, const cv::Rect& r) {
    cv::rectangle(frame, r, cv::Scalar(0, 240, 255, 255), cv::FILLED);
    cv::line(frame, r.tl(), r.br(), cv::Scalar(0, 0, 0, 255), 2);
}

FrameArea area_of(const cv::Rect& r) { return {r.x, r.y, r.width, r.height}; }

struct Case {
    const char* what;
    int frame_w, frame_h, pic_w, pic_h;
    std::vector<cv::Rect> lines;
    bool kept_as_planes;
};

const Case kDoubledCases[] = {
    {"letterboxed, nothing drawn over", 1920, 1080, 640, 480, {}, true},
    {"lines over the picture and over the bars", 1920, 1080, 640, 480,
     {{1490, 30, 420, 30}, {50, 400, 400, 30}, {700, 1000, 300, 40}}, true},
    {"two lines in the same tiles", 1920, 1080, 640, 480,
     {{700, 100, 100, 10}, {720, 106, 100, 10}}, true},
    {"picture filling the frame", 1280, 960, 640, 480, {{600, 470, 100, 20}}, true},
    {"odd offsets: every pixel written", 1920, 1082, 640, 480, {{700, 100, 100, 10}}, false},
};

TEST(DoubledPicture, CodedFromPlanesAsFromItsPixels) {
    for (const Case& c : kDoubledCases) {
        const Frame picture = picture_of(c.pic_w, c.pic_h);
        const cv::Rect area_rect((c.frame_w - 2 * c.pic_w) / 2, (c.frame_h - 2 * c.pic_h) / 2,
                                 2 * c.pic_w, 2 * c.pic_h);
        // The frame as it should look.
        Frame expected(static_cast<size_t>(c.frame_w) * c.frame_h * 4);
        cv::Mat e(c.frame_h, c.frame_w, CV_8UC4, expected.data());
        e.setTo(cv::Scalar(0, 0, 0, 255));
        cv::resize(cv::Mat(c.pic_h, c.pic_w, CV_8UC4, const_cast<uint8_t*>(picture.data())),
                   e(area_rect), area_rect.size(), 0, 0, cv::INTER_NEAREST);
        for (const cv::Rect& r : c.lines) draw_line(e, r);

        // The same made through the doubled picture: black bars, stale bytes under the picture.
        Frame frame(expected.size());
        cv::Mat f(c.frame_h, c.frame_w, CV_8UC4, frame.data());
        f.setTo(cv::Scalar(0, 0, 0, 255));
        f(area_rect).setTo(cv::Scalar::all(kStale));
        DoubledPicture doubled;
        doubled.take(picture.data(), c.pic_w, c.pic_h, area_of(area_rect), frame.data(),
                     c.frame_w);
        EXPECT_EQ(doubled.pending(), c.kept_as_planes) << c.what;
        std::vector<FrameArea> content{area_of(area_rect)};
        for (const cv::Rect& r : c.lines) {
            doubled.write_into_frame(area_of(r), frame.data());
            draw_line(f, r);
            content.push_back(area_of(r));
        }

        JpegEncoder encoder(c.frame_w, c.frame_h, 80, kJpegTileW);
        std::vector<uint8_t> jpeg;
        const FrameToEncode input{frame.data(), &content,
                                  doubled.pending() ? &doubled.planes() : nullptr};
        ASSERT_TRUE(encoder.encode(input, jpeg)) << c.what;
        EXPECT_EQ(jpeg, whole_frame_jpeg(expected, c.frame_w, c.frame_h, kJpegTileW)) << c.what;

        // Completing writes the rest of the picture and keeps what was drawn.
        doubled.complete(frame.data());
        EXPECT_FALSE(doubled.pending()) << c.what;
        EXPECT_EQ(frame, expected) << c.what;
    }
}

// Planes whose areas do not match the encoder's tiles cannot be coded: the encoding fails rather
// than coding tiles from pixels that are not there.
TEST(DoubledPicture, PlanesThatDoNotFitTheTilesFailTheEncoding) {
    const Frame picture = picture_of(640, 480);
    Frame frame(size_t{1920} * 1080 * 4, 0);
    DoubledPicture doubled;
    doubled.take(picture.data(), 640, 480, {320, 60, 1280, 960}, frame.data(), 1920);
    ASSERT_TRUE(doubled.pending());
    const std::vector<FrameArea> content{{320, 60, 1280, 960}};
    const struct {
        const char* what;
        void (*spoil)(PicturePlanes&);
    } cases[] = {
        {"not whole tiles across", [](PicturePlanes& p) { p.only_here.x += 16; }},
        {"not whole MCU rows", [](PicturePlanes& p) { p.only_here.h -= 8; }},
        {"outside the picture", [](PicturePlanes& p) { p.only_here.y -= 16; }},
        {"picture at an odd column", [](PicturePlanes& p) { p.area.x -= 1; }},
        {"tiles in the frame not whole", [](PicturePlanes& p) {
             p.also_in_frame.push_back({640, 64, 100, 16});
         }},
        {"into the frame's last, partial MCU row", [](PicturePlanes& p) {
             p.area = {0, 0, 1920, 1088};
             p.only_here = p.area;
         }},
        {"no luma", [](PicturePlanes& p) { p.y = nullptr; }},
    };
    for (const auto& c : cases) {
        PicturePlanes planes = doubled.planes();
        c.spoil(planes);
        JpegEncoder encoder(1920, 1080, 80, kJpegTileW);
        std::vector<uint8_t> jpeg(10, 1);  // an earlier frame's bytes
        EXPECT_FALSE(encoder.encode(FrameToEncode{frame.data(), &content, &planes}, jpeg))
            << c.what;
        EXPECT_TRUE(jpeg.empty()) << c.what;
    }
    // Planes made for the presented frame's tiles do not fit an encoder of other tiles.
    JpegEncoder narrow(1920, 1080, 80, 384);
    std::vector<uint8_t> jpeg;
    EXPECT_FALSE(narrow.encode(FrameToEncode{frame.data(), &content, &doubled.planes()}, jpeg));
}

}  // namespace
