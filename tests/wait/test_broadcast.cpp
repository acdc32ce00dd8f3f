// The waiters of a broadcast: every thread blocked at it is let go by it
// exactly once, whatever else happens to the others meanwhile (deadlines that
// pass, cancels, a destroy right after it), and no thread that waits after
// it is woken by it. A broadcast wakes only a few of them at once and each
// one that leaves wakes the next, so a waiter that leaves another way must
// still pass the wake on.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "wait/cond.h"

namespace {

constexpr int MAX_WAITERS = 24;

// Threads that wait on one condition variable round after round; the leader
// broadcasts each round once all of them are back in their wait.
struct crowd {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = nullptr;
    pthread_cond_t parked = nullptr;  // the last one back tells the leader
    int waiters = 0;
    int rounds = 0;
    int generation = 0;
    int back = 0;
};

// What one waiter saw.
struct member {
    crowd *c = nullptr;
    volatile LONG returns = 0;   // waits that returned 0
    volatile LONG early = 0;     // waits that returned before their round's broadcast
    volatile LONG failures = 0;  // waits that returned anything but 0
};

void *wait_rounds(void *argument) {
    member *m = static_cast<member *>(argument);
    crowd *c = m->c;
    pthread_mutex_lock(&c->mutex);
    for (int round = 0; round < c->rounds; round++) {
        int seen = c->generation;
        if (++c->back == c->waiters) pthread_cond_signal(&c->parked);
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        int rc = pthread_cond_timedwait(&c->wake, &c->mutex, &deadline);
        if (rc != 0) {
            InterlockedIncrement(&m->failures);
            break;
        }
        InterlockedIncrement(&m->returns);
        if (c->generation == seen) InterlockedIncrement(&m->early);
    }
    pthread_mutex_unlock(&c->mutex);
    return nullptr;
}

// Waits, holding the mutex, until every waiter is back in its wait.
bool all_back(crowd *c) {
    while (c->back < c->waiters) {
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        if (pthread_cond_timedwait(&c->parked, &c->mutex, &deadline) != 0) return false;
    }
    return true;
}

// The value of every queue the record has made (the wait queue and the
// retired ones): each is 0 once nobody waits and no unit is left over.
bool queues_empty(zelk_cond_t *record) {
    if (zt_sem_value(&record->wait_queue) != 0) return false;
    for (sem_t &queue : record->retired_queue) {
        if (queue != nullptr && zt_sem_value(&queue) != 0) return false;
    }
    return true;
}

}  // namespace

TEST_CASE("every waiter blocked at a broadcast returns once per broadcast, and a thread that waits after it is not woken by it") {
    const int waiters = GENERATE(1, 2, 3, 9, MAX_WAITERS);
    CAPTURE(waiters);
    constexpr int ROUNDS = 6;
    crowd c;
    c.waiters = waiters;
    c.rounds = ROUNDS;
    REQUIRE(pthread_cond_init(&c.wake, nullptr) == 0);
    REQUIRE(pthread_cond_init(&c.parked, nullptr) == 0);
    zelk_cond_t *record = c.wake;
    member members[MAX_WAITERS];
    pthread_t threads[MAX_WAITERS];
    for (int i = 0; i < waiters; i++) {
        members[i].c = &c;
        REQUIRE(pthread_create(&threads[i], nullptr, wait_rounds, &members[i]) == 0);
    }
    REQUIRE(pthread_mutex_lock(&c.mutex) == 0);
    bool every_round = true;
    int late_rc = 0;
    for (int round = 0; round < ROUNDS && every_round; round++) {
        every_round = all_back(&c);
        c.back = 0;
        c.generation++;
        every_round = every_round && pthread_cond_broadcast(&c.wake) == 0;
        // Now and then the leader waits on the same variable at once, while
        // the ones it woke are still leaving: it registers after the
        // broadcast, and its units are not for it.
        if (round % 2 == 0 && every_round) {
            struct timespec soon = zt_deadline_in_ms(40);
            int rc = pthread_cond_timedwait(&c.wake, &c.mutex, &soon);
            if (rc != ETIMEDOUT) late_rc = rc == 0 ? -1 : rc;
        }
    }
    REQUIRE(pthread_mutex_unlock(&c.mutex) == 0);
    for (int i = 0; i < waiters; i++) REQUIRE(zt_join(threads[i]));
    CHECK(every_round);
    CHECK(late_rc == 0);  // -1: woken by a broadcast made before it waited
    for (int i = 0; i < waiters; i++) {
        CAPTURE(i);
        CHECK(members[i].returns == ROUNDS);
        CHECK(members[i].early == 0);
        CHECK(members[i].failures == 0);
    }
    CHECK(queues_empty(record));
    CHECK(pthread_cond_destroy(&c.wake) == 0);
    CHECK(pthread_cond_destroy(&c.parked) == 0);
    CHECK(pthread_mutex_destroy(&c.mutex) == 0);
}

