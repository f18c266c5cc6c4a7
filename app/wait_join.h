#pragma once

#include <pthread.h>

#include <cstdint>

// Joins thread within `seconds` of the real-time clock. 0 when joined; otherwise the failed clock
// read's or the timed join's result (ETIMEDOUT on time-out), narrowed to 8 bits.
int8_t wait_join(pthread_t* thread, uint32_t seconds);

// wait_join that writes `message` to standard error when the join fails and remembers the failure.
int8_t join_or_report(pthread_t* thread, uint32_t seconds, const char* message);
// Whether some join failed: that thread may still be running.
bool join_failed();
