// YUYV to BGRA of one 640x480 camera frame: this project's conversion (every variant, and in
// place as the picture object runs it) against libyuv's YUY2ToARGB and OpenCV's
// COLOR_YUV2BGRA_YUYV on the same frame, single-threaded.
#include <libyuv.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/image_scene.h"
#include "bench/image_timer.h"
#include "io/image_yolov6.h"
#include "io/yuyv_to_bgra.h"

int main() {
    constexpr int kW = 640, kH = 480, kRounds = 300;
    // Four YUYV bytes hold two pixels, so the kernels count pairs: 640 * 480 / 2 = 153600.
    constexpr size_t kPairs = size_t{kW} * kH / 2;
    // Keeps OpenCV on one thread, so that its time compares with the single-threaded kernels.
    cv::setNumThreads(1);
    const std::vector<unsigned char> frame = camera_like_yuyv_frame(kW, kH);
    std::vector<unsigned char> out(size_t{kW} * kH * 4);
    // The Mat wraps the frame without copying it. Its constructor wants a non-const pointer, but
    // the conversion only reads from src.
    const cv::Mat src(kH, kW, CV_8UC2, const_cast<unsigned char*>(frame.data()));
    // Already has the size and type cvtColor produces, so the result goes straight into out with
    // no allocation in the timed call.
    cv::Mat bgra(kH, kW, CV_8UC4, out.data());
    // Declared before image, so the memory handed to init outlives it.
    std::vector<unsigned char> memory(size_t{2} * 1920 * 1080 * 4);
    Image image;
    image.init(kW, kH, 2, 1920, 1080, 4, memory.data());

    // The order matters: the ratios below take libyuv from index 0 and OpenCV from index 1.
    std::vector<Candidate> candidates{
        {"libyuv YUY2ToARGB",
         [&] { libyuv::YUY2ToARGB(frame.data(), kW * 2, out.data(), kW * 4, kW, kH); },
         {}},
        {"OpenCV COLOR_YUV2BGRA_YUYV",
         [&] { cv::cvtColor(src, bgra, cv::COLOR_YUV2BGRA_YUYV); },
         {}},
    };
    // convert is captured by value because the parameter is gone by the time the candidate runs;
    // the buffers live in main and can be captured by reference.
    auto kernel = [&](const char* name, void (*convert)(const uint8_t*, uint8_t*, size_t)) {
        candidates.push_back({std::string("kernel ") + name,
                              [&, convert] { convert(frame.data(), out.data(), kPairs); },
                              {}});
    };
    kernel("scalar", yuyv_to_bgra_scalar);
#if defined(__x86_64__)
    kernel("sse2", yuyv_to_bgra_sse2);
    // Checked at run time, since running instructions the processor lacks would end the program.
    // SSE2 needs no check, being part of every x86-64 processor.
    if (cpu_has_avx2()) kernel("avx2", yuyv_to_bgra_avx2);
    if (cpu_has_avx512bw()) kernel("avx512bw", yuyv_to_bgra_avx512);
#elif defined(__aarch64__)
    kernel("neon", yuyv_to_bgra_neon);
#endif
    kernel("dispatched", yuyv_to_bgra);
    // As the picture object runs it: in place on the frame buffer, after the camera copy that
    // refills it; the copy alone is timed too and subtracted.
    candidates.push_back(
        {"camera_to_image alone",
         [&] { image.camera_to_image(frame.data(), static_cast<int>(frame.size())); },
         {}});
    candidates.push_back({"camera_to_image + convert_format",
                          [&] {
                              image.camera_to_image(frame.data(), static_cast<int>(frame.size()));
                              image.convert_format();
                          },
                          {}});
    time_interleaved(candidates, kRounds);

    const double libyuv_med = candidates[0].median(), libyuv_best = candidates[0].best();
    const double opencv_med = candidates[1].median(), opencv_best = candidates[1].best();
    printf("YUYV to BGRA, %dx%d, %d interleaved rounds, one thread (median / best)\n", kW, kH,
           kRounds);
    // Ratios above 1 mean slower than the library: 120 us against 100 us prints 1.20x.
    for (const Candidate& c : candidates)
        printf("  %-34s %8.1f / %8.1f us   vs libyuv %5.2fx / %5.2fx   vs OpenCV %5.2fx / %5.2fx\n",
               c.name.c_str(), c.median(), c.best(), c.median() / libyuv_med,
               c.best() / libyuv_best, c.median() / opencv_med, c.best() / opencv_best);
    // Counted from the end because the number of kernels varies by processor. The two camera
    // candidates come last, so with nine entries this is index 6; anything appended after them
    // would shift it.
    const Candidate& dispatched = candidates[candidates.size() - 3];
    // Best minus best: 150 us with conversion and 40 us for the copy alone would leave 110 us. It
    // is an estimate, as the two best rounds need not be the same one.
    const double in_place_best =
        candidates.back().best() - candidates[candidates.size() - 2].best();
    printf("  %-34s %8.1f us (best, camera copy subtracted)\n", "convert_format in place",
           in_place_best);
    printf("ratio dispatched kernel / libyuv: %.2f median, %.2f best (goal: at most 1.00)\n",
           dispatched.median() / libyuv_med, dispatched.best() / libyuv_best);
    return 0;
}
