// The pre-processing wait's signal mask: SIGUSR1 blocked, every other signal interrupting; an
// interrupted wait goes on, so that a stop signal is not taken for a failure of the driver.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/runtime/preruntime_fixture.h"

namespace {

using preruntime_test::PICTURE;
using preruntime_test::PreRuntimePre;

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// The system call a thread of this process is in (the first field of its syscall file), -1 when
// it runs or the kernel does not say.
long current_syscall(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

// Whether `signal` is pending for the thread itself (SigPnd of its status file).
bool pending_for_thread(pid_t tid, int signal) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("SigPnd:", 0) != 0) continue;
        const unsigned long long set = std::stoull(line.substr(7), nullptr, 16);
        return (set >> (signal - 1)) & 1;
    }
    return false;
}

// SIGUSR1 is blocked during the wait and arrives after it; other signals interrupt the wait (their
// handler runs while the run goes on) and the wait goes on to the run's end. Each signal is sent
// once the run has started and the thread waits in pselect, and the run lasts long enough for the
// sender to see what the signal did while the wait goes on.
TEST_F(PreRuntimePre, WaitBlocksOnlySigusr1) {
    setenv("HOSTBOARD_RUN_MS", "1000", 1);
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART
    struct sigaction old_usr1, old_usr2;
    sigaction(SIGUSR1, &action, &old_usr1);
    sigaction(SIGUSR2, &action, &old_usr2);
    const struct {
        int signal;
        bool blocked;  // stays pending while the wait goes on; otherwise handled during it
    } cases[] = {{SIGUSR1, true}, {SIGUSR2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        load();
        signals_seen = 0;
        const pthread_t waiter = pthread_self();
        const pid_t waiter_tid = gettid();
        std::atomic<bool> pre_returned{false}, sent{false}, pending_in_wait{false},
            handled_in_wait{false};
        std::thread sender([&] {
            while (!pre_returned.load()) {
                if (!hostboard::kpxai_recorded_starts().empty() &&
                    current_syscall(waiter_tid) == SYS_pselect6) {
                    pthread_kill(waiter, c.signal);
                    sent = true;
                    pending_in_wait = pending_for_thread(waiter_tid, c.signal) &&
                                      current_syscall(waiter_tid) == SYS_pselect6;
                    while (!pre_returned.load() && signals_seen.load() == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // Handled, and the thread waits again before the run ends (on a busy
                    // machine it may take a while to get back into the wait after the handler).
                    bool waits_again = false;
                    while (!waits_again && !pre_returned.load()) {
                        waits_again = current_syscall(waiter_tid) == SYS_pselect6;
                        if (!waits_again)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    handled_in_wait = signals_seen.load() == 1 && waits_again;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        void* out = nullptr;
        uint32_t out_size = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pre(PICTURE, &out, &out_size), 0);
        pre_returned = true;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        sender.join();
        ASSERT_TRUE(sent.load()) << "the wait was never seen";
        if (c.blocked) {
            EXPECT_TRUE(pending_in_wait.load()) << "not pending during the wait";
            EXPECT_FALSE(handled_in_wait.load()) << "handled during the wait";
        } else {
            EXPECT_TRUE(handled_in_wait.load()) << "not handled during the wait";
        }
        EXPECT_EQ(signals_seen.load(), 1);
    }
    rt_.reset();  // ends the interrupted run before the handlers go
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
}

}  // namespace
