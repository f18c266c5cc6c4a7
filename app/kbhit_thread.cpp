#include "app/kbhit_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/stop_signals.h"
#include "app/termination.h"

namespace {

const char* const stars = "************************************************";

void end_thread(int saved_flags) {
    // Standard input's flags belong to the shell too: leaving it non-blocking breaks the shell
    // after the program ends, so the previous flags are put back.
    if (saved_flags != -1) fcntl(STDIN_FILENO, F_SETFL, saved_flags);
    printf("Key Hit Thread Terminated\n");
    pthread_exit(nullptr);
}

}  // namespace

void* R_Kbhit_Thread(void*) {
    // One call, so that no other thread's line lands between the greeting and its banner.
    printf("Key Hit Thread Starting\n%s\n* Press ENTER key to quit. *\n%s\n", stars, stars);

    const int saved_flags = fcntl(STDIN_FILENO, F_GETFL);
    errno = 0;
    if (fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) == -1) {
        fprintf(stderr, "[ERROR] Failed to run fctnl(): errno=%d\n", errno);
        request_termination();
        end_thread(-1);
    }
    for (;;) {
        if (termination_test() != LoopState::running) end_thread(saved_flags);
        if (stop_signal_received()) {
            printf("Stop signal received.\n");
            request_termination();
            end_thread(saved_flags);
        }
        if (getc(stdin) != EOF) {
            printf("key Detected.\n");
            request_termination();
            end_thread(saved_flags);
        }
        usleep(1000);
    }
}
