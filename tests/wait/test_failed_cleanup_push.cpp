// A wait whose own cleanup handler could not be pushed (the slot write of the
// push failed) must neither pop nor run a handler that the caller pushed
// before it, and must still do its own accounting.
#include <catch2/catch.hpp>

#include "wait_test.h"

namespace {

volatile LONG outer_runs = 0;
void outer_handler(void *) { InterlockedIncrement(&outer_runs); }

// Fails the calling thread's next TlsSetValue: the slot write of the push
// that the wait makes first.
void fail_next_slot_write() {
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(ZELK_OP_TlsSetValue, 1, 1);
}

void clear_faults() {
    zelk_testing_fail(ZELK_OP_TlsSetValue, 1, 0);
    zelk_testing_fail_only_on_thread(0);
}

}  // namespace

TEST_CASE("a condition wait whose handler push fails keeps the caller's handler and relocks the mutex") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    outer_runs = 0;

    zelk_cleanup_t outer;
    REQUIRE(zelk_push_cleanup(&outer, outer_handler, nullptr) == 0);
    struct timespec soon = zt_deadline_in_ms(30);
    fail_next_slot_write();
    int rc = pthread_cond_timedwait(&cond, &mutex, &soon);
    long failed = zelk_testing_failed();
    clear_faults();

    CHECK(failed == 1);
    CHECK(rc == ETIMEDOUT);
    CHECK(outer_runs == 0);
    // The caller's record is still the top of its stack.
    CHECK(zelk_pop_cleanup(0) == &outer);
    // The exit handler ran: the mutex is held again and the waiter is gone.
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a timed semaphore wait whose handler push fails keeps the caller's handler and the count") {
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    outer_runs = 0;

    zelk_cleanup_t outer;
    REQUIRE(zelk_push_cleanup(&outer, outer_handler, nullptr) == 0);
    struct timespec soon = zt_deadline_in_ms(30);
    fail_next_slot_write();
    int rc = sem_timedwait(&sem, &soon);
    int error = errno;
    long failed = zelk_testing_failed();
    clear_faults();

    CHECK(failed == 1);
    CHECK(rc == -1);
    CHECK(error == ETIMEDOUT);
    CHECK(outer_runs == 0);
    CHECK(zelk_pop_cleanup(0) == &outer);
    // The timed-out waiter withdrew its claim: nobody waits, nothing is lost.
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(sem_post(&sem) == 0);
    CHECK(sem_trywait(&sem) == 0);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("a failed semaphore wait whose handler push fails keeps the caller's handler and the count") {
    // On either way to sleep: the sleep that fails is the kernel wait, or the address wait.
    const bool on_address = GENERATE(false, true);
    zt_waits_pinned waits(on_address);
    const int sleep_op = waits.on_address ? ZELK_OP_WaitOnAddress : ZELK_OP_WaitForMultipleObjects;
    CAPTURE(waits.on_address);
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    outer_runs = 0;

    zelk_cleanup_t outer;
    REQUIRE(zelk_push_cleanup(&outer, outer_handler, nullptr) == 0);
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(ZELK_OP_TlsSetValue, 1, 1);
    // The blocking wait itself fails at once.
    zelk_testing_fail(sleep_op, 1, 1);
    int rc = sem_wait(&sem);
    long failed = zelk_testing_failed();
    zelk_testing_fail(sleep_op, 1, 0);
    clear_faults();

    CHECK(failed == 2);
    CHECK(rc == -1);
    CHECK(outer_runs == 0);
    CHECK(zelk_pop_cleanup(0) == &outer);
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(sem_destroy(&sem) == 0);
}
