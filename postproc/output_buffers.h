// Network geometry and the buffers between the model runtime and the detection list.
#pragma once

// Network input 640 x 640; three scales with strides 8, 16 and 32 (grids 80, 40 and 20).
constexpr int NET_INPUT_SIZE = 640;
constexpr int DFL_BINS = 16;
constexpr int BOX_SIDES = 4;
constexpr int CELLS80 = 80 * 80;
constexpr int CELLS40 = 40 * 40;
constexpr int CELLS20 = 20 * 20;
// One anchor per cell, stride-8 cells first, then stride-16, then stride-32.
constexpr int NUM_ANCHORS = CELLS80 + CELLS40 + CELLS20;
constexpr int DFL_CHANNELS = BOX_SIDES * DFL_BINS;
// Element counts of the box distribution outputs: 64 channels of S x S.
constexpr int DFL80_SIZE = DFL_CHANNELS * CELLS80;
constexpr int DFL40_SIZE = DFL_CHANNELS * CELLS40;
constexpr int DFL20_SIZE = DFL_CHANNELS * CELLS20;
// Decoded buffer: planes centre x, centre y, width, height, class probability, each in anchor
// order; the buffer has room for 65 values per anchor, of which the first five planes are used.
constexpr int DECODED_PLANES = 5;
constexpr int KPXAI_OUTPUT_BUF_SIZE = NUM_ANCHORS * 65;

// Raw network outputs, channel-major then row-major (cell index r * S + q).
extern float output_class80[CELLS80];
extern float output_class40[CELLS40];
extern float output_class20[CELLS20];
extern float output_dfl80[DFL80_SIZE];
extern float output_dfl40[DFL40_SIZE];
extern float output_dfl20[DFL20_SIZE];

extern float kpxai_output_buf[KPXAI_OUTPUT_BUF_SIZE];
