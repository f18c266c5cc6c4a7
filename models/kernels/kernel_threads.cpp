/*
 * Sets the OpenMP thread count for the span of a kernel call and restores the caller's count
 * afterwards.
 */
#include "models/kernels/kernel_threads.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace kernels {

// Half the processors, but no fewer than 2 once there are 3: 8 gives 4, 3 gives 2, 0 gives 1.
int ThreadsForProcessors(int processors) {
    if (processors <= 2) return std::max(processors, 1);
    return std::max(processors / 2, 2);
}

namespace {

int ProcessorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return omp_get_num_procs();
}

}  // namespace

int KernelThreads() {
    // Settled once, on the first call; later changes to the environment have no effect.
    static const int threads = std::getenv("OMP_NUM_THREADS") != nullptr
                                   ? omp_get_max_threads()
                                   : ThreadsForProcessors(ProcessorsAvailable());
    return threads;
}

KernelThreadScope::KernelThreadScope() : previous_(omp_get_max_threads()) {
    omp_set_num_threads(KernelThreads());
}

KernelThreadScope::~KernelThreadScope() { omp_set_num_threads(previous_); }

}  // namespace kernels
