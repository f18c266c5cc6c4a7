/*
 * Joins threads with a time limit and keeps a lasting record of failures reported through
 * join_or_report.
 */
#include "app/wait_join.h"

#include <time.h>

#include <cstdio>

namespace {
bool any_join_failed = false;  // main thread only
}

int8_t wait_join(pthread_t* thread, uint32_t seconds) {
    // The timed join takes an absolute time, so the limit is added to the current clock reading.
    timespec deadline{};
    const int clock_result = clock_gettime(CLOCK_REALTIME, &deadline);
    if (clock_result != 0) return static_cast<int8_t>(clock_result);
    deadline.tv_sec += seconds;
    return static_cast<int8_t>(pthread_timedjoin_np(*thread, nullptr, &deadline));
}

int8_t join_or_report(pthread_t* thread, uint32_t seconds, const char* message) {
    const int8_t result = wait_join(thread, seconds);
    if (result != 0) {
        fputs(message, stderr);
        any_join_failed = true;
    }
    return result;
}

// Stays true after one failure, even if later joins succeed.
bool join_failed() { return any_join_failed; }
