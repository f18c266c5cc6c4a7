/*
 * Decodes three grid scales into four box planes and one probability plane, each NUM_ANCHORS long.
 * DFL_Proc sends the distributions to decode_boxes and the scores through sigmoid_process, giving
 * a scale the same anchor offset in every plane. split_dfl reaches the same box values for one
 * scale through temporary arrays, from expected bins to corners to centre and size, and
 * dfl_process copies its result out.
 */
#include "postproc/dfl_proc_yolov6.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "postproc/dfl_fast.h"
#include "postproc/expected_bin.h"
#include "postproc/output_buffers.h"

DFL dfl;

void DFL::DFL_Proc(float* dfl80, float* dfl40, float* dfl20, float* cls80, float* cls40,
                   float* cls20, float* out) {
    // Each scale is decoded straight into its place in the planes, without temporaries; the
    // values are those of dfl_process and the block assembly.
    float* boxes = out;
    float* probs = out + BOX_SIDES * NUM_ANCHORS;
    // Anchors 0 to 6399 come from the 80 grid, 6400 to 7999 from the 40 grid and the last 400 from
    // the 20 grid. The same order must hold for the scores below.
    decode_boxes(dfl80, 80, boxes, NUM_ANCHORS);
    decode_boxes(dfl40, 40, boxes + CELLS80, NUM_ANCHORS);
    decode_boxes(dfl20, 20, boxes + CELLS80 + CELLS40, NUM_ANCHORS);
    sigmoid_process(cls80, CELLS80, probs);
    sigmoid_process(cls40, CELLS40, probs + CELLS80);
    sigmoid_process(cls20, CELLS20, probs + CELLS80 + CELLS40);
}

void DFL::dfl_process(float* in, unsigned count, float* dst) {
    // Only an accepted count has a result to copy; any other gives an empty array.
    const bool accepted = dfl_grid_for_count(count) != 0;
    // A count of 0 makes split_dfl return an empty array, which still has to be deleted; dst then
    // stays untouched.
    float* planes = split_dfl(in, accepted ? static_cast<int>(count) : 0);
    if (accepted) memcpy(dst, planes, count / DFL_BINS * sizeof(float));
    delete[] planes;
}

float* DFL::split_dfl(float* in, int count) {
    const int grid = count > 0 ? dfl_grid_for_count(static_cast<unsigned>(count)) : 0;
    if (grid == 0) return new float[0];
    const int cells = grid * grid;
    float* distance[BOX_SIDES];
    for (int k = 0; k < BOX_SIDES; ++k) {
        distance[k] = new float[cells];
        for (int cell = 0; cell < cells; ++cell) {
            // Bins of a cell lie cells floats apart, and each side takes DFL_BINS * cells floats.
            distance[k][cell] = expected_bin(in + DFL_BINS * k * cells + cell, cells);
        }
    }
    float* x1 = stage_sub_0(distance[0], grid, grid);
    float* y1 = stage_sub_1(distance[1], grid, grid);
    float* x2 = stage_add_0(distance[2], grid, grid);
    float* y2 = stage_add_1(distance[3], grid, grid);
    const float stride = static_cast<float>(NET_INPUT_SIZE / grid);
    // These planes are packed, cells floats apart, unlike those of DFL_Proc.
    float* planes = new float[BOX_SIDES * cells];
    for (int cell = 0; cell < cells; ++cell) {
        // The operations and their order match decode_boxes; regrouping them could change the
        // rounding.
        planes[cell] = (x2[cell] + x1[cell]) * 0.5f * stride;
        planes[cells + cell] = (y2[cell] + y1[cell]) * 0.5f * stride;
        planes[2 * cells + cell] = (x2[cell] - x1[cell]) * stride;
        planes[3 * cells + cell] = (y2[cell] - y1[cell]) * stride;
    }
    // planes is left out because it passes to the caller.
    for (float* temporary : {distance[0], distance[1], distance[2], distance[3], x1, y1, x2, y2}) {
        delete[] temporary;
    }
    return planes;
}

// For a very negative x, exp(-x) becomes infinite and the result is 0; for a large x it tends to
// 1.
double DFL::sigmoid(double x) { return 1 / (exp(-x) + 1); }

void DFL::sigmoid_process(float* src, unsigned count, float* dst) {
    // The work is done in double and rounded to float once, at the end.
    for (unsigned i = 0; i < count; ++i) dst[i] = static_cast<float>(sigmoid(src[i]));
}

float* DFL::stage_sub_0(float* v, int rows, int cols) {
    float* out = new float[static_cast<size_t>(rows) * cols];
    for (int i = 0; i < rows; ++i) {
        // The column sets the anchor here, for the left edge; stage_sub_1 uses the row, for the
        // top edge.
        for (int k = 0; k < cols; ++k) out[i * cols + k] = (k + 0.5f) - v[i * cols + k];
    }
    return out;
}

float* DFL::stage_sub_1(float* v, int rows, int cols) {
    float* out = new float[static_cast<size_t>(rows) * cols];
    for (int i = 0; i < rows; ++i) {
        for (int k = 0; k < cols; ++k) out[i * cols + k] = (i + 0.5f) - v[i * cols + k];
    }
    return out;
}

float* DFL::stage_add_0(float* v, int rows, int cols) {
    float* out = new float[static_cast<size_t>(rows) * cols];
    for (int i = 0; i < rows; ++i) {
        for (int k = 0; k < cols; ++k) out[i * cols + k] = v[i * cols + k] + (k + 0.5f);
    }
    return out;
}

float* DFL::stage_add_1(float* v, int rows, int cols) {
    float* out = new float[static_cast<size_t>(rows) * cols];
    for (int i = 0; i < rows; ++i) {
        for (int k = 0; k < cols; ++k) out[i * cols + k] = v[i * cols + k] + (i + 0.5f);
    }
    return out;
}
