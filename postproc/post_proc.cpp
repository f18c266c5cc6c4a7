#include "postproc/post_proc.h"

#include <spdlog/spdlog.h>

#include <climits>
#include <cmath>
#include <ctime>

#include "postproc/box.h"
#include "postproc/detections.h"
#include "postproc/output_buffers.h"

namespace {

constexpr float PROB_THRESHOLD = 0.5f;
constexpr float NMS_THRESHOLD = 0.5f;

// Truncation toward zero as the logged pixel value. Values outside int saturate and NaN gives 0,
// where a plain conversion would be undefined.
int truncate_to_int(float v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<float>(INT_MIN)) return INT_MIN;
    if (v >= static_cast<float>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

void log_detection(int number, const detection& d) {
    spdlog::info(" Bounding Box Number : {}", number);
    spdlog::info(" Bounding Box        : (X, Y, W, H) = ({}, {}, {}, {})",
                 truncate_to_int(d.bbox.x), truncate_to_int(d.bbox.y), truncate_to_int(d.bbox.w),
                 truncate_to_int(d.bbox.h));
    spdlog::info(" Detected Class      : {} (Class {})", label_file_map[d.c], d.c);
    spdlog::info(" Probability         : {} %", roundf(d.prob * 1000) * 0.1f);
}

}  // namespace

void R_Post_Proc(float* buf) {
    // The planes are read in place; no regrouped copy is made.
    const float* x = buf;
    const float* y = buf + NUM_ANCHORS;
    const float* w = buf + 2 * NUM_ANCHORS;
    const float* h = buf + 3 * NUM_ANCHORS;
    const float* prob = buf + BOX_SIDES * NUM_ANCHORS;

    std::vector<detection> list;
    for (int n = 0; n < NUM_ANCHORS; ++n) {
        if (prob[n] > PROB_THRESHOLD) list.push_back({{x[n], y[n], w[n], h[n]}, 0, prob[n]});
    }
    filter_boxes_nms(list, static_cast<int>(list.size()), NMS_THRESHOLD);

    int count = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].prob == 0) continue;
        log_detection(static_cast<int>(i) + 1, list[i]);
        ++count;
    }
    spdlog::info(" Bounding Box Count  : {}", count);

    // The frame's plates join their tracks; their labels are published with the list.
    timespec mono{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    timespec_get(&wall, TIME_UTC);
    const double now = static_cast<double>(mono.tv_sec) + mono.tv_nsec * 1e-9;
    const double wall_now = static_cast<double>(wall.tv_sec) + wall.tv_nsec * 1e-9;
    std::vector<PlateLabel> labels = plate_tracks.update(list, now, wall_now);

    std::lock_guard<std::mutex> lock(mtx);
    det.clear();
    det.insert(det.end(), list.begin(), list.end());
    det_labels.swap(labels);
}