namespace {

// One wait, with its own deadline or a distant one, recording its result.
struct one_wait {
    pthread_cond_t *cond;
    pthread_mutex_t *mutex;
    long long deadline_ms;  // 0: no deadline; else zt_now_ms() at which it passes
    volatile LONG *registered;
    volatile LONG rc = 12345;
};

void *wait_once(void *argument) {
    one_wait *w = static_cast<one_wait *>(argument);
    pthread_mutex_lock(w->mutex);
    InterlockedIncrement(w->registered);
    int rc;
    if (w->deadline_ms != 0) {
        struct timespec deadline = zt_deadline_in_ms(w->deadline_ms - zt_now_ms());
        rc = pthread_cond_timedwait(w->cond, w->mutex, &deadline);
    } else {
        struct timespec distant = zt_deadline_in_ms(ZT_PATIENCE_MS);
        rc = pthread_cond_timedwait(w->cond, w->mutex, &distant);
    }
    InterlockedExchange(&w->rc, rc);
    pthread_mutex_unlock(w->mutex);
    return nullptr;
}

}  // namespace

TEST_CASE("waiters whose deadline passes as a broadcast lets them go leave the others waking") {
    // Half the waiters have a deadline that passes about when the broadcast
    // comes: each may time out or be let go, and must not keep a wake-up
    // meant to reach the waiters behind it. The others have no deadline
    // that comes first, and must all be let go.
    constexpr int WAITERS = 16;
    const int offset_ms = GENERATE(-3, 0, 3);
    CAPTURE(offset_ms);
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    volatile LONG registered = 0;
    one_wait waits[WAITERS];
    pthread_t threads[WAITERS];
    long long deadline_ms = zt_now_ms() + 400;
    for (int i = 0; i < WAITERS; i++) {
        waits[i].cond = &cond;
        waits[i].mutex = &mutex;
        waits[i].deadline_ms = i % 2 == 0 ? deadline_ms : 0;
        waits[i].registered = &registered;
        REQUIRE(pthread_create(&threads[i], nullptr, wait_once, &waits[i]) == 0);
    }
    REQUIRE(zt_until([&registered] { return (long)registered; }, WAITERS));
    // Every one of them is past its registration (it holds the mutex until then).
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    while (zt_now_ms() < deadline_ms + offset_ms) Sleep(1);
    REQUIRE(pthread_cond_broadcast(&cond) == 0);
    for (int i = 0; i < WAITERS; i++) REQUIRE(zt_join(threads[i]));
    for (int i = 0; i < WAITERS; i++) {
        CAPTURE(i);
        if (waits[i].deadline_ms == 0) {
            CHECK(waits[i].rc == 0);
        } else {
            CHECK((waits[i].rc == 0 || waits[i].rc == ETIMEDOUT));
        }
    }
    // Nothing of the broadcast is left for a later waiter.
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    struct timespec soon = zt_deadline_in_ms(30);
    CHECK(pthread_cond_timedwait(&cond, &mutex, &soon) == ETIMEDOUT);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    CHECK(queues_empty(record));
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

struct cancellable_wait {
    pthread_cond_t *cond;
    pthread_mutex_t *mutex;  // error-checking: the handler's unlock tells whether it was held
    volatile LONG *registered;
    volatile LONG rc = 12345;
    volatile LONG handler_unlock_rc = 12345;
};

void unlock_in_handler(void *argument) {
    cancellable_wait *w = static_cast<cancellable_wait *>(argument);
    InterlockedExchange(&w->handler_unlock_rc, pthread_mutex_unlock(w->mutex));
}

void *wait_cancellable(void *argument) {
    cancellable_wait *w = static_cast<cancellable_wait *>(argument);
    pthread_mutex_lock(w->mutex);
    InterlockedIncrement(w->registered);
    pthread_cleanup_push(unlock_in_handler, w);
    struct timespec distant = zt_deadline_in_ms(ZT_PATIENCE_MS);
    InterlockedExchange(&w->rc, pthread_cond_timedwait(w->cond, w->mutex, &distant));
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(w->mutex);
    // A cancel that came as the wait was let go is acted on here.
    pthread_testcancel();
    return nullptr;
}

}  // namespace

