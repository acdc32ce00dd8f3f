// pthread_delay_np on a thread that is already acting on a cancel: once its
// cleanup handler enables cancellation again, a delay returns ESRCH at once
// instead of sleeping or starting a second cancel.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

struct delayed {
    volatile LONG ready, handler_done;
    int enable, delay;
};

void handler_that_delays(void *arg) {
    delayed *d = static_cast<delayed *>(arg);
    d->enable = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    struct timespec two_seconds = {2, 0};
    d->delay = pthread_delay_np(&two_seconds);
    InterlockedExchange(&d->handler_done, 1);
}

void *cancelled_in_delay(void *arg) {
    delayed *d = static_cast<delayed *>(arg);
    pthread_cleanup_push(handler_that_delays, d);
    InterlockedExchange(&d->ready, 1);
    struct timespec minute = {60, 0};
    pthread_delay_np(&minute);
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a delay on a thread already acting on a cancel returns ESRCH without sleeping") {
    delayed d;
    memset(&d, 0, sizeof d);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, cancelled_in_delay, &d) == 0);
    REQUIRE(zt_wait_for_flag(&d.ready));
    CHECK(pthread_cancel(thread) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(d.handler_done == 1);
    CHECK(d.enable == 0);
    CHECK(d.delay == ESRCH);  // a delay that slept would return 0
}
