#include "app/inference_thread.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/detection_events.h"
#include "app/handover.h"
#include "app/plate_reader.h"
#include "app/plate_reading.h"
#include "app/stage_times.h"
#include "app/termination.h"
#include "app/track_events.h"
#include "io/run_stats.h"
#include "postproc/detections.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/get_result.h"
#include "postproc/output_buffers.h"
#include "postproc/post_proc.h"
#include "runtime/KeloKpxRuntimeWrapper.h"
#include "runtime/PreRuntimeM7K.h"

extern KeloKpxRuntimeWrapper runtime;
extern PlateReader plate_reader;

namespace {

timespec pre_start_time, pre_end_time, inf_start_time, inf_end_time, post_start_time, post_end_time;

// The analysed camera picture, kept for the plate reader and the event pictures after kpxai_buf
// is handed back.
constexpr size_t CAMERA_FRAME_BYTES = 640 * 480 * 2;
std::vector<uint8_t> analysed_picture;
TrackEvents track_events;

// The message on standard error, and the last error of the operators' pages; false.
bool fail(const std::string& message) {
    fprintf(stderr, "[ERROR] %s\n", message.c_str());
    g_stats.error(message);
    return false;
}

bool read_clock(timespec* stamp, const char* failure) {
    return timespec_get(stamp, TIME_UTC) != 0 || fail(failure);
}

uint64_t live_detections() {
    std::lock_guard lock(mtx);
    uint64_t live = 0;
    for (const detection& d : det) live += d.prob != 0.0f;
    return live;
}

// Steps of one cycle after the frame arrived; false after a failure's message.
bool run_cycle(s_preproc_param_t& param) {
    void* out = nullptr;
    uint32_t out_size = 0;
    param.input_address = capture_address;

    if (!read_clock(&pre_start_time, "Failed to get Pre-process Start Time"))
        return false;
    if (preruntime.Pre(&param, &out, &out_size) > 0)
        return fail("Failed to run Pre-processing Runtime Pre()");
    if (!read_clock(&pre_end_time, "Failed to Get Pre-process End Time")) return false;
    runtime.SetInput<float>(0, static_cast<const float*>(out));
    const double pre = elapsed_ms(pre_start_time, pre_end_time);
    pre_time.store(pre, std::memory_order_relaxed);

    if (!read_clock(&inf_start_time, "Failed to get Inference Start Time")) return false;
    runtime.Run(kpxai_freq);
    if (!read_clock(&inf_end_time, "Failed to Get Inference End Time")) return false;
    const double ai = elapsed_ms(inf_start_time, inf_end_time);
    ai_time.store(ai, std::memory_order_relaxed);

    if (!read_clock(&post_start_time, "Failed to get Post-process Start Time")) {
        return false;
    }
    // The model has consumed its input: the capture thread may refill kpxai_buf while this cycle
    // decodes; the plate reader and the event pictures use a copy of the picture.
    const bool picture = capture_picture != nullptr;
    if (picture) {
        analysed_picture.resize(CAMERA_FRAME_BYTES);
        memcpy(analysed_picture.data(), capture_picture, CAMERA_FRAME_BYTES);
    }
    const bool reading = plate_reader.loaded() && picture;
    inference_start.store(false, std::memory_order_release);
    if (get_result() != 0) return fail("Failed to get result from memory.");
    dfl.DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40,
                 output_class20, kpxai_output_buf);
    R_Post_Proc(kpxai_output_buf);
    if (reading) read_track_plates(plate_reader, plate_tracks, analysed_picture.data());
    const std::vector<Track> ended = plate_tracks.take_ended();
    log_ended_tracks(ended);
    detection_events_post(track_events.cycle(plate_tracks.live(), ended,
                                             picture ? analysed_picture.data() : nullptr,
                                             CAMERA_FRAME_BYTES));
    if (!read_clock(&post_end_time, "Failed to Get R_Post_Proc End Time")) return false;
    const double post = elapsed_ms(post_start_time, post_end_time);
    post_time.store(post, std::memory_order_relaxed);
    g_stats.cycleDone(pre, ai, post, live_detections());
    return true;
}

// Errors raised by the model runtime end the thread like any other failure of the cycle.
bool run_cycle_catching(s_preproc_param_t& param) {
    try {
        return run_cycle(param);
    } catch (const std::exception& error) {
        return fail(std::string("Model runtime error: ") + error.what());
    }
}

void log_stage_times() {
    const double pre = pre_time.load(std::memory_order_relaxed);
    const double ai = ai_time.load(std::memory_order_relaxed);
    const double post = post_time.load(std::memory_order_relaxed);
    spdlog::info("Total AI Time  : {} [ms]", display_time((ai + pre) + post));
    spdlog::info("PreProcess     : {} [ms]", display_time(pre));
    spdlog::info("Inference      : {} [ms]", display_time(ai));
    spdlog::info("PostProcess: {} [ms]", display_time(post));
}

[[noreturn]] void end_thread() {
    // The tracks still in view end with the thread: each gets its log line and its end event.
    plate_tracks.end_all();
    const std::vector<Track> ended = plate_tracks.take_ended();
    log_ended_tracks(ended);
    detection_events_post(track_events.cycle(plate_tracks.live(), ended, nullptr, 0));
    printf("AI Inference Thread Terminated\n");
    pthread_exit(nullptr);
}

}  // namespace

void* R_Inf_Thread(void*) {
    printf("Inference Thread Starting\n");
    printf("Inference Loop Starting\n");
    s_preproc_param_t param;  // every field unset; only input_address changes
    int cycle = 1;
    for (;;) {
        spdlog::info("[START] Start KPX-AI Inference...");
        spdlog::info("Inference ----------- No. {}", cycle);
        for (;;) {
            if (termination_test() != LoopState::running) end_thread();
            if (inference_start.load(std::memory_order_acquire)) break;
            usleep(1000);
        }
        if (!run_cycle_catching(param)) {
            request_termination();
            end_thread();
        }
        ++cycle;
        log_stage_times();
    }
}
