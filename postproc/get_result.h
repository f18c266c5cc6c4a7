#pragma once

// Copies the model's outputs into the raw output buffers, choosing each buffer by the output's
// element count. 0 on success, -1 when an output is not floating point.
int get_result();
