// How sharp the plate reader's 128x32 crop of a view is: the mean size of its Laplacian over its
// contrast. A plate seen small is stretched to the crop and comes out soft, a blurred one too, so
// the measure ranks views by both their size and their focus.
#pragma once

// The mean absolute Laplacian of the crop smoothed by a Gaussian of 1 pixel (so that pixel noise
// does not pass for detail), over the crop's standard deviation plus a tenth of the luma range
// (so that dim or hazy views rank below clear ones, and a flat noisy crop stays near 0). The same
// at any brightness; 0 for a flat crop. `input` holds 128 * 32 floats in 0..1, row by row.
float crop_sharpness(const float* input);
