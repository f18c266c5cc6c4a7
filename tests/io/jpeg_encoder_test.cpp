// The tiled JPEG encoder against libjpeg-turbo coding the whole frame in one go with the same
// settings (byte for byte), and against OpenCV's imencode of the BGR frame at quality 80 (the same
// decoded picture), for frames that put black and non-black tiles in every place that matters.
#include "io/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "whole_frame_jpeg.h"

namespace {

cv::Mat decoded(const std::vector<uint8_t>& jpeg) { return cv::imdecode(jpeg, cv::IMREAD_COLOR); }

// Opaque black everywhere, then the painter's pixels.
Frame frame_of(int width, int height, const std::function<void(cv::Mat&)>& paint) {
    // Width is widened before multiplying, so the byte count is worked out in size_t. The matrix
    // made next is only a header over this storage: what the painter draws lands in the returned
    // frame, as long as it draws in place.
    Frame bgra(size_t{static_cast<size_t>(width)} * height * 4);
    cv::Mat m(height, width, CV_8UC4, bgra.data());
    m.setTo(cv::Scalar(0, 0, 0, 255));
    paint(m);
    return bgra;
}

// `where` must lie inside the matrix. The upper bound of randu is exclusive, so bytes run from 0
// to 255, the fourth one included. The generator moves on with each call, so painting a case twice
// gives different noise; a comparison has to use one and the same frame for both sides.
void noise(cv::Mat& m, cv::Rect where) {
    cv::Mat area = m(where);
    cv::randu(area, cv::Scalar::all(0), cv::Scalar::all(256));
}

struct FrameCase {
    const char* what;
    int width, height, tile_w;
    std::function<void(cv::Mat&)> paint;
};

// The first three entries are also picked by index in the tests further down (0 black, 1 full, 2
// letterboxed), so new cases belong at the end.
const FrameCase kCases[] = {
    {"all black", 1920, 1080, 320, [](cv::Mat&) {}},
    {"all picture", 1920, 1080, 320,
     [](cv::Mat& m) {
         noise(m, {0, 0, 1920, 1080});
     }},
    {"letterboxed picture with text in the bars", 1920, 1080, 320,
     [](cv::Mat& m) {
         // The noise covers rows 60 to 1019, neither end on a tile boundary with tiles 16 rows
         // high: the tile row 48 to 63 holds 12 black rows and 4 of noise, the row 1008 to 1023
         // the reverse.
         noise(m, {320, 60, 1280, 960});
         cv::putText(m, "Total AI Time : 12.3msec", {1500, 50}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                     cv::Scalar(0, 240, 255, 255), 2);
         cv::putText(m, "License plate  87.0%", {50, 80}, cv::FONT_HERSHEY_SIMPLEX, 0.7,
                     cv::Scalar(128, 128, 128, 255), 2);
     }},
    {"one pixel in the last row, below which the codec repeats it", 1920, 1080, 320,
     [](cv::Mat& m) {
         // Indexed as row, then column, with bytes in the order blue, green, red. Row 1079 lies in
         // the last tile row, which starts at 1072 and has only 8 rows of picture.
         m.at<cv::Vec4b>(1079, 1919) = {0, 0, 1, 255};
     }},
    {"one pixel in the first tile", 1920, 1080, 320,
     [](cv::Mat& m) {
         m.at<cv::Vec4b>(0, 0) = {1, 0, 0, 255};
     }},
    {"black whatever the fourth byte", 1920, 1080, 320,
     [](cv::Mat& m) {
         noise(m, {700, 500, 40, 40});
         // Runs after the noise so that its fourth bytes become 17 as well; only the three colour
         // bytes may influence the result.
         m.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 17; });
     }},
    {"narrow tiles", 1920, 1080, 80,
     [](cv::Mat& m) {
         // Columns 100 to 399 touch the four tiles from 80 to 399: the first is black in its left
         // 20 columns, the last is filled right up to its edge.
         noise(m, {100, 100, 300, 50});
     }},
    {"camera size, one tile across", 640, 480, 640,
     [](cv::Mat& m) {
         noise(m, {0, 200, 640, 30});
     }},
};

