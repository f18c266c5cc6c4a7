#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

std::atomic<bool> received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

// Where start-up is, as far as the watch is concerned: still starting, ended (shutting down or
// running), or abandoned by the watch, which then ends the process.
enum class Phase { starting, ended, abandoned };
std::atomic<Phase> phase{Phase::starting};

pthread_t watch_thread;
bool watching = false;
std::atomic<bool> watch_ends{false};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The second signal's default action, from a thread that blocks the signal: it ends the process.
[[noreturn]] void end_at_once(int signal_number) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + signal_number);  // not reached: the signal is delivered on unblocking
}

// A signal taken with sigtimedwait during start-up: the first requests the stop, a second ends the
// process at once.
void take_signal(int signal_number) {
    if (received.exchange(true)) end_at_once(signal_number);
}

// Takes every stop signal that is pending for the process or the calling thread, waiting at most
// `wait` for the first.
void take_pending_signals(timespec wait) {
    const sigset_t set = stop_set();
    for (int signal_number; (signal_number = sigtimedwait(&set, nullptr, &wait)) > 0;) {
        take_signal(signal_number);
        wait = timespec{0, 0};
    }
}

// Start-up is in a step that did not end after the stop signal: the process ends without the
// rest of its shutdown (the system releases its descriptors), with the log written out.
[[noreturn]] void abandon_start_up() {
    printf("Stop signal received.\n");
    fprintf(stderr, "[ERROR] Start-up did not end within %d s of the stop signal.\n",
            start_up_stop_grace_s);
    printf("Application End\n");
    fflush(stdout);
    if (const auto logger = spdlog::default_logger()) logger->flush();
    _exit(255);
}

// The start-up watch: takes the stop signals while start-up runs, and abandons start-up when it
// is still starting start_up_stop_grace_s after the first.
void* watch_start_up(void*) {
    using Clock = std::chrono::steady_clock;
    const auto grace = std::chrono::seconds(start_up_stop_grace_s);
    bool signalled = false;
    Clock::time_point first{};
    while (!watch_ends.load()) {
        take_pending_signals(timespec{0, 20'000'000});
        if (!signalled && received.load()) {
            signalled = true;
            first = Clock::now();
        }
        Phase starting = Phase::starting;
        if (signalled && Clock::now() - first >= grace &&
            phase.compare_exchange_strong(starting, Phase::abandoned)) {
            abandon_start_up();
        }
    }
    return nullptr;
}

// Leaves the starting phase, unless the watch has abandoned start-up: then the watch is ending the
// process, and the caller waits for that.
void leave_start_up() {
    Phase starting = Phase::starting;
    if (phase.compare_exchange_strong(starting, Phase::ended) || starting != Phase::abandoned) {
        return;
    }
    for (;;) pause();
}

// Async-signal-safe: a lock-free exchange, and on the second signal the default action.
extern "C" void on_stop_signal(int signal_number) {
    if (received.exchange(true)) {
        signal(signal_number, SIG_DFL);
        raise(signal_number);
    }
}

}  // namespace

void install_stop_signals() {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Without the watch (no thread could be made) start-up still stops at its next check; only a
    // step that does not end keeps the process.
    watching = pthread_create(&watch_thread, nullptr, watch_start_up, nullptr) == 0;
}

bool stop_requested_during_start_up() {
    take_pending_signals(timespec{0, 0});
    if (!received.load()) return false;
    leave_start_up();
    return true;
}

void start_up_ended() { leave_start_up(); }

void accept_stop_signals() {
    leave_start_up();
    if (watching) {
        watch_ends = true;
        pthread_join(watch_thread, nullptr);
        watching = false;
    }
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool stop_signal_received() { return received.load(); }
