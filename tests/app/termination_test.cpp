// The termination latch and the join with a time limit.
#include "app/termination.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "app/wait_join.h"

namespace {

TEST(Termination, RequestsLatchAtZero) {
    // The count of 1 means running; the first request takes it to 0, where it must stay.
    ASSERT_EQ(sem_init(&terminate_req_sem, 0, 1), 0);
    EXPECT_EQ(termination_test(), LoopState::running);
    request_termination();
    request_termination();  // a second request (another failing thread) is ignored
    int value = -1;
    sem_getvalue(&terminate_req_sem, &value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(termination_test(), LoopState::terminate_requested);
    sem_destroy(&terminate_req_sem);
}

void* return_at_once(void*) { return nullptr; }

std::atomic<bool> release{false};
void* wait_for_release(void*) {
    while (!release.load()) usleep(1000);
    return nullptr;
}

TEST(WaitJoin, ThreadThatHasEndedJoinsAtOnce) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, return_at_once, nullptr), 0);
    // Gives the thread time to end before the join is tried.
    usleep(10000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_join(&thread, 5), 0);
    // Below the limit of 5 seconds, so a join that merely waited out its limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(WaitJoin, ThreadStillRunningAtTheLimitTimesOut) {
    release = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, wait_for_release, nullptr), 0);
    EXPECT_EQ(wait_join(&thread, 1), ETIMEDOUT);
    // The thread is still joinable after the timeout. It is let go and joined here, so that it
    // does not outlive the test.
    release = true;
    EXPECT_EQ(wait_join(&thread, 5), 0);
}

}  // namespace
