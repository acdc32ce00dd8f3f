// Barriers: argument checks, the serial thread, repeated cycles and destroy.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "wait/barrier.h"

namespace {

constexpr int CYCLES = 5;

// Each thread has a party of its own and shares only the barrier and arrivals. The plain counters
// need no interlocked access because the test reads them after joining the threads.
struct party {
    pthread_barrier_t *barrier;
    volatile LONG *arrivals;  // shared by every thread of the barrier
    int count;
    // Kept per cycle, so that two serial threads in one cycle cannot make up for none in another.
    int serial[CYCLES] = {};
    int early = 0;  // returns seen before every thread of the cycle had arrived
    int errors = 0;
};

void *cycle(void *argument) {
    party *p = static_cast<party *>(argument);
    for (int c = 0; c < CYCLES; c++) {
        // Must come before the wait: the check after it relies on each thread of this cycle having
        // been counted already.
        InterlockedIncrement(p->arrivals);
        int rc = pthread_barrier_wait(p->barrier);
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) {
            p->serial[c]++;
        } else if (rc != 0) {
            p->errors++;
        }
        // Adding 0 is an atomic read. With 5 threads, a return from cycle 1 must see at least 10
        // arrivals; more is fine, since faster threads may already have entered the next cycle.
        if (InterlockedExchangeAdd(p->arrivals, 0) < (c + 1) * p->count) p->early++;
    }
    return nullptr;
}

// One thread's single arrival. As long as rc is 12345, pthread_barrier_wait has not returned.
struct blocked_arrival {
    pthread_barrier_t *barrier;
    volatile LONG rc = 12345;
};

void *arrive(void *argument) {
    blocked_arrival *a = static_cast<blocked_arrival *>(argument);
    InterlockedExchange(&a->rc, pthread_barrier_wait(a->barrier));
    return nullptr;
}

}  // namespace