TEST(JpegEncoder, SameBytesAsTheWholeFrameCodedAtOnce) {
    for (const FrameCase& c : kCases) {
        const Frame frame = frame_of(c.width, c.height, c.paint);
        JpegEncoder encoder(c.width, c.height, 80, c.tile_w);
        std::vector<uint8_t> jpeg;
        // A failed ASSERT leaves the whole test, so later cases do not run; a failed EXPECT below
        // lets the loop go on.
        ASSERT_TRUE(encoder.encode(frame.data(), jpeg)) << c.what;
        EXPECT_EQ(jpeg, whole_frame_jpeg(frame, c.width, c.height, c.tile_w)) << c.what;
    }
}

TEST(JpegEncoder, DecodesToTheSamePictureAsImencodeAtQuality80) {
    for (const FrameCase& c : kCases) {
        const Frame frame = frame_of(c.width, c.height, c.paint);
        JpegEncoder encoder(c.width, c.height, 80, c.tile_w);
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(encoder.encode(frame.data(), jpeg)) << c.what;
        cv::Mat bgr;
        // The matrix constructor wants a non-const pointer, but the conversion only reads the
        // frame. It drops the fourth byte, leaving the three channels imencode is given.
        cv::cvtColor(cv::Mat(c.height, c.width, CV_8UC4, const_cast<uint8_t*>(frame.data())), bgr,
                     cv::COLOR_BGRA2BGR);
        std::vector<uint8_t> reference;
        ASSERT_TRUE(cv::imencode(".jpg", bgr, reference, {cv::IMWRITE_JPEG_QUALITY, 80}));
        const cv::Mat ours = decoded(jpeg), theirs = decoded(reference);
        // Sizes come first because cv::norm throws on matrices of different sizes. NORM_INF is the
        // largest difference in any channel of any pixel, so 0 means identical pictures even where
        // the two streams differ in their bytes.
        ASSERT_EQ(ours.size(), cv::Size(c.width, c.height)) << c.what;
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0) << c.what;
    }
}

// Luma sampled 2x2 and each chroma component 1x1: 4:2:0.
TEST(JpegEncoder, HeaderGivesTheFrameSizeAndChromaHalvedBothWays) {
    const Frame frame = frame_of(1920, 1080, [](cv::Mat&) {});
    JpegEncoder encoder(1920, 1080, 80, 320);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(encoder.encode(frame.data(), jpeg));
    const uint8_t sof[] = {0xFF, 0xC0};
    const auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(sof), std::end(sof));
    ASSERT_NE(at, jpeg.end());
    const size_t s = static_cast<size_t>(at - jpeg.begin()) + 2;  // length, precision, sizes
    // Sizes are stored high byte first, height before width: 1080 is 0x04 0x38, that is 4 * 256 +
    // 56.
    EXPECT_EQ((jpeg[s + 3] << 8) | jpeg[s + 4], 1080);
    EXPECT_EQ((jpeg[s + 5] << 8) | jpeg[s + 6], 1920);
    ASSERT_EQ(jpeg[s + 7], 3);  // components: id, sampling, table
    // Each component takes three bytes from s + 8 on, so the sampling bytes sit at s + 9, s + 12
    // and s + 15. The high half is the horizontal factor, the low half the vertical one.
    EXPECT_EQ(jpeg[s + 9], 0x22);
    EXPECT_EQ(jpeg[s + 12], 0x11);
    EXPECT_EQ(jpeg[s + 15], 0x11);
}

// Nothing of one frame's tiles may leak into the next: the same encoder, frames in turn, each
// coded as a fresh encoder codes it.
TEST(JpegEncoder, FramesInTurnCodeAsFreshOnes) {
    const Frame picture = frame_of(1920, 1080, kCases[2].paint);
    const Frame black = frame_of(1920, 1080, kCases[0].paint);
    const Frame full = frame_of(1920, 1080, kCases[1].paint);
    JpegEncoder kept(1920, 1080, 80, 320);
    // In this order tiles go from picture to black and back to picture, so anything kept from the
    // frame before would show.
    for (const Frame* f : {&picture, &black, &full, &picture}) {
        std::vector<uint8_t> again, fresh;
        ASSERT_TRUE(kept.encode(f->data(), again));
        JpegEncoder(1920, 1080, 80, 320).encode(f->data(), fresh);
        EXPECT_EQ(again, fresh);
    }
}

