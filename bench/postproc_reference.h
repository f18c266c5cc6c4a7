// Post-processing of one frame done literally step by step, with every temporary array and copy:
// the reference that the benchmark times the system's post-processing against.
#pragma once

#include <cstdint>

int reference_collect_output(int type, const void* data, int64_t count);
void reference_dfl_proc(float* dfl80, float* dfl40, float* dfl20, float* cls80, float* cls40,
                        float* cls20, float* out);
void reference_post_proc(float* buf);
