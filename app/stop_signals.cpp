#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

std::atomic<bool> received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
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
}

void accept_stop_signals() {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool stop_signal_received() { return received.load(); }
