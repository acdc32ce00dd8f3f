// The clock-change handler's result: 0 when every broadcast went through, and
// EAGAIN (as a pointer-sized value) when one of them failed.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "wait/cond.h"

TEST_CASE("the clock-change handler returns EAGAIN when a broadcast fails, and 0 once they all succeed") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    zt_cond_waiter w{&cond, &mutex, 0};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, zt_cond_wait_on, &w) == 0);
    REQUIRE(zt_sem_waiters(&record->wait_queue, 1));

    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_ReleaseSemaphore, 1, 1);
    void *failed = pthread_timechange_handler_np(nullptr);
    long faults = zelk_testing_failed();
    zelk_testing_reset();
    CHECK(faults == 1);
    CHECK(failed == reinterpret_cast<void *>(static_cast<size_t>(EAGAIN)));
    CHECK(w.rc == 12345);  // the waiter was not released

    CHECK(pthread_timechange_handler_np(nullptr) == nullptr);
    REQUIRE(zt_join(thread));
    CHECK(w.rc == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}
