// Condition variables on a chosen clock: the attribute, what a change of the
// wall clock does to realtime and monotonic waits (the change is simulated
// by the testing build, not made to the machine's clock), and the platform
// calls a timed wait makes.
#include <catch2/catch.hpp>

#include <errno.h>

#include "wait_test.h"

#include "wait/cond.h"

namespace {

int init_on_clock(pthread_cond_t *cond, clockid_t clock) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) rc = pthread_condattr_setclock(&attr, clock);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

// Waits with pthread_cond_timedwait, as a program does, until the deadline
// (ahead_ms on the condition variable's clock) has passed: a wake-up with
// nothing to do leads to another wait.
struct deadline_waiter {
    pthread_cond_t *cond;
    pthread_mutex_t *mutex;
    clockid_t clock;
    long long ahead_ms;
    long long deadline_ns = 0;
    long long ended_ns = 0;
    volatile LONG wakeups = 0;
    int rc = 12345;
};

void *wait_out_the_deadline(void *argument) {
    deadline_waiter *w = static_cast<deadline_waiter *>(argument);
    w->deadline_ns = zt_now_ns(w->clock) + w->ahead_ms * 1000000LL;
    struct timespec deadline = zt_timespec_of(w->deadline_ns);
    pthread_mutex_lock(w->mutex);
    int rc;
    while ((rc = pthread_cond_timedwait(w->cond, w->mutex, &deadline)) == 0)
        InterlockedIncrement(&w->wakeups);
    w->ended_ns = zt_now_ns(w->clock);
    pthread_mutex_unlock(w->mutex);
    w->rc = rc;
    return nullptr;
}

}  // namespace

TEST_CASE("a condition attribute keeps the clock it was given and refuses CPU-time and unknown clocks") {
    pthread_condattr_t attr;
    REQUIRE(pthread_condattr_init(&attr) == 0);
    clockid_t clock = 99;
    CHECK(pthread_condattr_getclock(&attr, &clock) == 0);
    CHECK(clock == CLOCK_REALTIME);
    CHECK(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0);
    CHECK(pthread_condattr_getclock(&attr, &clock) == 0);
    CHECK(clock == CLOCK_MONOTONIC);
    const clockid_t refused[] = {CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID, 99, -4};
    for (clockid_t bad : refused) {
        CAPTURE(bad);
        CHECK(pthread_condattr_setclock(&attr, bad) == EINVAL);
    }
    CHECK(pthread_condattr_getclock(&attr, &clock) == 0);
    CHECK(clock == CLOCK_MONOTONIC);
    CHECK(pthread_condattr_getclock(&attr, nullptr) == EINVAL);
    CHECK(pthread_condattr_getclock(nullptr, &clock) == EINVAL);
    CHECK(pthread_condattr_setclock(nullptr, CLOCK_REALTIME) == EINVAL);
    CHECK(pthread_condattr_destroy(&attr) == 0);
    CHECK(pthread_condattr_setclock(&attr, CLOCK_REALTIME) == EINVAL);
}

TEST_CASE("after the wall clock moves past a realtime deadline, the clock-change handler ends the wait") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(init_on_clock(&cond, CLOCK_REALTIME) == 0);
    zelk_cond_t *record = cond;
    deadline_waiter w{&cond, &mutex, CLOCK_REALTIME, 60000};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_out_the_deadline, &w) == 0);
    REQUIRE(zt_sem_waiters(&record->wait_queue, 1));

    zelk_testing_shift_realtime(120 * 1000L);
    void *handled = pthread_timechange_handler_np(nullptr);
    bool ended = zt_thread_ended(thread);
    zelk_testing_shift_realtime(-120 * 1000L);
    REQUIRE(zt_join(thread));
    CHECK(handled == nullptr);
    CHECK(ended);
    CHECK(w.rc == ETIMEDOUT);
    CHECK(w.wakeups >= 1);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a monotonic condition variable's timed wait is neither woken nor moved by a change of the wall clock") {
    const long shifts_ms[] = {3600 * 1000L, -3600 * 1000L};
    for (long shift : shifts_ms) {
        CAPTURE(shift);
        pthread_cond_t cond;
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        REQUIRE(init_on_clock(&cond, CLOCK_MONOTONIC) == 0);
        zelk_cond_t *record = cond;
        deadline_waiter w{&cond, &mutex, CLOCK_MONOTONIC, 300};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, wait_out_the_deadline, &w) == 0);
        REQUIRE(zt_sem_waiters(&record->wait_queue, 1));

        zelk_testing_shift_realtime(shift);
        void *handled = pthread_timechange_handler_np(nullptr);
        long still_waiting = zt_sem_value(&record->wait_queue);
        bool ended = zt_thread_ended(thread);
        zelk_testing_shift_realtime(-shift);
        REQUIRE(zt_join(thread));
        CHECK(handled == nullptr);
        CHECK(still_waiting == -1);  // the handler released nobody
        CHECK(ended);                // a wall clock an hour back did not stall it
        CHECK(w.rc == ETIMEDOUT);
        CHECK(w.wakeups == 0);
        CHECK(w.ended_ns >= w.deadline_ns);
        CHECK(pthread_cond_destroy(&cond) == 0);
        CHECK(pthread_mutex_destroy(&mutex) == 0);
    }
}

TEST_CASE("pthread_cond_clockwait reads its deadline on the clock it names, not the variable's") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(init_on_clock(&cond, CLOCK_REALTIME) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    // A monotonic deadline read as a realtime one would lie decades back and
    // end the wait at once.
    long long deadline_ns = zt_now_ns(CLOCK_MONOTONIC) + 50 * 1000000LL;
    struct timespec deadline = zt_timespec_of(deadline_ns);
    int rc = pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline);
    long long ended_ns = zt_now_ns(CLOCK_MONOTONIC);
    CHECK(rc == ETIMEDOUT);
    CHECK(ended_ns >= deadline_ns);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// (A contended mutex sleeps in short turns of its own, so its kernel calls
// grow with the wait; the semaphore's do not.)
TEST_CASE("a semaphore wait that times out makes the kernel calls of one that had nothing to wait for, and reads the clock twice") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    sem_t empty;
    REQUIRE(sem_init(&empty, 0, 0) == 0);
    struct row {
        long kernel, waits, clock_reads;
        int rc;
    } rows[2];  // [deadline passed, 20 ms ahead]
    // One call first, so that what a first call makes once is not counted.
    struct timespec passed = zt_deadline_in_ms(-1000);
    (void)sem_timedwait(&empty, &passed);
    for (int ahead = 0; ahead < 2; ahead++) {
        struct timespec deadline = zt_deadline_in_ms(ahead ? 20 : -1000);
        zt_call_window window;
        int rc = sem_timedwait(&empty, &deadline) == 0 ? 0 : errno;
        row &r = rows[ahead];
        r.kernel = window.kernel();
        r.waits = window.count(ZELK_OP_WaitForSingleObject) +
                  window.count(ZELK_OP_WaitForMultipleObjects);
        r.clock_reads = zelk_testing_count_kind(ZELK_KIND_T);
        r.rc = rc;
    }
    CHECK(rows[0].rc == ETIMEDOUT);
    CHECK(rows[1].rc == ETIMEDOUT);
    // The same Windows waits and other kernel calls; the deadline that lay
    // ahead is read once more when the wait ends.
    CHECK(rows[1].waits == rows[0].waits);
    CHECK(rows[1].kernel == rows[0].kernel);
    CHECK(rows[0].clock_reads == 1);
    CHECK(rows[1].clock_reads == 2);
    CHECK(sem_destroy(&empty) == 0);
}
