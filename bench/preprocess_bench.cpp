// Times one pre-processing run on the host board (start to data copied out, through PreRuntime)
// against an OpenCV reference of the same conversion (cvtColor + convertTo + split), and checks
// that the run's result is bit-identical to the formula.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "hostboard/phys_mem.h"
#include "runtime/PreRuntimeM7K.h"
#include "tests/hostboard/kpxai_test_picture.h"
#include "tools/preprocess_set.h"

namespace {

// Untimed rounds first: the first OpenCV call allocates `rgb` and `rgb_float`, and first touches
// of memory cost page faults that later calls don't pay.
constexpr int WARMUP = 5;
constexpr int RUNS = 60;
// Physical address 16 MiB above the pool's base. main writes the picture there directly, without
// asking the allocator for the range.
constexpr uint64_t PICTURE = hostboard::CONTIG_POOL_BASE + 0x1000000;

// Takes a copy so that sorting leaves the caller's vector alone. Needs at least one value; an even
// count gives the upper of the two middle ones, so 60 runs give index 30, the 31st smallest.
double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median wall times of `a` and `b` in milliseconds, run alternately so that both see the same
// load on a shared machine.
std::pair<double, double> median_ms(const std::function<void()>& a,
                                    const std::function<void()>& b) {
    const auto time = [](const std::function<void()>& work) {
        const auto begin = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count();
    };
    for (int i = 0; i < WARMUP; ++i) {
        a();
        b();
    }
    std::vector<double> times_a;
    std::vector<double> times_b;
    for (int i = 0; i < RUNS; ++i) {
        times_a.push_back(time(a));
        times_b.push_back(time(b));
    }
    return {median(times_a), median(times_b)};
}

}  // namespace

// Exits with 1 when loading or a run fails or the result differs from the formula; the timing
// ratios are only printed and never change the exit code.
int main() {
    // The device's modelled run time would only add a constant; measure its work alone.
    setenv("HOSTBOARD_RUN_MS", "0", 1);
    const uint32_t width = preprocess_set::PICTURE_WIDTH;
    const uint32_t height = preprocess_set::PICTURE_HEIGHT;

    // The process id in the name keeps two benchmarks running at once out of each other's
    // directory.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("preprocess_bench_" + std::to_string(getpid())))
            .string();
    preprocess_set::write_object_set(
        preprocess_set::build_object_set(preprocess_set::default_layout()), dir);
    PreRuntime rt;
    if (rt.Load(dir, 0xFFFFFFFFULL) != 0) return 1;
    std::filesystem::remove_all(dir);

    const std::vector<uint8_t> picture = kpxai_test::noise_picture(width, height, 5);
    // The board reads the picture by physical address while OpenCV reads the vector, so both sides
    // convert the same bytes.
    std::memcpy(hostboard::phys_ptr(PICTURE, picture.size()), picture.data(), picture.size());
    s_preproc_param_t param;
    param.input_address = PICTURE;
    void* out = nullptr;
    uint32_t out_size = 0;
    bool run_failed = false;

    // Wraps the vector without copying it, two bytes per pixel. The cast is needed because the
    // constructor takes a mutable pointer; the picture serves only as a conversion source.
    const cv::Mat yuyv(static_cast<int>(height), static_cast<int>(width), CV_8UC2,
                       const_cast<uint8_t*>(picture.data()));
    std::vector<float> cv_out(3 * uint64_t{width} * height);
    cv::Mat rgb;
    cv::Mat rgb_float;
    cv::Mat planes[3];
    // Each header points into `cv_out`, plane after plane: at 640x480, plane 1 would start at
    // float 307200. Size and type must match what cv::split produces, or it would allocate new
    // planes and leave `cv_out` at zero.
    for (int c = 0; c < 3; ++c) {
        planes[c] = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_32F,
                            cv_out.data() + c * uint64_t{width} * height);
    }
    const auto opencv_run = [&] {
        cv::cvtColor(yuyv, rgb, cv::COLOR_YUV2RGB_YUYV);
        rgb.convertTo(rgb_float, CV_32F, 1.0 / 255.0);
        cv::split(rgb_float, planes);
    };
    // Accumulates with |= so that one failed run, even during warm-up, is still seen after the
    // timing. `out` and `out_size` describe the last run.
    const auto board_run = [&] { run_failed |= rt.Pre(&param, &out, &out_size) != 0; };

    // Pre prints two timing lines per run; keep them out of the figures.
    std::ofstream null_out("/dev/null");
    std::streambuf* console = std::cout.rdbuf(null_out.rdbuf());
    // Read before the limit is set to 1 below, since the report names the thread count of the
    // first pass.
    const int threads = cv::getNumThreads();
    const auto [board_ms, opencv_ms] = median_ms(board_run, opencv_run);
    cv::setNumThreads(1);
    // The board is timed again rather than reusing the first figure, so each ratio compares runs
    // that alternated under the same load.
    const auto [board_ms_again, opencv_single_ms] = median_ms(board_run, opencv_run);
    // Must come before `null_out` is destroyed, as std::cout would otherwise keep a pointer to a
    // dead buffer.
    std::cout.rdbuf(console);
    if (run_failed) {
        std::fprintf(stderr, "pre-processing run failed\n");
        return 1;
    }
    const std::vector<float> formula = kpxai_test::reference_planes(picture.data(), width, height);
    // The size is compared first, so memcmp never reads past a shorter result. Comparing bytes is
    // stricter than comparing floats: 0.0 and -0.0 count as different.
    const bool identical = out_size == formula.size() * sizeof(float) &&
                           std::memcmp(out, formula.data(), out_size) == 0;

    float largest_difference = 0.0f;
    for (size_t i = 0; i < formula.size(); ++i) {
        largest_difference = std::max(largest_difference, std::abs(formula[i] - cv_out[i]));
    }

    std::printf("pre-processing of a %ux%u YUYV picture into 3 float planes, median of %d runs\n",
                width, height, RUNS);
    std::printf("  host board run (start to data copied out): %8.3f ms\n", board_ms);
    std::printf("  OpenCV reference, %2d threads:              %8.3f ms\n", threads, opencv_ms);
    std::printf("  ratio host board / OpenCV (%d threads):     %8.3f  (goal: <= 1)\n", threads,
                board_ms / opencv_ms);
    std::printf("  host board run, second pass:               %8.3f ms\n", board_ms_again);
    std::printf("  OpenCV reference,  1 thread:               %8.3f ms\n", opencv_single_ms);
    std::printf("  ratio host board / OpenCV (1 thread):      %8.3f\n",
                board_ms_again / opencv_single_ms);
    std::printf("  result bit-identical to the formula:        %s\n", identical ? "yes" : "NO");
    std::printf("  largest difference to OpenCV's conversion:  %.4f (other rounding of BT.601)\n",
                largest_difference);
    return identical ? 0 : 1;
}
