// Expected bin index of one box side: the softmax-weighted mean of the bin indices 0 to 15.
#pragma once

// v points at bin 0 of one side of one cell; the 16 bins lie step floats apart. The maximum
// subtracted before the exponentials never goes below -1e9. Single precision throughout, sums
// taken in bin order.
float expected_bin(const float* v, int step);
