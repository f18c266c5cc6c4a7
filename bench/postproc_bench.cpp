// Times the post-processing of one frame (collection of six float32 outputs, DFL decoding,
// detection decoding) against the literal step-by-step reference, checks that both give the same
// results, and times the half-precision collection against its scalar form.
// Usage: postproc_bench [--quick]   (--quick skips the exhaustive expf check, a minute per kernel)
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/postproc_reference.h"
#include "postproc/collect_output.h"
#include "postproc/detections.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/dfl_simd.h"
#include "postproc/expected_bin.h"
#include "postproc/float16.h"
#include "postproc/output_buffers.h"
#include "postproc/post_proc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses a steady clock, so a change of the system time during a run cannot distort the interval.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: on a shared machine it leaves out the time other processes hold
// the core.
double thread_cpu_ms() {
    // The absolute value has no use of its own; callers subtract two readings taken on the same
    // thread.
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The six float32 outputs of one frame as the model runtime would hand them over, in the
// model's order. Box bins are noisy with one peaked bin per side; class logits are low except
// for a few objects, each seen by two or three neighbouring anchors.
struct ModelOutputs {
    // Indices 0 to 2 hold the box bins of the 80, 40 and 20 grids, 3 to 5 the class logits of the
    // same grids.
    std::vector<std::vector<float>> tensors;

    // Everything is drawn from one generator seeded here, so equal seeds give equal tensors within
    // a build and both implementations can be fed the same frame. Changing the order of the draws
    // changes all data after that point.
    explicit ModelOutputs(unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> noise(0.0f, 1.5f);
        std::uniform_int_distribution<int> peak(1, 9);
        for (int grid : {80, 40, 20}) {
            const int cells = grid * grid;
            // Laid out channel by channel: side s, bin b, cell c sits at (s * DFL_BINS + b) *
            // cells + c. With 16 bins on the 80 grid, side 1, bin 3, cell 5 is (16 + 3) * 6400 + 5
            // = 121605.
            std::vector<float> bins(DFL_CHANNELS * cells);
            for (float& v : bins) v = noise(rng);
            for (int side = 0; side < BOX_SIDES; ++side) {
                for (int cell = 0; cell < cells; ++cell) {
                    // Adding 6 to noise of deviation 1.5 usually makes this bin dominate the
                    // softmax, so the decoded distance falls near the chosen peak.
                    bins[(side * DFL_BINS + peak(rng)) * cells + cell] += 6.0f;
                }
            }
            tensors.push_back(std::move(bins));
        }
        for (int grid : {80, 40, 20}) {
            std::vector<float> logits(grid * grid);
            // A logit of -9 is a probability of about 0.0001. The 0.5 threshold lies at logit 0,
            // six deviations of the noise away, so background cells practically never become
            // detections.
            for (float& v : logits) v = -9.0f + noise(rng);
            tensors.push_back(std::move(logits));
        }
        // The margin of 100 keeps the neighbours written below inside the grid: the highest cell
        // is 6300, and 6300 + 80 = 6380 is still under 6400.
        std::uniform_int_distribution<int> cell80(100, CELLS80 - 100);
        for (int object = 0; object < 3; ++object) {
            const int cell = cell80(rng);
            // The three anchors get probabilities of about 0.92, 0.73 and 0.57 for the first
            // object. All pass the 0.5 threshold, which gives non-maximum suppression neighbouring
            // candidates to work on. The cell 80 further on is the one a row below.
            tensors[3][cell] = 2.5f + object;
            tensors[3][cell + 1] = 1.0f + object;
            tensors[3][cell + 80] = 0.3f;
        }
        // Index 800 is row 20, column 0 of the 40 grid; the two logits give about 0.95 and 0.62.
        // The 20 grid gets no object.
        tensors[4][CELLS40 / 2] = 3.0f;  // one larger object on the stride-16 grid
        tensors[4][CELLS40 / 2 + 1] = 0.5f;
    }
};

// A function-local static outlives the loggers' use of it: the sink keeps a reference to this
// stream, not a copy.
std::ostringstream& log_text() {
    static std::ostringstream text;
    return text;
}

// Sends the default logger's lines into log_text() instead of the console. A null pattern leaves
// spdlog's own default format. The sink is the unlocked single-thread variant, so logging must
// stay on one thread.
void use_log_pattern(const char* pattern) {
    auto logger = std::make_shared<spdlog::logger>(
        "logger", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text()));
    if (pattern) logger->set_pattern(pattern);
    spdlog::set_default_logger(logger);
}

