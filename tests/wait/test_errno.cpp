// A pthread_ call that fails because a semaphore operation inside it failed
// returns the number that operation stored in errno.
#include <catch2/catch.hpp>

#include <errno.h>

#include "wait_test.h"

#include "wait/barrier.h"

namespace {

// Parks one thread in a two-party barrier and tries to destroy the barrier under it, which is
// refused. The main thread then arrives as the second party, which shows that the refusal left the
// barrier working and frees the waiter, and after the join a second destroy succeeds.
struct arrival {
    pthread_barrier_t *barrier;
    // Starts at a value other than 0, so the final check proves that the wait returned.
    volatile LONG rc = 12345;
};

void *arrive(void *argument) {
    arrival *a = static_cast<arrival *>(argument);
    InterlockedExchange(&a->rc, pthread_barrier_wait(a->barrier));
    return nullptr;
}

}  // namespace

TEST_CASE("a barrier destroy refused by its inner semaphore returns the errno that semaphore set") {
    pthread_barrier_t barrier;
    REQUIRE(pthread_barrier_init(&barrier, nullptr, 2) == 0);
    zelk_barrier_t *record = barrier;
    arrival a{&barrier};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, arrive, &a) == 0);
    // Without a thread already waiting on the semaphore, the destroy would have nothing to refuse.
    REQUIRE(zt_sem_waiters(&record->phase_sems[0], 1));
    // Differs from EBUSY, so an errno left untouched would fail the comparison.
    errno = 4321;
    int rc = pthread_barrier_destroy(&barrier);
    int seen = errno;
    CHECK(rc == EBUSY);
    CHECK(seen == rc);
    CHECK(pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD);
    REQUIRE(zt_join(thread));
    CHECK(a.rc == 0);
    CHECK(pthread_barrier_destroy(&barrier) == 0);
}
