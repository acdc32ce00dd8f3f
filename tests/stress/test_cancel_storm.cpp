// Cancellation storm: threads blocked in every kind of cancellation point, and
// threads spinning with the asynchronous type, cancelled at random moments,
// round after round. Afterwards every object is consistent and usable, nobody
// is left asleep, and every cancelled thread joins with PTHREAD_CANCELED.
#include <catch2/catch.hpp>

#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "zelk_test.h"

namespace {

// An unset variable, text that atol reads as 0, and negative numbers all fall back to 1, so the
// storm runs at least its 15 rounds; a value of 4 gives 60.
long scale() {
    const char *text = getenv("ZELK_STRESS_SCALE");
    long value = text ? atol(text) : 1;
    return value > 0 ? value : 1;
}

// The fixed seed makes the shuffles and pauses draw the same sequence on every run, though thread
// timing still varies. Only the test's main thread draws from it, so it needs no lock.
unsigned random_state = 12345;
unsigned next_random() {
    random_state = random_state * 1103515245u + 12345u;
    return (random_state >> 16) & 0x7FFF;
}

// One round's objects and counters, shared by all its threads. It lives on the test's stack, so
// the threads must be finished with it before the round ends.
struct storm {
    sem_t sem;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_rwlock_t rwlock;
    HANDLE never;  // an event nobody signals
    pthread_t sleeper;
    volatile LONG mutex_held_in_handler;
    volatile LONG handlers_run;
    volatile LONG spinning;
};

// Cleanup handler of both condition waits. The cancelled thread itself owns the mutex here, so
// trylock on this default mutex reports EBUSY, and that refusal is what gets counted.
void unlock_mutex(void *arg) {
    storm *s = (storm *)arg;
    // The condition wait gives the mutex back before the handlers run.
    if (pthread_mutex_trylock(&s->mutex) == EBUSY) InterlockedIncrement(&s->mutex_held_in_handler);
    else pthread_mutex_unlock(&s->mutex);
    // Releases the mutex the wait took back; without this the other condition waiter could not
    // reacquire it and finish its own cancellation.
    pthread_mutex_unlock(&s->mutex);
    InterlockedIncrement(&s->handlers_run);
}

// Pushed by routines that pop with 0, so it runs only on cancellation; a routine that returns
// normally leaves handlers_run short.
void count_handler(void *arg) { InterlockedIncrement(&((storm *)arg)->handlers_run); }

void *in_sem_wait(void *arg) {
    storm *s = (storm *)arg;
    pthread_cleanup_push(count_handler, s);
    sem_wait(&s->sem);
    pthread_cleanup_pop(0);
    return nullptr;
}

void *in_sem_timedwait(void *arg) {
    storm *s = (storm *)arg;
    // The deadline lies far beyond the few milliseconds of pauses, so cancellation is expected to
    // end the wait, not a timeout.
    struct timespec deadline = zt_deadline_in_ms(60000);
    pthread_cleanup_push(count_handler, s);
    sem_timedwait(&s->sem, &deadline);
    pthread_cleanup_pop(0);
    return nullptr;
}

void *in_cond_wait(void *arg) {
    storm *s = (storm *)arg;
    pthread_mutex_lock(&s->mutex);
    pthread_cleanup_push(unlock_mutex, s);
    // The loop swallows spurious wakeups, leaving cancellation as the only way out. The pop below
    // is never reached but must stay, because push and pop have to pair up in one scope.
    for (;;) pthread_cond_wait(&s->cond, &s->mutex);
    pthread_cleanup_pop(1);
    return nullptr;
}

void *in_cond_timedwait(void *arg) {
    storm *s = (storm *)arg;
    struct timespec deadline = zt_deadline_in_ms(60000);
    pthread_mutex_lock(&s->mutex);
    pthread_cleanup_push(unlock_mutex, s);
    for (;;) pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
    pthread_cleanup_pop(1);
    return nullptr;
}

void *in_write_drain(void *arg) {
    storm *s = (storm *)arg;
    pthread_cleanup_push(count_handler, s);
    if (pthread_rwlock_wrlock(&s->rwlock) == 0) pthread_rwlock_unlock(&s->rwlock);
    pthread_cleanup_pop(0);
    return nullptr;
}

void *in_delay(void *arg) {
    storm *s = (storm *)arg;
    struct timespec interval = {60, 0};
    pthread_cleanup_push(count_handler, s);
    pthread_delay_np(&interval);
    pthread_cleanup_pop(0);
    return nullptr;
}

void *in_join(void *arg) {
    storm *s = (storm *)arg;
    pthread_cleanup_push(count_handler, s);
    // Cancelling this join must leave the sleeper joinable, since the test joins it itself later.
    pthread_join(s->sleeper, nullptr);
    pthread_cleanup_pop(0);
    return nullptr;
}

void *in_cancelable_wait(void *arg) {
    storm *s = (storm *)arg;
    pthread_cleanup_push(count_handler, s);
    pthreadCancelableWait(s->never);
    pthread_cleanup_pop(0);
    return nullptr;
}

void *spinning_async(void *arg) {
    storm *s = (storm *)arg;
    // From here a cancel may strike at any instruction, even before the handler is pushed. Raising
    // spinning after the push tells the test when cancelling is sure to run the handler.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    pthread_cleanup_push(count_handler, s);
    InterlockedIncrement(&s->spinning);
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("threads cancelled at random moments in every cancellation point leave every object usable") {
    void *(*routines[])(void *) = {in_sem_wait, in_sem_timedwait, in_cond_wait, in_cond_timedwait,
                                   in_write_drain, in_delay, in_join, in_cancelable_wait,
                                   spinning_async};
    // Nine routines now; the thread and order arrays have room for 16.
    const int kinds = sizeof routines / sizeof routines[0];
    long rounds = 15 * scale();
    // Requests sent, and requests acted on (the thread joined with PTHREAD_CANCELED).
    long cancelled = 0, delivered = 0, not_canceled = 0, not_ended = 0;
    for (long round = 0; round < rounds; ++round) {
        storm s;
        memset((void *)&s, 0, sizeof s);
        REQUIRE(sem_init(&s.sem, 0, 0) == 0);
        REQUIRE(pthread_mutex_init(&s.mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&s.cond, nullptr) == 0);
        REQUIRE(pthread_rwlock_init(&s.rwlock, nullptr) == 0);
        s.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // A reader inside makes every writer wait in its drain.
        REQUIRE(pthread_rwlock_rdlock(&s.rwlock) == 0);
        REQUIRE(pthread_create(&s.sleeper, nullptr, in_delay, &s) == 0);

        pthread_t threads[16];
        for (int i = 0; i < kinds; ++i) REQUIRE(pthread_create(&threads[i], nullptr, routines[i], &s) == 0);
        // Cancel in a random order at random moments: before, during or after the
        // thread reached its cancellation point.
        int order[16];
        for (int i = 0; i < kinds; ++i) order[i] = i;
        for (int i = kinds - 1; i > 0; --i) {
            // Fisher-Yates step: j falls in 0..i. The first draw is 21468, and 21468 % 9 = 3, so
            // entries 8 and 3 swap first.
            int j = next_random() % (i + 1);
            int t = order[i]; order[i] = order[j]; order[j] = t;
        }
        for (int k = 0; k < kinds; ++k) {
            unsigned pause = next_random() % 4;
            // 0 means no pause at all, 1 becomes Sleep(0), which merely yields, and 2 and 3 sleep
            // for 1 and 2 ms.
            if (pause) Sleep(pause - 1);
            int i = order[k];
            if (routines[i] == spinning_async) zt_wait_for_flag(&s.spinning);
            CHECK(pthread_cancel(threads[i]) == 0);
            ++cancelled;
        }
        for (int i = 0; i < kinds; ++i) {
            // The bounded wait turns a thread left asleep into a count instead of hanging the test
            // in pthread_join.
            if (!zt_thread_ended(threads[i], 20000)) { ++not_ended; continue; }
            void *result = nullptr;
            REQUIRE(pthread_join(threads[i], &result) == 0);
            if (result != PTHREAD_CANCELED) ++not_canceled;
            else ++delivered;
        }
        // The sleeper goes last: had it ended earlier, in_join could have returned normally
        // instead of being cancelled.
        CHECK(pthread_cancel(s.sleeper) == 0);
        ++cancelled;
        REQUIRE(zt_thread_ended(s.sleeper, 20000));
        void *result = nullptr;
        REQUIRE(pthread_join(s.sleeper, &result) == 0);
        CHECK(result == PTHREAD_CANCELED);
        if (result == PTHREAD_CANCELED) ++delivered;

        // Every object is consistent and usable again.
        int value = -1;
        CHECK(sem_getvalue(&s.sem, &value) == 0);
        // Cancelled waiters must neither take a unit nor stay counted as waiting. The post and
        // trywait that follow show that a new unit is not lost to one of them.
        CHECK(value == 0);
        CHECK(sem_post(&s.sem) == 0);
        CHECK(sem_trywait(&s.sem) == 0);
        CHECK(pthread_mutex_trylock(&s.mutex) == 0);
        CHECK(pthread_mutex_unlock(&s.mutex) == 0);
        // Drops the read lock held since the start of the round. The trywrlock then succeeds only
        // if the cancelled writer left no claim behind.
        CHECK(pthread_rwlock_unlock(&s.rwlock) == 0);
        CHECK(pthread_rwlock_trywrlock(&s.rwlock) == 0);
        CHECK(pthread_rwlock_unlock(&s.rwlock) == 0);
        // One for each of the two condition waits; another routine using unlock_mutex would change
        // this number.
        CHECK(s.mutex_held_in_handler == 2);
        // Nine routines plus the sleeper, so each of the ten cancelled threads ran its handler
        // once.
        CHECK(s.handlers_run == kinds + 1);
        CHECK(pthread_cond_destroy(&s.cond) == 0);
        CHECK(pthread_rwlock_destroy(&s.rwlock) == 0);
        CHECK(pthread_mutex_destroy(&s.mutex) == 0);
        CHECK(sem_destroy(&s.sem) == 0);
        CloseHandle(s.never);
    }
    CHECK(not_ended == 0);
    CHECK(not_canceled == 0);
    // Ten requests a round, so 150 of each at scale 1.
    CHECK(delivered == cancelled);
    printf("cancellation storm: %ld rounds, %ld cancellations sent, %ld delivered\n", rounds,
           cancelled, delivered);
}