// All in milliseconds. The wall time is kept out of total(), which sums CPU time of the three
// stages.
struct StageTimes {
    double collect = 0, decode = 0, detect = 0, wall = 0;
    double total() const { return collect + decode + detect; }
};

// One frame through either implementation; the decoded buffer is kpxai_output_buf. Stage times
// are thread CPU times, wall is the frame's wall-clock time.
StageTimes run_frame(ModelOutputs& outputs, bool reference) {
    StageTimes t;
    // Emptied before the clocks start, so the text holds this frame's lines alone and clearing is
    // not timed.
    log_text().str("");
    const auto frame_start = Clock::now();
    double start = thread_cpu_ms();
    // Both implementations collect into the same global output buffers, so runs must follow one
    // another and a result must be copied before the next run. The element count tells the
    // collector which tensor it has; type 0 stands for float32.
    for (std::vector<float>& tensor : outputs.tensors) {
        const int64_t count = static_cast<int64_t>(tensor.size());
        reference ? reference_collect_output(0, tensor.data(), count)
                  : collect_output(0, tensor.data(), count);
    }
    t.collect = thread_cpu_ms() - start;
    // The reading is taken anew for each stage, so the three stage times do not overlap.
    start = thread_cpu_ms();
    if (reference) {
        reference_dfl_proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40,
                           output_class20, kpxai_output_buf);
    } else {
        dfl.DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40,
                     output_class20, kpxai_output_buf);
    }
    t.decode = thread_cpu_ms() - start;
    start = thread_cpu_ms();
    reference ? reference_post_proc(kpxai_output_buf) : R_Post_Proc(kpxai_output_buf);
    t.detect = thread_cpu_ms() - start;
    t.wall = ms_since(frame_start);
    return t;
}

// Owned copies of what a run leaves in global state, because the next run overwrites the decoded
// buffer, the log text and det.
struct FrameResult {
    std::vector<float> decoded;
    std::string log;
    std::vector<detection> det_copy;
};

FrameResult result_of(ModelOutputs& outputs, bool reference) {
    run_frame(outputs, reference);
    FrameResult r;
    // Five planes of 8400 anchors, 42000 floats.
    r.decoded.assign(kpxai_output_buf, kpxai_output_buf + DECODED_PLANES * NUM_ANCHORS);
    r.log = log_text().str();
    // det is shared under mtx, so the copy is made while holding it; the lock is released on
    // return.
    std::lock_guard<std::mutex> lock(mtx);
    r.det_copy = det;
    return r;
}

// Stricter than comparing floats for zeros, since 0.0 and -0.0 differ here, and yet equal NaN
// patterns count as the same.
bool same_bits(const void* a, const void* b, size_t bytes) { return memcmp(a, b, bytes) == 0; }

