/*
 * Turns the bin distributions of one grid scale into boxes in the caller's planes, without heap
 * allocation. decode_boxes has expected_bins fill each plane with one side's distances, by the
 * vector kernel as far as it goes and by expected_bin for the remaining cells, then overwrites
 * them in place with centre and size.
 */
#include "postproc/dfl_fast.h"

#include "postproc/dfl_simd.h"
#include "postproc/expected_bin.h"
#include "postproc/output_buffers.h"

int dfl_grid_for_count(unsigned count) {
    switch (count) {
        case DFL80_SIZE:
            return 80;
        case DFL40_SIZE:
            return 40;
        case DFL20_SIZE:
            return 20;
        default:
            return 0;
    }
}

// Expected bin index of one side for every cell.
static void expected_bins(const float* bins, int cells, float* d) {
    static const DflKernel* const kernel = dfl_kernel();
    // Without a kernel done is 0 and the scalar loop below does every cell.
    const int done = kernel ? static_cast<int>(kernel->expected_bins(bins, cells, d)) : 0;
    for (int c = done; c < cells; ++c) d[c] = expected_bin(bins + c, cells);
}

void decode_boxes(const float* in, int grid, float* out, int plane_stride) {
    const int cells = grid * grid;
    // The four distances go first into the output planes themselves, then become the box.
    for (int k = 0; k < BOX_SIDES; ++k) {
        expected_bins(in + DFL_BINS * k * cells, cells, out + k * plane_stride);
    }
    // The division is in integers, and grid must not be 0, which dfl_grid_for_count returns for an
    // unknown count.
    const float stride = static_cast<float>(NET_INPUT_SIZE / grid);
    float* cx = out;
    float* cy = out + plane_stride;
    float* w = out + 2 * plane_stride;
    float* h = out + 3 * plane_stride;
    for (int r = 0; r < grid; ++r) {
        const float anchor_y = r + 0.5f;
        for (int q = 0; q < grid; ++q) {
            const int cell = r * grid + q;
            const float anchor_x = q + 0.5f;
            // All four distances are read before the writes below replace them. In column 3,
            // distances 1 and 2 give x1 = 2.5 and x2 = 5.5, so centre 4 and width 3 before
            // scaling.
            const float x1 = anchor_x - cx[cell];
            const float y1 = anchor_y - cy[cell];
            const float x2 = w[cell] + anchor_x;
            const float y2 = h[cell] + anchor_y;
            cx[cell] = (x2 + x1) * 0.5f * stride;
            cy[cell] = (y2 + y1) * 0.5f * stride;
            w[cell] = (x2 - x1) * stride;
            h[cell] = (y2 - y1) * stride;
        }
    }
}
