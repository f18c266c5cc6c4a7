/*
 * Checks the termination state about once a millisecond; a state other than running ends the loop,
 * and only a request gives 0.
 */
#include "app/main_process.h"

#include <unistd.h>

#include <cstdio>

#include "app/termination.h"

int8_t R_Main_Process() {
    printf("Main Loop Starts\n");
    for (;;) {
        const LoopState state = termination_test();
        if (state != LoopState::running) {
            printf("Main Process Terminated\n");
            return state == LoopState::terminate_requested ? 0 : 1;
        }
        usleep(1000);
    }
}