TEST_CASE("waiters cancelled while a broadcast lets them go leave with the mutex held, and every other waiter is let go") {
    constexpr int WAITERS = 16;
    pthread_cond_t cond;
    pthread_mutex_t mutex = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    volatile LONG registered = 0;
    cancellable_wait waits[WAITERS];
    pthread_t threads[WAITERS];
    for (int i = 0; i < WAITERS; i++) {
        waits[i].cond = &cond;
        waits[i].mutex = &mutex;
        waits[i].registered = &registered;
        REQUIRE(pthread_create(&threads[i], nullptr, wait_cancellable, &waits[i]) == 0);
    }
    REQUIRE(zt_until([&registered] { return (long)registered; }, WAITERS));
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    // Every one of them waits on the variable now: each let the mutex go in its wait.
    REQUIRE(pthread_cond_broadcast(&cond) == 0);
    // The cancels land while the wake-ups are still being passed along, the
    // last ones most likely on threads still asleep.
    for (int i = WAITERS - 1; i >= 0; i -= 3) REQUIRE(pthread_cancel(threads[i]) == 0);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    for (int i = 0; i < WAITERS; i++) {
        CAPTURE(i);
        void *status = nullptr;
        REQUIRE(zt_join(threads[i], &status));
        bool cancelled = (WAITERS - 1 - i) % 3 == 0;
        if (!cancelled) {
            CHECK(status == nullptr);
            CHECK(waits[i].rc == 0);
        } else {
            CHECK(status == PTHREAD_CANCELED);
            // Cancelled in the wait: the handler ran with the mutex held.
            // Let go first: the wait returned 0 and the cancel came after.
            if (waits[i].rc == 12345) {
                CHECK(waits[i].handler_unlock_rc == 0);
            } else {
                CHECK(waits[i].rc == 0);
            }
        }
    }
    CHECK(queues_empty(record));
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a condition variable may be destroyed by a broadcaster that still holds the mutex its waiters need") {
    // The woken waiters cannot return until the broadcaster lets the mutex
    // go; they have still left the variable, so destroy succeeds at once
    // (after waiting for them to be gone from it) instead of waiting on them.
    const int waiters = GENERATE(2, 12);
    CAPTURE(waiters);
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    volatile LONG registered = 0;
    one_wait waits[MAX_WAITERS];
    pthread_t threads[MAX_WAITERS];
    for (int i = 0; i < waiters; i++) {
        waits[i].cond = &cond;
        waits[i].mutex = &mutex;
        waits[i].deadline_ms = 0;
        waits[i].registered = &registered;
        REQUIRE(pthread_create(&threads[i], nullptr, wait_once, &waits[i]) == 0);
    }
    REQUIRE(zt_until([&registered] { return (long)registered; }, waiters));
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    REQUIRE(pthread_cond_broadcast(&cond) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(cond == nullptr);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    for (int i = 0; i < waiters; i++) REQUIRE(zt_join(threads[i]));
    for (int i = 0; i < waiters; i++) CHECK(waits[i].rc == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}
