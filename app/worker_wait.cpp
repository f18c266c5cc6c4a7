#include "app/worker_wait.h"

#include <unistd.h>

#include <cstdlib>

void make_waiting_workers_sleep(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
    // Not started again: the program runs on, its workers as the threading library chose.
}
