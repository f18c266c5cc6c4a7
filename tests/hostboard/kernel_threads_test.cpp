// The kernels' thread count: half the processors of a larger machine, the user's OMP_NUM_THREADS
// when set (this test also runs once with it set to 3), the calling thread's own setting back
// after every kernel call, and the team's workers kept across kernels of every size.
#include "models/kernels/kernel_threads.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "models/kernels/block_max_pool.h"
#include "models/kernels/winograd_conv.h"

namespace {

using kernels::BlockMaxPool;
using kernels::ConvActivation;
using kernels::KernelThreads;
using kernels::KernelThreadScope;
using kernels::ThreadsForProcessors;
using kernels::WinogradConv;

// The kernel thread ids of a team of `threads`.
std::set<pid_t> Workers(int threads) {
    std::set<pid_t> ids;
#pragma omp parallel num_threads(threads)
    {
        const pid_t id = gettid();
#pragma omp critical
        ids.insert(id);
    }
    return ids;
}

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

// Kernels with less work than the team (two planes to pool, a convolution worth only two
// threads) still run on the whole team: a smaller team makes the threading library (GCC's, which
// the build uses) end the surplus workers, and the next layer's team start new ones, dozens per
// inference.
TEST(KernelThreads, SmallKernelsKeepTheTeamsWorkers) {
    constexpr int team = 4;
    const std::set<pid_t> workers = Workers(team);
    ASSERT_EQ(workers.size(), size_t{team});

    const int64_t window[2] = {3, 3}, padding[4] = {1, 1, 1, 1};
    BlockMaxPool pool(2, 8, 6, 6, window, padding, team);
    std::vector<float> planes(2 * 8 * 6 * 6, 1.0f), pooled(2 * 8 * 6 * 6);
    std::vector<char> pool_scratch(pool.scratch_bytes());
    pool.Run(planes.data(), pooled.data(), pool_scratch.data());
    EXPECT_EQ(Workers(team), workers) << "max pooling of two planes";

    if (!WinogradConv::Available()) return;
    // 529 tiles of 32x32 channels: just above the least work a Winograd run is chosen for.
    ASSERT_TRUE(WinogradConv::Worthwhile(1, 32, 32, 46, 46));
    WinogradConv conv(1, 32, 32, 46, 46, 8, 8, 8, ConvActivation::kNone, team);
    conv.Pack(std::vector<float>(32 * 32 * 9, 0.5f).data());
    std::vector<float> image(32 * 46 * 46, 1.0f), bias(32, 0.0f), result(32 * 46 * 46);
    std::vector<char> conv_scratch(conv.scratch_bytes());
    conv.Run(image.data(), bias.data(), result.data(), conv_scratch.data());
    EXPECT_EQ(Workers(team), workers) << "a convolution worth two threads";
}

}  // namespace
