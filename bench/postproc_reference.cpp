/*
 * Post-processes one frame in plain scalar steps, as the yardstick for the faster implementation's
 * results and speed. Control runs through three calls in a fixed order: each of the six tensors is
 * collected into a shared global buffer, those buffers are decoded into one array of five planes
 * over 8400 anchors, and that array is thresholded, suppressed, logged and published in det. The
 * benchmark compares the decoded floats, log text and detections exactly, so a change to
 * arithmetic, list order or wording here shows up as a difference.
 */
#include "bench/postproc_reference.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "postproc/box.h"
#include "postproc/detections.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/float16.h"
#include "postproc/output_buffers.h"

// The element count alone identifies the tensor, so the six calls may come in any order: 80 * 80 *
// 64 = 409600 are box bins, 80 * 80 = 6400 class logits.
int reference_collect_output(int type, const void* data, int64_t count) {
    float* dst;
    if (count == 409600) {
        dst = output_dfl80;
    } else if (count == 102400) {
        dst = output_dfl40;
    } else if (count == 25600) {
        dst = output_dfl20;
    } else if (count == 6400) {
        dst = output_class80;
    } else if (count == 1600) {
        dst = output_class40;
    } else if (count == 400) {
        dst = output_class20;
    } else {
        printf("[WARNING] Unknown output size: %d\n", static_cast<int>(count));
        // An unknown size is warned about and skipped with 0, before the type is looked at; an
        // unsupported type gives -1. Neither writes to a buffer.
        return 0;
    }
    if (type == 1) {
        const unsigned short* half = static_cast<const unsigned short*>(data);
        for (int64_t i = 0; i < count; ++i) dst[i] = float16_to_float32(half[i]);
    } else if (type == 0) {
        const float* single = static_cast<const float*>(data);
        for (int64_t i = 0; i < count; ++i) dst[i] = single[i];
    } else {
        fprintf(stderr, "[ERROR] Output data type : not floating point.\n");
        return -1;
    }
    return 0;
}

// out must hold 5 * 8400 = 42000 floats. Anchors are numbered by grid: 0 to 6399 for 80, 6400 to
// 7999 for 40, 8000 to 8399 for 20.
void reference_dfl_proc(float* dfl80, float* dfl40, float* dfl20, float* cls80, float* cls40,
                        float* cls20, float* out) {
    DFL d;
    float* a80 = new float[4 * 6400];
    float* a40 = new float[4 * 1600];
    float* a20 = new float[4 * 400];
    d.dfl_process(dfl80, 409600, a80);
    d.dfl_process(dfl40, 102400, a40);
    d.dfl_process(dfl20, 25600, a20);
    float* p80 = new float[6400];
    float* p40 = new float[1600];
    float* p20 = new float[400];
    d.sigmoid_process(cls80, 6400, p80);
    d.sigmoid_process(cls40, 1600, p40);
    d.sigmoid_process(cls20, 400, p20);
    float* boxes = new float[4 * 8400];
    // Joins the grids plane by plane. For k = 1, value 2 of the 40 grid moves from a40[1602] to
    // boxes[8400 + 6402].
    for (int k = 0; k < 4; ++k) {
        float* plane = boxes + k * 8400;
        for (int i = 0; i < 6400; ++i) plane[i] = a80[k * 6400 + i];
        for (int i = 0; i < 1600; ++i) plane[6400 + i] = a40[k * 1600 + i];
        for (int i = 0; i < 400; ++i) plane[8000 + i] = a20[k * 400 + i];
    }
    float* scores = new float[8400];
    for (int i = 0; i < 6400; ++i) scores[i] = p80[i];
    for (int i = 0; i < 1600; ++i) scores[6400 + i] = p40[i];
    for (int i = 0; i < 400; ++i) scores[8000 + i] = p20[i];
    // Boxes fill 0 to 33599, scores 33600 to 41999.
    for (int i = 0; i < 4 * 8400; ++i) out[i] = boxes[i];
    for (int i = 0; i < 8400; ++i) out[4 * 8400 + i] = scores[i];
    for (float* temporary : {a80, a40, a20, p80, p40, p20, boxes, scores}) delete[] temporary;
}

void reference_post_proc(float* buf) {
    float records[8400][5];
    for (int n = 0; n < 8400; ++n) {
        // Turns planes into one record per anchor: x, y, w, h, score.
        for (int p = 0; p < 5; ++p) records[n][p] = buf[p * 8400 + n];
    }
    std::vector<detection> list;
    for (int n = 0; n < 8400; ++n) {
        // Strictly greater, so a score of exactly 0.5, logit 0, is dropped.
        if (records[n][4] > 0.5f) {
            detection d;
            d.bbox = {records[n][0], records[n][1], records[n][2], records[n][3]};
            d.c = 0;
            d.prob = records[n][4];
            list.push_back(d);
        }
    }
    filter_boxes_nms(list, static_cast<int>(list.size()), 0.5f);
    int count = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        // Suppressed boxes stay in the list with probability 0. The logged number is the list
        // position, so numbers can have gaps: 1 and 3 with a count of 2.
        if (list[i].prob == 0) continue;
        spdlog::info(" Bounding Box Number : {}", i + 1);
        spdlog::info(" Bounding Box        : (X, Y, W, H) = ({}, {}, {}, {})",
                     static_cast<int>(list[i].bbox.x), static_cast<int>(list[i].bbox.y),
                     static_cast<int>(list[i].bbox.w), static_cast<int>(list[i].bbox.h));
        spdlog::info(" Detected Class      : {} (Class {})", label_file_map[list[i].c], list[i].c);
        // Rounds to a tenth of a percent: 0.9241 becomes 924, then 92.4.
        spdlog::info(" Probability         : {} %", roundf(list[i].prob * 1000) * 0.1f);
        ++count;
    }
    spdlog::info(" Bounding Box Count  : {}", count);
    // Replaces the whole list under the lock, suppressed entries included; a frame without
    // candidates leaves det empty.
    mtx.lock();
    det.clear();
    for (const detection& d : list) det.push_back(d);
    mtx.unlock();
}
