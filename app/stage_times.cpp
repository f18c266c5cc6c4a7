/*
 * Defines the shared stage times and the arithmetic that measures and rounds them.
 */
#include "app/stage_times.h"

#include <cmath>
#include <cstdint>

std::atomic<double> pre_time{0.0};
std::atomic<double> ai_time{0.0};
std::atomic<double> post_time{0.0};

double elapsed_ms(const timespec& start, const timespec& end) {
    const int64_t seconds = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec);
    // May be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    const int64_t nanoseconds =
        static_cast<int64_t>(end.tv_nsec) - static_cast<int64_t>(start.tv_nsec);
    return static_cast<double>(seconds) * 1000 + static_cast<double>(nanoseconds) * 0.000001;
}

double display_time(double v) { return std::round(v * 10) * 0.1; }
