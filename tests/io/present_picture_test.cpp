// The presented frame as the image thread makes it (picture object and JPEG encoder) against the
// straightforward OpenCV path on the same camera frame, boxes and text lines, compared after
// decoding. With the same colour conversion the decoded pictures are identical. Against the path
// with OpenCV's own YUYV conversion, which rounds some pixels one step apart, the difference is
// bounded: PSNR at least 45 dB and no channel more than 32 apart (a one-step change can move a
// quantised coefficient by one step near a sharp text edge). Scenes follow each other through one
// picture object and encoder, as frames do, so that nothing of one frame shows in the next. The
// frame is coded as the image thread codes it, with most of the picture as planes only, and gives
// the bytes of the same frame with every pixel written.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "io/image_yolov6.h"
#include "io/jpeg_encoder.h"
#include "present_reference.h"

namespace {

constexpr unsigned int kGrey = 0x808080, kYellow = 0xFFF000;

struct Scene {
    const char* what;
    std::vector<PresentedBox> boxes;
    std::vector<PresentedLine> lines;
};

std::vector<PresentedLine> time_lines(const char* total) {
    return {{std::string("Total AI Time : ") + total + "msec", 2, 10, 50, 0.8f, kYellow},
            {"  Inference   :  8.1msec", 2, 10, 80, 0.8f, kYellow},
            {"  PreProcess  :  2.3msec", 2, 10, 110, 0.8f, kYellow},
            {"  PostProcess :  1.9msec", 2, 10, 140, 0.8f, kYellow}};
}

// The time lines plus one detection line per box, as the presentation writes them.
Scene scene(const char* what, std::vector<PresentedBox> boxes, const char* total = "12.3") {
    Scene s{what, std::move(boxes), time_lines(total)};
    for (unsigned k = 1; k <= s.boxes.size(); ++k)
        s.lines.push_back({"License plate  87.0%", 1, 50, 30 * k + 20, 0.7f, kGrey});
    return s;
}

std::vector<Scene> scenes() {
    std::vector<PresentedBox> many;
    for (int i = 0; i < 35; ++i)
        many.push_back({20 + 17 * i, 30 + 12 * i, 40, 20, "License plate 0.87"});
    return {
        scene("three plates", {{320, 260, 96, 30, "License plate 0.87"},
                               {120, 400, 80, 26, "License plate 0.66"},
                               {560, 90, 60, 20, "License plate 0.51"}}),
        scene("35 plates, lines down into the bottom bar", many),
        scene("no plate", {}, "0.0"),
        scene("plates at the picture's edges",
              {{0, 240, 40, 40, "License plate 1.00"},
               {630, 475, 40, 20, "License plate 0.50"},
               {320, 5, 40, 20, "License plate 0.99"}},
              "103.5"),
        scene("three plates again", {{320, 260, 96, 30, "License plate 0.87"}}),
    };
}

// A camera frame with detail everywhere: a gradient with a pattern that changes per frame.
std::vector<uint8_t> camera_frame(int n) {
    std::vector<uint8_t> yuyv(size_t{640} * 480 * 2);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint8_t* p = &yuyv[(size_t{static_cast<size_t>(y)} * 640 + x) * 2];
            p[0] = static_cast<uint8_t>(16 + (x + y + ((x * 7 + y * 13 + n * 31) % 23) * 3) % 220);
            p[1] = static_cast<uint8_t>(x % 2 ? 128 + (y % 64) : 128 - (x % 96));
        }
    return yuyv;
}

struct Decoded {
    cv::Mat ours, same_conversion, opencv_conversion;
};

Decoded present(Image& image, JpegEncoder& encoder, const Scene& s,
                const std::vector<uint8_t>& frame) {
    image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    image.convert_format();
    for (const PresentedBox& b : s.boxes)
        image.draw_rect(b.x, b.y, b.w, b.h, b.label.c_str(), kGrey);
    image.convert_size(640, 1280, 480, 960, true);
    for (const PresentedLine& l : s.lines)
        image.write_string_rgb(l.text, l.align, l.x, l.y, l.scale, l.colour);
    // As the image thread codes it: the doubled picture partly as planes only.
    std::vector<uint8_t> jpeg;
    EXPECT_TRUE(encoder.encode(image.frame_to_encode(), jpeg)) << s.what;
    // The same frame with every pixel written codes to the same bytes.
    std::vector<uint8_t> from_pixels;
    EXPECT_TRUE(encoder.encode(image.complete_img(image.get_buf_id()), image.content_areas(),
                               from_pixels));
    EXPECT_EQ(jpeg, from_pixels) << s.what;

    auto reference = [&](bool opencv_conversion) {
        ReferencePresenter r;
        r.copy_camera_frame(frame);
        if (opencv_conversion)
            r.convert();
        else
            r.convert_bt601();
        r.draw_boxes(s.boxes, kGrey);
        r.scale();
        r.write_lines(s.lines);
        r.to_bgr();
        std::vector<uint8_t> bytes;
        r.encode(bytes);
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    };
    return {cv::imdecode(jpeg, cv::IMREAD_COLOR), reference(false), reference(true)};
}

TEST(PresentedPicture, SameAsTheStraightforwardPathAfterDecoding) {
    std::vector<uint8_t> memory(size_t{2} * 1920 * 1080 * 4, 0x5A);
    Image image;
    image.init(640, 480, 2, 1920, 1080, 4, memory.data());
    JpegEncoder encoder(1920, 1080, 80, 320);
    int n = 0;
    for (const Scene& s : scenes()) {
        const Decoded d = present(image, encoder, s, camera_frame(n++));
        ASSERT_EQ(d.ours.size(), cv::Size(1920, 1080)) << s.what;
        EXPECT_EQ(cv::norm(d.ours, d.same_conversion, cv::NORM_INF), 0) << s.what;
        EXPECT_LE(cv::norm(d.ours, d.opencv_conversion, cv::NORM_INF), 32) << s.what;
        EXPECT_GE(cv::PSNR(d.ours, d.opencv_conversion), 45) << s.what;
    }
}

}  // namespace