TEST_CASE("barrier init and wait refuse bad arguments and process-shared attributes") {
    pthread_barrier_t barrier = nullptr;
    CHECK(pthread_barrier_init(&barrier, nullptr, 0) == EINVAL);
    CHECK(pthread_barrier_init(nullptr, nullptr, 1) == EINVAL);
    // The refused init left the handle null, and the calls below depend on that to be given a null
    // barrier.
    CHECK(barrier == nullptr);
    CHECK(pthread_barrier_wait(&barrier) == EINVAL);
    CHECK(pthread_barrier_wait(nullptr) == EINVAL);
    CHECK(pthread_barrier_destroy(&barrier) == EINVAL);
    CHECK(pthread_barrier_destroy(nullptr) == EINVAL);

    pthread_barrierattr_t attr;
    REQUIRE(pthread_barrierattr_init(&attr) == 0);
    REQUIRE(pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0);
    // Taken just before the refused init, so that a record it allocated and did not free would
    // show.
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    CHECK(pthread_barrier_init(&barrier, &attr, 2) == ENOMEM);
    CHECK(barrier == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    REQUIRE(pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == 0);
    REQUIRE(pthread_barrier_init(&barrier, &attr, 2) == 0);
    CHECK(barrier->pshared == PTHREAD_PROCESS_PRIVATE);
    CHECK(pthread_barrier_destroy(&barrier) == 0);
    CHECK(barrier == nullptr);
    CHECK(pthread_barrierattr_destroy(&attr) == 0);

    REQUIRE(pthread_barrier_init(&barrier, nullptr, 1) == 0);
    CHECK(barrier->pshared == PTHREAD_PROCESS_PRIVATE);
    // With a count of 1 every arrival is also the last, so no call blocks and each one returns as
    // the serial thread. Three calls use both phases and come back to the first.
    for (int i = 0; i < 3; i++) CHECK(pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD);
    CHECK(pthread_barrier_destroy(&barrier) == 0);
}

TEST_CASE("every cycle has one serial thread and no thread leaves before the last arrives") {
    // Catch2 runs the whole test once for each value. The arrays below hold 5, so no larger count
    // may be added without growing them.
    int count = GENERATE(2, 5);
    pthread_barrier_t barrier;
    REQUIRE(pthread_barrier_init(&barrier, nullptr, count) == 0);
    volatile LONG arrivals = 0;
    party parties[5] = {};
    pthread_t threads[5];
    for (int i = 0; i < count; i++) {
        parties[i].barrier = &barrier;
        parties[i].arrivals = &arrivals;
        parties[i].count = count;
        REQUIRE(pthread_create(&threads[i], nullptr, cycle, &parties[i]) == 0);
    }
    for (int i = 0; i < count; i++) REQUIRE(zt_join(threads[i]));
    int serials_wrong = 0, early = 0, errors = 0;
    for (int c = 0; c < CYCLES; c++) {
        int serials = 0;
        for (int i = 0; i < count; i++) serials += parties[i].serial[c];
        // The comparison adds 1 for a cycle with no serial thread as well as for one with several.
        serials_wrong += serials != 1;
    }
    for (int i = 0; i < count; i++) {
        early += parties[i].early;
        errors += parties[i].errors;
    }
    CHECK(serials_wrong == 0);
    CHECK(early == 0);
    CHECK(errors == 0);
    CHECK(barrier->remaining == count);
    // The phase starts at 0 and flips with each cycle, so five cycles leave it at 1.
    CHECK(barrier->phase == CYCLES % 2);
    CHECK(pthread_barrier_destroy(&barrier) == 0);
}

TEST_CASE("destroying a barrier while a thread waits on it is busy and leaves it usable") {
    int phase = GENERATE(0, 1);
    pthread_barrier_t barrier;
    REQUIRE(pthread_barrier_init(&barrier, nullptr, 2) == 0);
    zelk_barrier_t *record = barrier;
    if (phase == 1) {
        // One whole cycle first, so that the waiter blocks on the second semaphore.
        blocked_arrival first{&barrier};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, arrive, &first) == 0);
        int rc = pthread_barrier_wait(&barrier);
        REQUIRE(zt_join(thread));
        // Either thread may be the serial one. The other returns 0, so the sum is right in both
        // cases, while two zeros or two serial returns are not.
        CHECK(rc + first.rc == PTHREAD_BARRIER_SERIAL_THREAD);
    }
    REQUIRE(record->phase == phase);
    blocked_arrival a{&barrier};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, arrive, &a) == 0);
    // Without this the destroy could run before the thread has arrived, find the barrier idle and
    // succeed.
    REQUIRE(zt_sem_waiters(&record->phase_sems[phase], 1));
    CHECK(pthread_barrier_destroy(&barrier) == EBUSY);
    CHECK(barrier == record);
    // A semaphore with one blocked thread reads -1. Only the semaphore of the current phase may
    // have one, and the refused destroy must not have posted to either.
    CHECK(zt_sem_value(&record->phase_sems[0]) == (phase == 0 ? -1 : 0));
    CHECK(zt_sem_value(&record->phase_sems[1]) == (phase == 1 ? -1 : 0));
    CHECK(a.rc == 12345);
    // This is the second arrival of the cycle the blocked thread began, so it completes the cycle
    // and returns without blocking.
    CHECK(pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD);
    REQUIRE(zt_join(thread));
    CHECK(a.rc == 0);
    CHECK(pthread_barrier_destroy(&barrier) == 0);
    CHECK(barrier == nullptr);
}

TEST_CASE("the last arrival is the serial thread and may destroy the barrier at once") {
    constexpr int N = 4;
    long memory = 0;  // measured after the first round, which makes the thread records
    int not_serial = 0, destroy_failed = 0, waiter_errors = 0;
    for (int round = 0; round < 20; round++) {
        pthread_barrier_t barrier;
        REQUIRE(pthread_barrier_init(&barrier, nullptr, N) == 0);
        zelk_barrier_t *record = barrier;
        blocked_arrival arrivals[N - 1] = {{&barrier}, {&barrier}, {&barrier}};
        pthread_t threads[N - 1];
        for (int i = 0; i < N - 1; i++) REQUIRE(pthread_create(&threads[i], nullptr, arrive, &arrivals[i]) == 0);
        // Makes the main thread the last to arrive. A new barrier is in phase 0, so the other
        // three block on the first semaphore.
        REQUIRE(zt_sem_waiters(&record->phase_sems[0], N - 1));
        not_serial += pthread_barrier_wait(&barrier) != PTHREAD_BARRIER_SERIAL_THREAD;
        // The three waiters may still be on their way out of pthread_barrier_wait here, yet each
        // must return 0 afterwards.
        destroy_failed += pthread_barrier_destroy(&barrier) != 0;
        for (int i = 0; i < N - 1; i++) {
            REQUIRE(zt_join(threads[i]));
            waiter_errors += arrivals[i].rc != 0;
        }
        if (round == 0) memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    }
    CHECK(not_serial == 0);
    CHECK(destroy_failed == 0);
    CHECK(waiter_errors == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
}