// Decoded buffers, log lines and published lists of both implementations on several frames.
bool check_frames(int frames, int* live_detections) {
    // Message text alone: a time stamp in the pattern would make the two logs differ even with
    // equal results.
    use_log_pattern("%v");
    bool same = true;
    *live_detections = 0;
    for (int f = 0; f < frames; ++f) {
        // Each frame has its own seed, 1000, 1001 and so on, so a reported frame number can be
        // reproduced.
        ModelOutputs outputs(1000 + f);
        const FrameResult ref = result_of(outputs, true);
        const FrameResult fast = result_of(outputs, false);
        // The order matters: the sizes of the two detection lists are compared before their bytes,
        // so the last memcmp never reads past a shorter list.
        const bool frame_same = same_bits(ref.decoded.data(), fast.decoded.data(),
                                          ref.decoded.size() * sizeof(float)) &&
                                ref.log == fast.log &&
                                ref.det_copy.size() == fast.det_copy.size() &&
                                same_bits(ref.det_copy.data(), fast.det_copy.data(),
                                          ref.det_copy.size() * sizeof(detection));
        if (!frame_same) printf("  frame %d: results DIFFER\n", f);
        // The loop goes on after a mismatch so that every differing frame gets printed.
        same = same && frame_same;
        // Entries with probability 0 remain in the published list but are no live detections.
        for (const detection& d : fast.det_copy) *live_detections += d.prob != 0;
    }
    return same;
}

// Takes a copy because it sorts. The list must not be empty. For an even count it returns the
// upper middle value: with 200 frames, index 100, the 101st smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void bench_frames(int frames) {
    // The application's default pattern (time, logger name, level) as in the log file.
    use_log_pattern(nullptr);
    ModelOutputs outputs(42);
    // Unrecorded warm-up runs, so that first-use costs such as cold caches and page faults stay
    // out of the figures.
    for (int i = 0; i < 5; ++i) {
        run_frame(outputs, true);
        run_frame(outputs, false);
    }
    // Frames alternate between the two so that both see the same machine load.
    std::vector<StageTimes> times[2];
    for (int i = 0; i < frames; ++i) {
        times[0].push_back(run_frame(outputs, true));
        times[1].push_back(run_frame(outputs, false));
    }
    // The member pointer selects the stage, so one lambda serves collect, decode, detect and wall.
    auto stat = [&](int which, double StageTimes::*stage) {
        std::vector<double> v;
        for (const StageTimes& t : times[which]) v.push_back(t.*stage);
        return median(v);
    };
    // Totals are formed per frame before the median is taken, so this column need not equal the
    // sum of the three stage medians. With best set it gives the fastest single frame, the one
    // least disturbed by other load.
    auto stat_total = [&](int which, bool best) {
        std::vector<double> v;
        for (const StageTimes& t : times[which]) v.push_back(t.total());
        return best ? *std::min_element(v.begin(), v.end()) : median(v);
    };
    printf("Frame post-processing, %d frames each, thread CPU time (ms/frame, medians):\n", frames);
    printf("  %-10s %9s %9s %9s %9s %9s %11s\n", "", "collect", "DFL", "detect", "total", "best",
           "wall median");
    const char* names[2] = {"reference", "postproc"};
    for (int which = 0; which < 2; ++which) {
        printf("  %-10s %9.3f %9.3f %9.3f %9.3f %9.3f %11.3f\n", names[which],
               stat(which, &StageTimes::collect), stat(which, &StageTimes::decode),
               stat(which, &StageTimes::detect), stat_total(which, false), stat_total(which, true),
               stat(which, &StageTimes::wall));
    }
    // A ratio above 1 means postproc is faster. The goals are printed for the reader and do not
    // affect the exit code.
    printf(
        "  ratio reference / postproc: %.2fx CPU median, %.2fx best, %.2fx wall (goal >= 4x);\n"
        "  postproc %.3f ms/frame CPU median (goal < 1.5)\n",
        stat_total(0, false) / stat_total(1, false), stat_total(0, true) / stat_total(1, true),
        stat(0, &StageTimes::wall) / stat(1, &StageTimes::wall), stat_total(1, false));
}

