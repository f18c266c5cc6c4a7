// Stage times of the latest inference cycles in milliseconds, written by the inference thread and
// read by the image thread without a lock, each as a whole value.
#pragma once

#include <atomic>
#include <ctime>

extern std::atomic<double> pre_time;
extern std::atomic<double> ai_time;
extern std::atomic<double> post_time;

// Milliseconds from start to end: whole-second and nanosecond differences as signed integers.
double elapsed_ms(const timespec& start, const timespec& end);

// Display rule for stage times: rounded(v * 10) * 0.1, halves away from zero, multiplied by the
// double 0.1 (so 2.25 becomes 2.3000000000000003).
double display_time(double v);
