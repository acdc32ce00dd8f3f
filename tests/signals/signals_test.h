// Shared helpers of the signal tests: sets written as lists, and the calling
// thread's mask read without changing it.
#ifndef ZELK_SIGNALS_TEST_H
#define ZELK_SIGNALS_TEST_H

#include <signal.h>

#include <initializer_list>

#include "zelk_test.h"

inline sigset_t zt_set_of(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    return set;
}

inline sigset_t zt_own_mask() {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

inline sigset_t zt_own_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return pending;
}

// A relative timeout of ms milliseconds for sigtimedwait.
inline struct timespec zt_timeout_ms(long ms) {
    struct timespec timeout;
    timeout.tv_sec = ms / 1000;
    timeout.tv_nsec = (ms % 1000) * 1000000L;
    return timeout;
}

#endif  // ZELK_SIGNALS_TEST_H
