// Termination protocol: the semaphore terminate_req_sem is a one-way latch. Value 1 means running;
// any thread requests termination with a non-blocking decrement, and every loop tests the value at
// the top of each pass.
#pragma once

#include <semaphore.h>

extern sem_t terminate_req_sem;

enum class LoopState {
    running,
    terminate_requested,
    semaphore_error,  // the value could not be read; the message is written, termination requested
};

// The test done at the top of every loop pass.
LoopState termination_test();
// Requests termination; a second request is ignored.
void request_termination();