// The caller vouches that the frame is black outside its content areas: tiles that meet none of
// them are coded as black whatever they hold, the others from their pixels.
TEST(JpegEncoder, TilesOutsideTheContentAreasAreTakenAsBlack) {
    // Noise everywhere, so a tile wrongly coded from its pixels cannot pass for black.
    const Frame noisy = frame_of(1920, 1080, kCases[1].paint);
    const struct {
        const char* what;
        std::vector<FrameArea> content;
        std::vector<cv::Rect> tiles_kept;  // tiles meeting the content, in pixels
    } cases[] = {
        {"one small area", {{700, 500, 10, 10}}, {{640, 496, 320, 16}}},
        {"an area across four tiles",
         {{950, 10, 20, 10}, {0, 1075, 1, 1}},
         {{640, 0, 640, 32}, {0, 1072, 320, 8}}},
        {"no area", {}, {}},
    };
    for (const auto& c : cases) {
        Frame expected = frame_of(1920, 1080, [](cv::Mat&) {});
        cv::Mat from(1080, 1920, CV_8UC4, const_cast<uint8_t*>(noisy.data()));
        cv::Mat to(1080, 1920, CV_8UC4, expected.data());
        // Whole tiles are copied, not just the areas: the area at 950,10 of 20 by 10 crosses
        // column 960 and row 16, so it keeps 640 by 32 pixels. The target view already has the
        // right size and type, so copyTo writes through into `expected`.
        for (const cv::Rect& r : c.tiles_kept) from(r).copyTo(to(r));
        JpegEncoder encoder(1920, 1080, 80, 320);
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(encoder.encode(noisy.data(), c.content, jpeg)) << c.what;
        EXPECT_EQ(jpeg, whole_frame_jpeg(expected, 1920, 1080, 320)) << c.what;
    }
}

struct BadCase {
    const char* what;
    int width, height, tile_w;
};

TEST(JpegEncoder, UnusableSizesFailWithAnEmptyResult) {
    // Each case breaks one rule and keeps the others: 70400 is 220 tiles of 320, and 1920 is 16
    // tiles of 120. The last has 120 * 68 = 8160 tiles, which stacked 16 rows each would be 130560
    // rows high, beyond what a JPEG can state.
    const BadCase cases[] = {
        {"width not a whole number of tiles", 1900, 1080, 320},
        {"tile not a whole number of blocks", 1920, 1080, 120},
        {"no tile width", 1920, 1080, 0},
        {"no height", 1920, 0, 320},
        {"negative width", -320, 1080, 320},
        {"beyond the format's largest size", 70400, 16, 320},
        {"more tiles than one stacked picture holds", 1920, 1088, 16},
    };
    // One frame serves all the cases although 1920x1088 needs more bytes than it has: the sizes
    // must be refused before any pixel is read.
    const Frame frame(size_t{1920} * 1080 * 4, 0);
    for (const BadCase& c : cases) {
        JpegEncoder encoder(c.width, c.height, 80, c.tile_w);
        std::vector<uint8_t> jpeg(10, 1);  // an earlier frame's bytes
        EXPECT_FALSE(encoder.encode(frame.data(), jpeg)) << c.what;
        EXPECT_TRUE(jpeg.empty()) << c.what;
    }
    // Here the sizes are good, so the missing frame alone must cause the failure.
    JpegEncoder encoder(1920, 1080, 80, 320);
    std::vector<uint8_t> jpeg;
    EXPECT_FALSE(encoder.encode(nullptr, jpeg));
    EXPECT_TRUE(jpeg.empty());
}

}  // namespace
