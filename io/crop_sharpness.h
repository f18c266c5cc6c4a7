// How sharp the plate reader's 128x32 crop of a view is: the mean size of its Laplacian over its
// contrast. A plate seen small is stretched to the crop and comes out soft, a blurred one too, so
// the measure ranks views by both their size and their focus.
#pragma once

// The crop's mean absolute 4-neighbour Laplacian over its standard deviation: unchanged by the
// crop's brightness and contrast, 0 for a flat crop. `input` holds 128 * 32 floats, row by row.
float crop_sharpness(const float* input);
