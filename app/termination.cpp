#include "app/termination.h"

#include <cerrno>
#include <cstdio>

sem_t terminate_req_sem;

LoopState termination_test() {
    int value = 0;
    errno = 0;
    if (sem_getvalue(&terminate_req_sem, &value) != 0) {
        fprintf(stderr, "[ERROR] Failed to get Semaphore Value: errno=%d\n", errno);
        request_termination();
        return LoopState::semaphore_error;
    }
    return value == 1 ? LoopState::running : LoopState::terminate_requested;
}

void request_termination() {
    // Never blocks: the first request takes the value from 1 to 0, later ones fail with EAGAIN.
    sem_trywait(&terminate_req_sem);
}