// Random 16-bit patterns cover NaNs, infinities and subnormals besides ordinary numbers. The
// length DFL80_SIZE makes both collectors write to output_dfl80.
void bench_half_collection(int rounds) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> bits(0, 0xFFFF);
    std::vector<uint16_t> halves(DFL80_SIZE);
    for (uint16_t& h : halves) h = static_cast<uint16_t>(bits(rng));
    std::vector<float> reference(halves.size());
    std::vector<double> ref_ms, fast_ms;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        reference_collect_output(1, halves.data(), static_cast<int64_t>(halves.size()));
        ref_ms.push_back(ms_since(start));
        // Saved between the two timed calls, because collect_output is about to overwrite the same
        // buffer.
        memcpy(reference.data(), output_dfl80, reference.size() * sizeof(float));
        start = Clock::now();
        collect_output(1, halves.data(), static_cast<int64_t>(halves.size()));
        fast_ms.push_back(ms_since(start));
    }
    // output_dfl80 still holds what collect_output wrote in the last round, so at least one round
    // is needed.
    const bool same = same_bits(reference.data(), output_dfl80, reference.size() * sizeof(float));
    std::vector<uint16_t> every(0x10000);
    // The counter is wider than 16 bits because a uint16_t would wrap from 65535 to 0 and the loop
    // would never end.
    for (uint32_t h = 0; h <= 0xFFFF; ++h) every[h] = static_cast<uint16_t>(h);
    std::vector<float> vector_form(every.size());
    float16_to_float32_n(every.data(), vector_form.data(), every.size());
    bool all_same = true;
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        // Compared as integers, since a NaN is unequal to itself as a float.
        all_same = all_same && std::bit_cast<uint32_t>(vector_form[h]) ==
                                   std::bit_cast<uint32_t>(float16_to_float32(every[h]));
    }
    printf("Half-precision collection of %zu values, median of %d (ms):\n", halves.size(), rounds);
    printf("  scalar rule %.3f, postproc %.3f, ratio %.2fx\n", median(ref_ms), median(fast_ms),
           median(ref_ms) / median(fast_ms));
    printf(
        "  equality: random output memcmp %s; all 65536 inputs bitwise vs scalar rule "
        "(NaN payloads, signalling NaNs): %s\n",
        same ? "identical" : "DIFFERENT", all_same ? "identical" : "DIFFERENT");
}

// The expected-bin step of one frame (8400 anchors x 4 sides, 537600 exponentials) with each
// kernel this CPU runs and with the scalar form.
void bench_kernels(int rounds) {
    ModelOutputs outputs(42);
    // Sized for the largest grid; the smaller ones fill just its front, and each step overwrites
    // the previous result.
    std::vector<float> d(CELLS80);
    // Runs the given step over 3 grids and 4 sides per round and returns the median time of a
    // round. The call through std::function happens 12 times per round, so its cost hardly counts.
    auto frame = [&](const std::function<void(const float*, int, float*)>& step) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            const double start = thread_cpu_ms();
            for (int scale = 0; scale < 3; ++scale) {
                const int cells = static_cast<int>(outputs.tensors[scale].size()) / DFL_CHANNELS;
                for (int side = 0; side < BOX_SIDES; ++side) {
                    // Each side's 16 bins are adjacent planes: on the 80 grid side 1 starts at 16
                    // * 6400 = 102400.
                    step(outputs.tensors[scale].data() + side * DFL_BINS * cells, cells, d.data());
                }
            }
            ms.push_back(thread_cpu_ms() - start);
        }
        return median(ms);
    };
    printf("Expected-bin step of one frame, thread CPU time (ms, median of %d):\n", rounds);
    for (const DflKernel& kernel : dfl_kernels()) {
        // Running a kernel whose instructions the CPU lacks would end the program, so it is
        // skipped.
        if (!kernel.cpu_has()) continue;
        printf("  %-9s %.3f%s\n", kernel.name, frame([&](const float* bins, int cells, float* out) {
                   kernel.expected_bins(bins, cells, out);
               }),
               &kernel == dfl_kernel() ? "  (in use)" : "");
    }
    // A cell's bins lie one plane apart, hence the start at bins + c and the stride of cells.
    printf("  %-9s %.3f\n", "scalar", frame([](const float* bins, int cells, float* out) {
               for (int c = 0; c < cells; ++c) out[c] = expected_bin(bins + c, cells);
           }));  // Machine-load yardstick: the bare scalar exponentials of one frame.
    std::vector<float> x(NUM_ANCHORS * DFL_CHANNELS);
    // Inputs run from 0 down to -19.99 in steps of 0.01, never positive, like a bin minus its
    // maximum.
    for (size_t i = 0; i < x.size(); ++i) x[i] = -static_cast<float>(i % 2000) / 100;
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const double start = thread_cpu_ms();
        float sum = 0;
        for (float v : x) sum += expf(v);
        ms.push_back(thread_cpu_ms() - start);
        // Using the sum keeps the compiler from dropping the loop. A sum of exponentials cannot be
        // negative, so nothing is printed.
        if (sum < 0) printf("unexpected\n");
    }
    printf("  (yardstick: %zu scalar expf calls alone take %.3f ms now)\n", x.size(), median(ms));
}

