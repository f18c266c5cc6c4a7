// The pre-processing wait's signal mask: SIGUSR1 blocked, every other signal interrupting.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/runtime/preruntime_fixture.h"

namespace {

using preruntime_test::PICTURE;
using preruntime_test::PreRuntimePre;

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// SIGUSR1 is blocked during the wait and arrives after it; other signals interrupt the wait.
TEST_F(PreRuntimePre, WaitBlocksOnlySigusr1) {
    setenv("HOSTBOARD_RUN_MS", "300", 1);
    load();
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART
    struct sigaction old_usr1, old_usr2;
    sigaction(SIGUSR1, &action, &old_usr1);
    sigaction(SIGUSR2, &action, &old_usr2);
    const struct {
        int signal;
        uint8_t result;
        std::string message;
    } cases[] = {{SIGUSR1, 0, ""},
                 {SIGUSR2, 1, "[ERROR] Failed to run KPX-AI Driver pselect : errno=4\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        load();
        signals_seen = 0;
        const pthread_t waiter = pthread_self();
        std::thread sender([waiter, &c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(waiter, c.signal);
        });
        void* out = nullptr;
        uint32_t out_size = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pre(PICTURE, &out, &out_size), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        sender.join();
        EXPECT_EQ(signals_seen.load(), 1);
    }
    rt_.reset();  // ends the interrupted run before the handlers go
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
}

}  // namespace
