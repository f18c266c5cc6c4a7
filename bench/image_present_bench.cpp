// The presentation path of one frame as the image thread runs it: camera copy, conversion, three
// boxes, scaling with letterbox, seven text lines, BGRA to BGR and JPEG at quality 80. The
// reference in the same run is the same path with OpenCV's colour conversion in place of
// convert_format; the two paths run in interleaved rounds.
#include <chrono>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/image_scene.h"
#include "bench/image_timer.h"
#include "io/image_yolov6.h"

namespace {

constexpr int kRounds = 40;
const char* const kStageNames[] = {"camera copy", "convert", "boxes", "size",
                                   "text",        "BGR",     "JPEG"};
constexpr int kStages = 7;

struct PathTimes {
    std::vector<double> stage_us[kStages];
};

std::vector<unsigned char> jpeg_bytes;

// One frame through the whole path, each stage timed.
void present(Image& image, const std::vector<unsigned char>& frame, bool opencv_convert,
             PathTimes& times) {
    int stage = 0;
    auto mark = std::chrono::steady_clock::now();
    auto lap = [&] {
        const auto now = std::chrono::steady_clock::now();
        times.stage_us[stage++].push_back(
            std::chrono::duration<double, std::micro>(now - mark).count());
        mark = now;
    };
    image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
    lap();
    if (opencv_convert) {
        unsigned char* buf = image.get_img(image.get_buf_id());
        const cv::Mat yuyv = cv::Mat(480, 640, CV_8UC2, buf).clone();
        cv::Mat bgra(480, 640, CV_8UC4, buf);
        cv::cvtColor(yuyv, bgra, cv::COLOR_YUV2BGRA_YUYV);
    } else {
        image.convert_format();
    }
    lap();
    image.draw_rect(320, 260, 96, 30, "License plate 0.87", 0x808080);
    image.draw_rect(120, 400, 80, 26, "License plate 0.66", 0x808080);
    image.draw_rect(560, 90, 60, 20, "License plate 0.51", 0x808080);
    lap();
    image.convert_size(640, 1280, 480, 960, true);
    lap();
    const char* lines[] = {"Total AI Time : 12.3msec", "  Inference   :  8.1msec",
                           "  PreProcess  :  2.3msec", "  PostProcess :  1.9msec"};
    for (int i = 0; i < 4; ++i)
        image.write_string_rgb(lines[i], 2, 10, 50 + 30 * i, 0.8f, 0xFFF000);
    for (int k = 1; k <= 3; ++k)
        image.write_string_rgb("License plate  87.0%", 1, 50, 30 * k + 20, 0.7f, 0x808080);
    lap();
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(1080, 1920, CV_8UC4, image.get_img(image.get_buf_id())), bgr,
                 cv::COLOR_BGRA2BGR);
    lap();
    cv::imencode(".jpg", bgr, jpeg_bytes, {cv::IMWRITE_JPEG_QUALITY, 80});
    lap();
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double print(const char* name, const PathTimes& t) {
    printf("%s\n ", name);
    double total = 0;
    for (int s = 0; s < kStages; ++s) {
        const double m = median(t.stage_us[s]);
        total += m;
        printf(" %s %.0f us", kStageNames[s], m);
    }
    printf("\n  total %.0f us (sum of stage medians; %.1f%% of a 33.3 ms frame period)\n", total,
           total / 333.33);
    return total;
}

}  // namespace

int main() {
    cv::setNumThreads(1);
    const std::vector<unsigned char> frame = camera_like_yuyv_frame();
    std::vector<unsigned char> memory(size_t{2} * 1920 * 1080 * 4);
    Image image;
    image.init(640, 480, 2, 1920, 1080, 4, memory.data());

    PathTimes ours, reference;
    for (int warm = 0; warm < 3; ++warm) present(image, frame, false, ours);
    ours = PathTimes{};
    for (int r = 0; r < kRounds; ++r) {
        present(image, frame, false, ours);
        present(image, frame, true, reference);
    }
    printf(
        "Presentation path of one 640x480 frame to a 1920x1080 JPEG (quality 80), %d "
        "interleaved rounds, one thread\n",
        kRounds);
    const double ours_total = print("with convert_format:", ours);
    printf("  JPEG size %zu bytes\n", jpeg_bytes.size());
    const double reference_total =
        print("reference, OpenCV COLOR_YUV2BGRA_YUYV in place of convert_format:", reference);
    printf("ratio total / reference total: %.3f\n", ours_total / reference_total);
    return 0;
}
