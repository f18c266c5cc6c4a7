// The kernels' thread count: half the processors of a larger machine, the user's OMP_NUM_THREADS
// when set (this test also runs once with it set to 3), and the calling thread's own setting back
// after every kernel call.
#include "models/kernels/kernel_threads.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <cstdlib>

namespace {

using kernels::KernelThreads;
using kernels::KernelThreadScope;
using kernels::ThreadsForProcessors;

TEST(KernelThreads, HalfOfALargerMachine) {
    const struct {
        int processors, threads;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {15, 7}, {16, 8}, {64, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(ThreadsForProcessors(c.processors), c.threads) << c.processors << " processors";
}

TEST(KernelThreads, FollowsTheUsersSettingElseTheProcessorsOfThisProcess) {
    const char* setting = std::getenv("OMP_NUM_THREADS");
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(KernelThreads(),
              setting != nullptr ? std::atoi(setting) : ThreadsForProcessors(CPU_COUNT(&set)));
}

TEST(KernelThreads, ScopeSizesTheTeamsAndGivesTheSettingBack) {
    omp_set_num_threads(KernelThreads() + 5);
    {
        KernelThreadScope scope;
        EXPECT_EQ(omp_get_max_threads(), KernelThreads());
        int team = 0;
#pragma omp parallel
        {
#pragma omp single
            team = omp_get_num_threads();
        }
        EXPECT_EQ(team, KernelThreads());
    }
    EXPECT_EQ(omp_get_max_threads(), KernelThreads() + 5);
}

}  // namespace
