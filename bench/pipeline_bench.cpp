// The whole application on the host board: runs build/app_yolov6_cam in a fresh run directory
// with one WebSocket client per sub-protocol, ends it with ENTER, and prints one table of frame
// rates, stage times and the latency from a camera frame to the JSON document with its
// detections, each beside what it is compared against: the camera's 30 frames per second, and
// the model runtime's own time per inference, measured alone in this process after the run.
//
// Usage: pipeline_bench [--seconds S | --frames N] [--runs R] [--keep]
//   --seconds S  measure for S seconds once both clients receive (default 20)
//   --frames N   measure until the camera has delivered N frames instead
//   --runs R     inferences of the model runtime alone for its own time, half before and half
//                after the run (default 20)
//   --keep       keep the run directory (log, truth file, console output) and print its path
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/worker_wait.h"
#include "hostboard/kpxai/kpxai_device.h"
#include "pipeline_run.h"
#include "pipeline_stats.h"
#include "runtime/KeloKpxRuntimeWrapper.h"

namespace {

constexpr double CAMERA_FPS = 30.0;
constexpr int ORVA_FREQ_FACTOR = 2;  // the application's default

// The run member goes unchanged to run_pipeline. The runs member counts timed inferences of the
// model alone in this process, not runs of the application, which is started once.
struct Options {
    PipelineRunOptions run;
    int runs = 20;
};

// Returns false for an unknown argument, a flag without its value and a value that is not above
// zero. Text that is no number is refused by the same test, because atof, atol and atoi return 0
// for it. Options not given keep their defaults.
bool parse_options(int argc, char** argv, Options& options) {
    options.run.binary = APP_BINARY;
    options.run.run_dir = RUN_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        // A flag that stands last has no value, so it matches none of these branches and ends in
        // the final else, which also keeps argv[++i] inside the array.
        if (arg == "--seconds" && has_value) {
            options.run.seconds = std::atof(argv[++i]);
            if (options.run.seconds <= 0) return false;
        } else if (arg == "--frames" && has_value) {
            options.run.frames = std::atol(argv[++i]);
            if (options.run.frames <= 0) return false;
        } else if (arg == "--runs" && has_value) {
            options.runs = std::atoi(argv[++i]);
            if (options.runs <= 0) return false;
        } else if (arg == "--keep") {
            options.run.keep = true;
        } else {
            return false;
        }
    }
    return true;
}

