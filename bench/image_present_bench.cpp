// The presentation of one frame as the image thread runs it: camera copy, conversion, three boxes,
// scaling with letterbox, seven text lines and JPEG at quality 80 with the picture object and its
// encoder; beside it the straightforward OpenCV path (cvtColor, rectangle and putText, resize,
// cvtColor to BGR, imencode at quality 80) on the same frame. The two paths run in interleaved
// rounds. A third run gives the text lines new stage times every frame, so that none is drawn
// from a line rendered before. The decoded pictures of both paths are compared at the end.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/image_scene.h"
#include "io/image_yolov6.h"
#include "io/jpeg_encoder.h"
#include "present_reference.h"

namespace {

constexpr int kRounds = 40;
constexpr int kStages = 7;
const char* const kStageNames[kStages] = {"camera copy", "convert", "boxes", "size",
                                          "text",        "BGR",     "JPEG"};
constexpr unsigned int kBoxColour = 0x808080;
constexpr unsigned int kTimeColour = 0xFFF000;

const std::vector<PresentedBox> kBoxes = {{320, 260, 96, 30, "License plate 0.87"},
                                          {120, 400, 80, 26, "License plate 0.66"},
                                          {560, 90, 60, 20, "License plate 0.51"}};

// Four stage-time lines on the right and three detection lines on the left; round > 0 gives
// stage times that no earlier round had.
std::vector<PresentedLine> text_lines(int round) {
    char value[32];
    std::vector<PresentedLine> lines;
    const char* prefixes[] = {
        "Total AI Time : ", "  Inference   : ", "  PreProcess  : ", "  PostProcess : "};
    const double times[] = {12.3, 8.1, 2.3, 1.9};
    for (int i = 0; i < 4; ++i) {
        snprintf(value, sizeof value, "%3.1fmsec", times[i] + 0.1 * round);
        lines.push_back({prefixes[i] + std::string(value), 2, 10,
                         static_cast<unsigned>(50 + 30 * i), 0.8f, kTimeColour});
    }
    for (unsigned k = 1; k <= 3; ++k)
        lines.push_back({"License plate  87.0%", 1, 50, 30 * k + 20, 0.7f, kBoxColour});
    return lines;
}

struct PathTimes {
    std::vector<double> stage_us[kStages];
};

// Runs the stages in order, timing each; a missing stage counts as 0.
void timed(const std::function<void()> (&stages)[kStages], PathTimes& times) {
    for (int s = 0; s < kStages; ++s) {
        const auto start = std::chrono::steady_clock::now();
        if (stages[s]) stages[s]();
        times.stage_us[s].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
}

struct Ours {
    std::vector<unsigned char> memory = std::vector<unsigned char>(size_t{2} * 1920 * 1080 * 4);
    Image image;
    JpegEncoder encoder{1920, 1080, 80, 320};
    std::vector<uint8_t> jpeg;

    Ours() { image.init(640, 480, 2, 1920, 1080, 4, memory.data()); }

    void present(const std::vector<unsigned char>& frame, const std::vector<PresentedLine>& lines,
                 PathTimes& times) {
        const std::function<void()> stages[kStages] = {
            [&] { image.camera_to_image(frame.data(), static_cast<int>(frame.size())); },
            [&] { image.convert_format(); },
            [&] {
                for (const PresentedBox& b : kBoxes)
                    image.draw_rect(b.x, b.y, b.w, b.h, b.label.c_str(), kBoxColour);
            },
            [&] { image.convert_size(640, 1280, 480, 960, true); },
            [&] {
                for (const PresentedLine& l : lines)
                    image.write_string_rgb(l.text, l.align, l.x, l.y, l.scale, l.colour);
            },
            nullptr,  // the encoder reads the BGRA frame itself
            [&] { encoder.encode(image.frame_to_encode(), jpeg); },
        };
        timed(stages, times);
    }
};

struct Reference {
    ReferencePresenter presenter;
    std::vector<uint8_t> jpeg;

    void present(const std::vector<unsigned char>& frame, const std::vector<PresentedLine>& lines,
                 PathTimes& times) {
        const std::function<void()> stages[kStages] = {
            [&] { presenter.copy_camera_frame(frame); },
            [&] { presenter.convert(); },
            [&] { presenter.draw_boxes(kBoxes, kBoxColour); },
            [&] { presenter.scale(); },
            [&] { presenter.write_lines(lines); },
            [&] { presenter.to_bgr(); },
            [&] { presenter.encode(jpeg); },
        };
        timed(stages, times);
    }
};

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

// Largest channel difference and PSNR between the two decoded pictures.
void compare_pictures(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference) {
    const cv::Mat a = cv::imdecode(ours, cv::IMREAD_COLOR);
    const cv::Mat b = cv::imdecode(reference, cv::IMREAD_COLOR);
    if (a.empty() || b.empty() || a.size() != b.size()) {
        printf("decoded pictures: not comparable\n");
        return;
    }
    double largest = 0;
    cv::minMaxLoc(cv::abs(a - b) + cv::abs(b - a), nullptr, &largest);
    printf("decoded pictures %dx%d: largest difference %.0f, PSNR %.1f dB\n", a.cols, a.rows,
           largest, cv::PSNR(a, b));
}

}  // namespace

int main() {
    cv::setNumThreads(1);
    const std::vector<unsigned char> frame = camera_like_yuyv_frame();
    const std::vector<PresentedLine> lines = text_lines(0);

    Ours ours, new_text;
    Reference reference;
    PathTimes ours_times, new_text_times, reference_times, warm;
    for (int w = 0; w < 3; ++w) {
        ours.present(frame, lines, warm);
        reference.present(frame, lines, warm);
    }
    for (int r = 0; r < kRounds; ++r) {
        ours.present(frame, lines, ours_times);
        reference.present(frame, lines, reference_times);
        new_text.present(frame, text_lines(r + 1), new_text_times);
    }
    printf(
        "Presentation path of one 640x480 frame to a 1920x1080 JPEG (quality 80), %d "
        "interleaved rounds, one thread\n",
        kRounds);
    const double ours_total = print("picture object and JPEG encoder:", ours_times);
    printf("  JPEG size %zu bytes\n", ours.jpeg.size());
    print("the same with new stage times every frame (no text line drawn before):", new_text_times);
    const double reference_total =
        print("reference, straightforward OpenCV path (cvtColor, resize, putText, imencode):",
              reference_times);
    printf("  JPEG size %zu bytes\n", reference.jpeg.size());
    compare_pictures(ours.jpeg, reference.jpeg);
    printf("ratio total / reference total: %.3f\n", ours_total / reference_total);
    return 0;
}
