/*
 * Gives the raw network outputs and the decoded planes static, zero-initialised storage.
 */
#include "postproc/output_buffers.h"

float output_class80[CELLS80];
float output_class40[CELLS40];
float output_class20[CELLS20];
float output_dfl80[DFL80_SIZE];
float output_dfl40[DFL40_SIZE];
float output_dfl20[DFL20_SIZE];

float kpxai_output_buf[KPXAI_OUTPUT_BUF_SIZE];