// Milliseconds per model run (Run alone, as the inference stage time covers it), after three
// warm-up runs; empty when the model does not load.
std::vector<double> model_runtime_times(const std::string& run_dir, int runs) {
    // A new runtime is loaded on each call, so the measurement after the application has its own
    // load and warm-up just like the one before it.
    KeloKpxRuntimeWrapper runtime;
    if (!runtime.LoadModel(run_dir + "/lpd_cam", uint64_t{0x240000000})) return {};
    std::vector<float> input(3 * 640 * 640);
    // A fixed ramp that repeats every 251 values, from 0.0 at i = 0 to 1.0 at i = 250 and back to
    // 0.0 at i = 251. Every run in both calls thus gets the same input.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 251) / 250.0f;
    std::vector<double> times;
    // Negative indices are the warm-up: with runs = 10 the model runs 13 times and 10 times are
    // kept. With runs = 0 only the warm-up runs and the result is empty.
    for (int i = -3; i < runs; ++i) {
        // The input is set before the clock starts, so its cost stays out of the time.
        runtime.SetInput<float>(0, input.data());
        const auto start = std::chrono::steady_clock::now();
        runtime.Run(ORVA_FREQ_FACTOR);
        const auto end = std::chrono::steady_clock::now();
        if (i >= 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return times;
}

// The widths are minimums: a longer text is not cut but pushes the later columns to the right.
// Callers pass empty strings for cells that do not apply.
void row(const char* figure, const std::string& measured, const std::string& reference,
         const std::string& ratio) {
    std::printf("%-46s %-16s %-48s %s\n", figure, measured.c_str(), reference.c_str(),
                ratio.c_str());
}

// The format must take exactly one double, which is why callers cast their counts first. The
// result is cut at 63 characters.
std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string median_p95(const std::vector<double>& values) {
    return number("%.1f", percentile(values, 50)) + " / " + number("%.1f", percentile(values, 95));
}

}  // namespace

// Returns 2 for wrong usage and 1 when the application does not start or exits with a non-zero
// status. In the latter case the whole table is still printed first.
int main(int argc, char** argv) {
    // The runtime's own time with the kernel workers waiting as in the application, which
    // inherits the setting.
    shorten_worker_waits(argv);
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: pipeline_bench [--seconds S | --frames N] [--runs R] [--keep]\n");
        return 2;
    }
    if (options.run.frames > 0)
        std::printf("running %s for %ld camera frames ...\n", options.run.binary.c_str(),
                    options.run.frames);
    else
        std::printf("running %s for %.0f s ...\n", options.run.binary.c_str(), options.run.seconds);
    // Shows the line before the long measurement even when stdout is a pipe or a file and
    // therefore fully buffered.
    std::fflush(stdout);

    // The model runtime alone before and after the run, so that both see the machine's load.
    std::vector<double> own_inference =
        model_runtime_times(options.run.run_dir, (options.runs + 1) / 2);
    const PipelineRecord record = run_pipeline(options.run);
    if (!record.started) {
        std::fprintf(stderr, "pipeline_bench: the application did not start serving (exit %d)\n%s",
                     record.exit_status, record.console_err.c_str());
        return 1;
    }
    // The halves add up for odd counts too: 21 runs give 11 before and 10 after, and a single run
    // is made before the application only.
    const std::vector<double> after = model_runtime_times(options.run.run_dir, options.runs / 2);
    own_inference.insert(own_inference.end(), after.begin(), after.end());

    // The window is in microseconds of the monotonic clock. Camera stamps, arrival times and
    // converted log stamps are all compared with it directly.
    const int64_t from = record.window_start_us;
    const int64_t to = record.window_end_us;
    const double seconds = static_cast<double>(to - from) / 1e6;
    auto inside = [&](int64_t t) { return t >= from && t <= to; };

    const std::vector<TruthFrame> truth = parse_truth(record.truth_text);
    size_t camera_frames = 0;
    uint64_t first_sequence = 0, last_sequence = 0;
    for (const TruthFrame& f : truth) {
        if (!inside(f.timestamp_us)) continue;
        // The first and last sequence numbers inside the window are kept for the loss count below,
        // which relies on the truth file listing frames in sequence order.
        if (camera_frames++ == 0) first_sequence = f.sequence;
        last_sequence = f.sequence;
    }
    // Gaps in the sequence are lost frames: 100, 101 and 103 give 103 - 100 + 1 - 3 = 1. Without
    // the test for zero frames an empty window would report one lost frame. Losses before the
    // first or after the last frame in the window are not seen.
    const uint64_t camera_lost =
        camera_frames > 0 ? last_sequence - first_sequence + 1 - camera_frames : 0;

    // The offset brings the log's wall-clock stamps onto the monotonic clock. Cycles outside the
    // window stay in this list, because the latency measurement gets the full list together with
    // the bounds.
    const std::vector<CycleTimes> all_cycles =
        parse_log(record.log_text, record.realtime_minus_monotonic_us);
    std::vector<double> pre, inf, post, total;
    for (const CycleTimes& c : all_cycles) {
        // A cycle belongs to the window by its log stamp alone, so one that began shortly before
        // the window counts with its full times.
        if (!inside(c.time_us)) continue;
        pre.push_back(c.pre_ms);
        inf.push_back(c.inf_ms);
        post.push_back(c.post_ms);
        total.push_back(c.total_ms);
    }

    size_t passes = 0, distinct = 0;
    size_t previous_hash = 0;
    for (const ReceivedFrame& f : record.frames) {
        if (!inside(f.time_us)) continue;
        ++passes;
        // Only neighbours are compared: pictures A A B A give 4 passes and 3 distinct. The test
        // for the first pass counts it even if its hash equals the initial 0.
        if (passes == 1 || f.hash != previous_hash) ++distinct;
        previous_hash = f.hash;
    }

    size_t bad_documents = 0;
    const std::vector<DocumentBoxes> documents = parse_documents(record.documents, bad_documents);
    // Two separate estimates of the same delay: this one goes through the log's cycles, the next
    // one through the box positions without using the log.
    const CycleLatency cycle_latency =
        measure_cycle_latency(truth, all_cycles, documents, from, to);
    const LatencyResult box_latency = measure_latency(truth, documents, from, to);

    const double camera_fps = static_cast<double>(camera_frames) / seconds;
    const double analysed_fps = static_cast<double>(pre.size()) / seconds;
    const double presented_fps = static_cast<double>(distinct) / seconds;
    const double pass_rate = static_cast<double>(passes) / seconds;
    const double own_ms = percentile(own_inference, 50);
    double busy_ms = 0;
    for (double t : total) busy_ms += t;
    const double mean_cycle_ms = total.empty() ? 0 : busy_ms / static_cast<double>(total.size());
    // Back-to-back cycles at this run's stage times: the most the analysis could reach here.
    const double model_bound_fps =
        mean_cycle_ms > 0 ? std::min(CAMERA_FPS, 1000.0 / mean_cycle_ms) : 0;
    // The time not spent in cycles, shared among them: 20 s with 400 cycles of 40 ms gives (20000
    // - 16000) / 400 = 10 ms each.
    const double idle_ms =
        total.empty() ? 0 : (seconds * 1000 - busy_ms) / static_cast<double>(total.size());
    const double pre_reference_ms = static_cast<double>(hostboard::kpxai_run_time().count());

    std::printf("\npipeline_bench: %.1f s measured, application exit status %d%s\n", seconds,
                record.exit_status, record.exit_status == 0 ? "" : " (expected 0)");
    if (options.run.keep) std::printf("run directory kept: %s\n", record.dir.c_str());
    std::printf("\n");
    row("figure", "measured", "compared against", "ratio");
    row("camera frames delivered /s (truth file)", number("%.2f", camera_fps), "camera's 30 fps",
        number("%.2f", camera_fps / CAMERA_FPS));
    row("  frames the camera had no buffer for", number("%.0f", static_cast<double>(camera_lost)),
        "", "");
    row("analysed frames /s (cycles in the log)", number("%.2f", analysed_fps), "camera's 30 fps",
        number("%.2f", analysed_fps / CAMERA_FPS));
    // The blank name marks a second reference for the figure above. A mean total of 50 ms gives a
    // bound of 20 per second, while 25 ms would give 40 and is capped at 30.
    row("", "", "back-to-back cycles min(30, 1000/mean total) " + number("%.2f", model_bound_fps),
        number("%.2f", model_bound_fps > 0 ? analysed_fps / model_bound_fps : 0));
    row("  inference thread idle per cycle ms (mean)", number("%.1f", idle_ms),
        "waits for the next camera frame, up to 33 ms", "");
    row("presented frames /s (distinct JPEGs received)", number("%.2f", presented_fps),
        "camera's 30 fps", number("%.2f", presented_fps / CAMERA_FPS));
    row("  server passes /s (JPEG messages received)", number("%.2f", pass_rate),
        "camera's 30 fps (the server's pass is 33 ms)", number("%.2f", pass_rate / CAMERA_FPS));
    row("pre-processing ms, median / p95", median_p95(pre),
        "accelerator run time set: " + number("%.0f", pre_reference_ms) + " ms",
        number("%.2f", pre_reference_ms > 0 ? percentile(pre, 50) / pre_reference_ms : 0));
    row("inference ms, median / p95", median_p95(inf),
        "model runtime alone: " + median_p95(own_inference) + " ms",
        number("%.2f", own_ms > 0 ? percentile(inf, 50) / own_ms : 0));
    row("post-processing ms, median / p95", median_p95(post), "", "");
    // The ratio shows what the other stages add to the bare model: a total of 60 ms against 40 ms
    // alone gives 1.50.
    row("total AI time ms, median / p95", median_p95(total),
        "model runtime alone: " + number("%.1f", own_ms) + " ms",
        number("%.2f", own_ms > 0 ? percentile(total, 50) / own_ms : 0));
    const double total_median = percentile(total, 50);
    row("latency camera frame -> JSON ms, median / p95", median_p95(cycle_latency.latency_ms),
        "pre+inf+post median: " + number("%.1f", total_median) + " ms",
        number("%.2f",
               total_median > 0 ? percentile(cycle_latency.latency_ms, 50) / total_median : 0));
    // This row and the next split the latency around the cycle. Medians of parts need not add up
    // to the median of the whole.
    row("  frame time stamp -> start of its cycle", median_p95(cycle_latency.to_analysis_ms), "",
        "");
    row("  end of its cycle -> JSON received", median_p95(cycle_latency.to_document_ms),
        "image thread + server pass (33 ms)", "");
    // Without a match there is no latency to summarise, so a dash is printed instead of a number
    // that could pass for a measurement.
    if (box_latency.matched > 0)
        row("  cross-check through the boxes", median_p95(box_latency.latency_ms),
            number("%.0f", static_cast<double>(box_latency.matched)) + " documents matched", "");
    else
        row("  cross-check through the boxes", "-", "no box detected in this run", "");

    std::printf(
        "\nCounts: %zu camera frames, %zu analysed, %zu JPEG messages (%zu distinct), %zu JSON "
        "documents (%zu unreadable), %zu of %zu cycles traced to a frame and a document, model "
        "runtime alone %zu runs.\n",
        camera_frames, pre.size(), passes, distinct, record.documents.size(), bad_documents,
        cycle_latency.matched, cycle_latency.cycles, own_inference.size());
    // The two variables are read after the worker wait setting at the start of main. A missing one
    // is replaced by text, since a null pointer must not reach %s.
    std::printf(
        "Model runtime alone: Run(%d) on the run directory's model in this process, half "
        "the runs before and half after the application, OMP_WAIT_POLICY=%s, "
        "GOMP_SPINCOUNT=%s.\n",
        ORVA_FREQ_FACTOR,
        std::getenv("OMP_WAIT_POLICY") ? std::getenv("OMP_WAIT_POLICY") : "unset",
        std::getenv("GOMP_SPINCOUNT") ? std::getenv("GOMP_SPINCOUNT") : "unset");
    std::printf(
        "\nHow the latency is measured: the host board's camera writes, per delivered frame, its\n"
        "sequence number, plates, buffer time stamp and delivery time (CLOCK_MONOTONIC) to the\n"
        "truth file; the \"json\" client stamps every document on arrival with the same clock.\n"
        "Per cycle of the log: its \"Total AI Time\" line is written at the end of the cycle, so\n"
        "that stamp minus the total gives the start of its pre-processing; the capture thread\n"
        "hands a frame over as soon as it is dequeued, so the analysed frame is the last one\n"
        "delivered before that start (3 ms tolerance; the next frame is 33 ms later). The first\n"
        "document received after the cycle's end whose inf and post equal the cycle's carries\n"
        "its detections (the detections are replaced between those two; pre already belongs to\n"
        "the next cycle once that one has begun). Latency = arrival of that\n"
        "document - time stamp of that frame: the wait for the hand-over, pre-processing,\n"
        "inference, post-processing, the image thread's next picture, the server's 33 ms pass\n"
        "and the loopback socket. Log stamps are whole milliseconds (about +-1 ms).\n"
        "Cross-check: a document whose boxes differ from the previous one is matched to the frame\n"
        "of the 3 s before it whose plates fit its boxes best (greedy overlaps, fit >= 0.5);\n"
        "%zu new box sets, %zu empty, %zu matched, median fit %.2f; plates move %.1f px per\n"
        "frame, so a box error of that size shifts a match by one frame.\n",
        box_latency.new_detections, box_latency.empty, box_latency.matched,
        box_latency.median_match_iou, box_latency.median_motion_px);
    if (own_inference.empty()) std::printf("The model did not load for the runtime's own time.\n");
    // The application's own error and warning lines, if any (the model loader's progress lines
    // on the same stream are left out).
    std::istringstream err_lines(record.console_err);
    // rfind with position 0 can match only at the start of the line, so a tag further inside a
    // line does not count.
    for (std::string line; std::getline(err_lines, line);)
        if (line.rfind("[ERROR]", 0) == 0 || line.rfind("[WARNING]", 0) == 0)
            std::printf("application: %s\n", line.c_str());
    return record.exit_status == 0 ? 0 : 1;
}
