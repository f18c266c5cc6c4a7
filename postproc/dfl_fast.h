// Fused DFL decoding of one scale, straight into the decoded planes.
#pragma once

// Grid size S for a box distribution element count: 80, 40, 20, or 0 for any other count.
int dfl_grid_for_count(unsigned count);

// Decodes one scale's box distributions (grid x grid cells) into four planes at out,
// plane_stride floats apart: centre x, centre y, width, height in pixels. Gives exactly the
// values of DFL::split_dfl without its temporary arrays.
void decode_boxes(const float* in, int grid, float* out, int plane_stride);
