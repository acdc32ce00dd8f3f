// A semaphore destroyed right after the post that released its last waiter,
// directly or as a barrier's serial thread destroying the barrier at once:
// the destroy keeps the Windows semaphore open until the released waiter has
// left its wait, so that waiter never waits on a closed (or reused) handle.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

struct scene {
    bool barrier;  // the barrier's plain wait, else sem_wait
    sem_t sem;
    pthread_barrier_t gate;
    volatile LONG waiter_result;
    volatile LONG destroyed;
    volatile LONG destroy_result;
};

void *waiter(void *arg) {
    scene *s = static_cast<scene *>(arg);
    s->waiter_result = s->barrier ? pthread_barrier_wait(&s->gate) : sem_wait(&s->sem);
    return nullptr;
}

void *destroyer(void *arg) {
    scene *s = static_cast<scene *>(arg);
    s->destroy_result = s->barrier ? pthread_barrier_destroy(&s->gate) : sem_destroy(&s->sem);
    InterlockedExchange(&s->destroyed, 1);
    return nullptr;
}

}  // namespace

TEST_CASE("a destroy right after the releasing post waits until the released waiter has left") {
    bool barrier = GENERATE(false, true);
    INFO((barrier ? "barrier's serial thread destroys it" : "sem_post then sem_destroy"));
    scene s = {};
    s.barrier = barrier;
    s.waiter_result = -7;
    s.destroy_result = -7;
    if (barrier) REQUIRE(pthread_barrier_init(&s.gate, nullptr, 2) == 0);
    else REQUIRE(sem_init(&s.sem, 0, 0) == 0);

    pthread_t waiting;
    REQUIRE(pthread_create(&waiting, nullptr, waiter, &s) == 0);
    if (barrier) {
        Sleep(50);  // the waiter is inside its wait on the barrier's semaphore
    } else {
        // A negative value: the waiter has claimed its unit and counts as
        // blocking, which is what the destroy must wait for.
        int value = 0;
        for (int turn = 0; turn < 5000 && sem_getvalue(&s.sem, &value) == 0 && value >= 0; ++turn)
            Sleep(1);
        REQUIRE(value < 0);
    }
    // Hold the waiter where it is: its wake-up gets released, but it cannot
    // leave its wait until it runs again.
    HANDLE handle = (HANDLE)pthread_getw32threadhandle_np(waiting);
    REQUIRE(SuspendThread(handle) != (DWORD)-1);
    if (barrier) CHECK(pthread_barrier_wait(&s.gate) == PTHREAD_BARRIER_SERIAL_THREAD);
    else CHECK(sem_post(&s.sem) == 0);

    pthread_t destroying;
    REQUIRE(pthread_create(&destroying, nullptr, destroyer, &s) == 0);
    Sleep(100);
    bool destroyed_early = InterlockedExchangeAdd(&s.destroyed, 0) != 0;
    ResumeThread(handle);

    REQUIRE(zt_join(waiting));
    REQUIRE(zt_join(destroying));
    CHECK_FALSE(destroyed_early);
    CHECK(s.waiter_result == 0);
    CHECK(s.destroy_result == 0);
}
