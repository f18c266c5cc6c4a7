#include "app/worker_wait.h"

#include <unistd.h>

#include <cstdlib>

void shorten_worker_waits(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr)
        return;
    setenv("GOMP_SPINCOUNT", "100000", 1);
    execv("/proc/self/exe", argv);
    // Not started again: the program runs on, its workers waiting as the library chose.
}