// Every input the exponential can meet in DFL decoding: a bin minus the maximum is 0, negative,
// -infinity or NaN. Each kernel this CPU runs is checked, about a minute each.
void check_expf_exhaustively() {
    if (dfl_kernel() == nullptr) {
        printf("expf: no vector kernel here; DFL decoding calls the library's expf itself\n");
        return;
    }
    for (const DflKernel& kernel : dfl_kernels()) {
        if (!kernel.cpu_has()) continue;
        const double start = thread_cpu_ms();
        constexpr uint32_t BATCH = 1 << 16;
        std::vector<float> x(BATCH), y(BATCH);
        uint64_t checked = 0, bad = 0;
        // Both ends are inclusive. The 64-bit counter can pass 0xFFFFFFFF; a 32-bit one would wrap
        // to 0 and repeat without end.
        auto range = [&](uint64_t first, uint64_t last) {
            for (uint64_t s = first; s <= last; s += BATCH) {
                // The last batch is cut to what remains: a range of one value gives n = 1.
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(BATCH, last - s + 1));
                for (uint32_t i = 0; i < n; ++i) x[i] = std::bit_cast<float>(uint32_t(s + i));
                kernel.expf_n(x.data(), y.data(), n);
                for (uint32_t i = 0; i < n; ++i) {
                    bad += std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(expf(x[i]));
                }
                checked += n;
            }
        };
        range(0x00000000, 0x00000000);
        // NaNs with a clear sign bit. The pattern just before the first, 0x7F800000, is +infinity
        // and is left out.
        range(0x7F800001, 0x7FFFFFFF);
        // Everything with the sign bit set, from -0 through -infinity to the negative NaNs. The
        // three ranges add up to 1 + 8388607 + 2147483648 = 2155872256 inputs.
        range(0x80000000, 0xFFFFFFFF);
        printf(
            "expf: %s kernel vs the C library's expf, bit patterns compared on ALL %llu "
            "inputs\n  (+0, every negative float incl. -0 and -inf, every NaN): %llu differ "
            "(%.0f s CPU)\n",
            kernel.name, static_cast<unsigned long long>(checked),
            static_cast<unsigned long long>(bad), (thread_cpu_ms() - start) / 1000);
    }
}

}  // namespace

// Equality is checked before anything is timed.
int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const DflKernel* kernel = dfl_kernel();
    printf("DFL decoding kernel: %s\n",
           kernel ? kernel->name : "none (scalar, the C library's expf)");
    int live = 0;
    const int frames_checked = 20;
    const bool same = check_frames(frames_checked, &live);
    printf(
        "Equality on %d frames (%d live detections): decoded buffer (42000 floats, memcmp), "
        "log lines (text) and det (memcmp): %s\n",
        frames_checked, live, same ? "identical" : "DIFFERENT");
    bench_frames(200);
    bench_kernels(20);
    bench_half_collection(50);
    if (quick) {
        printf("expf: exhaustive check skipped (--quick); the tests check every 61st input\n");
    } else {
        check_expf_exhaustively();
    }
    // The exit code follows the frame comparison alone; the half-precision and expf comparisons
    // report through their printed lines.
    return same ? 0 : 1;
}
