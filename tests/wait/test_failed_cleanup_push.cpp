// A wait whose own cleanup handler could not be pushed (the slot write of the
// push failed) must neither pop nor run a handler that the caller pushed
// before it, and must still do its own accounting.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "wait/cond.h"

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

namespace {

// A waiter whose condition wait cannot push its handler; it records what the
// wait returned and is then cancelled at its next cancellation point.
struct unguarded_waiter {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    volatile LONG rc = 12345;
    volatile LONG returned = 0;
};

void unlock_on_exit(void *argument) {
    (void)pthread_mutex_unlock(&static_cast<unguarded_waiter *>(argument)->mutex);
}

void *unguarded_wait(void *argument) {
    unguarded_waiter *w = static_cast<unguarded_waiter *>(argument);
    (void)pthread_mutex_lock(&w->mutex);
    pthread_cleanup_push(unlock_on_exit, w);
    struct timespec later = zt_deadline_in_ms(300);
    fail_next_slot_write();
    w->rc = pthread_cond_timedwait(&w->cond, &w->mutex, &later);
    clear_faults();
    InterlockedExchange(&w->returned, 1);
    pthread_testcancel();
    pthread_cleanup_pop(1);
    return nullptr;
}

}  // namespace

// The wait's one handler speaks for its registration, its queue's claim and
// the relock of the mutex. When it cannot be pushed, a cancel that comes
// during the wait must not unwind past them: that wait ignores the cancel,
// ends as it would have, and the next cancellation point acts on it.
TEST_CASE("a condition wait whose handler push fails leaves a cancel that comes meanwhile for the next cancellation point") {
    unguarded_waiter w;
    REQUIRE(pthread_cond_init(&w.cond, nullptr) == 0);
    REQUIRE(pthread_mutex_init(&w.mutex, nullptr) == 0);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, unguarded_wait, &w) == 0);
    // Blocked on the queue (a fresh condition variable's first).
    bool blocked = zt_sem_waiters(&w.cond->wait_queue, 1);
    CHECK(pthread_cancel(thread) == 0);
    void *status = nullptr;
    bool joined = zt_join(thread, &status);

    CHECK(blocked);
    REQUIRE(joined);
    CHECK(status == PTHREAD_CANCELED);
    CHECK(w.returned == 1);
    CHECK(w.rc == ETIMEDOUT);
    // The waiter is counted out of the condition variable and its mutex was
    // held again when the wait returned (the thread's handler let it go).
    CHECK(pthread_cond_destroy(&w.cond) == 0);
    CHECK(pthread_mutex_trylock(&w.mutex) == 0);
    CHECK(pthread_mutex_unlock(&w.mutex) == 0);
    CHECK(pthread_mutex_destroy(&w.mutex) == 0);
}
