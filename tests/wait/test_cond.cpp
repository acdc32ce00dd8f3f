// Condition variables: releases, the entry gate, gone waiters, destroy,
// cancellation, the static initialiser and the clock-change handler.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "wait/cond.h"
#include "locks/mutex.h"

namespace {

// Adding 0 reads the field atomically while other threads change it. The cast holds because int
// and LONG are both 32 bits wide on Windows.
long read_int(volatile int *field) { return InterlockedExchangeAdd(reinterpret_cast<volatile LONG *>(field), 0); }

// Waits until the record counts `waiters` registered threads blocked on its queue.
bool waiting_on(zelk_cond_t *record, long waiters) {
    // A waiter that leaves without a release stays in blocked_count and is added to gone_count, so
    // the difference is what still waits: 3 blocked and 1 gone make 2. The semaphore is checked as
    // well because a registered thread need not be asleep on the queue yet.
    return zt_until([record] { return read_int(&record->blocked_count) - read_int(&record->gone_count); },
                    waiters) &&
           zt_sem_waiters(&record->wait_queue, waiters);
}

// A condition variable with three threads waiting on it, without deadline.
struct three_waiting {
    pthread_cond_t cond = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    zelk_cond_t *record = nullptr;
    // The waiters point into this same object, so it must not be copied or moved once it is built.
    zt_cond_waiter waiters[3] = {{&cond, &mutex, 0}, {&cond, &mutex, 0}, {&cond, &mutex, 0}};
    pthread_t threads[3] = {};

    // Returns once all three threads sleep on the queue. A test has to release and join them
    // before the object goes out of scope, since they use its members.
    three_waiting() {
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
        record = cond;
        for (int i = 0; i < 3; i++) REQUIRE(pthread_create(&threads[i], nullptr, zt_cond_wait_on, &waiters[i]) == 0);
        REQUIRE(waiting_on(record, 3));
    }
};

}  // namespace

TEST_CASE("signal and broadcast with no waiter touch only the count lock and wake no later waiter") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    // Locked before the call window opens, so that the lock is not part of what is counted; the
    // timed wait below needs it held.
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    {
        zt_call_window calls;
        CHECK(pthread_cond_signal(&cond) == 0);
        CHECK(pthread_cond_broadcast(&cond) == 0);
        CHECK(calls.kernel() == 0);
        CHECK(calls.count(ZELK_OP_ReleaseSemaphore) == 0);
    }
    // The entry gate is a semaphore that reads 1 while it is open and nobody is passing through.
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    struct timespec soon = zt_deadline_in_ms(30);
    // A unit left behind by the signal or the broadcast would end this wait with 0 instead of a
    // timeout.
    CHECK(pthread_cond_timedwait(&cond, &mutex, &soon) == ETIMEDOUT);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(cond == nullptr);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("bad handles, a missing deadline and process-shared attributes are refused") {
    pthread_cond_t cond = nullptr;
    pthread_mutex_t mutex = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
    struct timespec now = zt_deadline_in_ms(0);
    CHECK(pthread_cond_init(nullptr, nullptr) == EINVAL);
    CHECK(pthread_cond_signal(&cond) == EINVAL);
    CHECK(pthread_cond_broadcast(&cond) == EINVAL);
    // The mutex is not locked either, but the null condition variable is what gets reported:
    // EINVAL, not the EPERM of a failed unlock.
    CHECK(pthread_cond_wait(&cond, &mutex) == EINVAL);
    CHECK(pthread_cond_timedwait(&cond, &mutex, &now) == EINVAL);
    CHECK(pthread_cond_destroy(&cond) == EINVAL);
    CHECK(pthread_cond_destroy(nullptr) == EINVAL);
    CHECK(pthread_cond_signal(nullptr) == EINVAL);

    // No deadline: refused before the mutex is looked at (it is not even locked).
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    CHECK(pthread_cond_timedwait(&cond, &mutex, nullptr) == EINVAL);
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);

    pthread_condattr_t attr;
    REQUIRE(pthread_condattr_init(&attr) == 0);
    REQUIRE(pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0);
    // Any value but null will do. It shows that a refused init writes null to the handle and does
    // not just leave it alone.
    cond = reinterpret_cast<pthread_cond_t>(0x1234);
    CHECK(pthread_cond_init(&cond, &attr) == ENOSYS);
    CHECK(cond == nullptr);
    REQUIRE(pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == 0);
    CHECK(pthread_cond_init(&cond, &attr) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_condattr_destroy(&attr) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("the static initialiser gets a record on the first wait only") {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // A condition variable that still holds the initialiser has never had a waiter, so there is
    // nothing to release and no record is made.
    CHECK(pthread_cond_signal(&cond) == 0);
    CHECK(pthread_cond_broadcast(&cond) == 0);
    CHECK(cond == PTHREAD_COND_INITIALIZER);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(cond == nullptr);
    CHECK(pthread_cond_destroy(&cond) == EINVAL);

    // The record of lazy is made between the two inits, so its place in the registry shows that
    // the wait made it.
    pthread_cond_t older, lazy = PTHREAD_COND_INITIALIZER, newer;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&older, nullptr) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    // A deadline of now ends the wait at once, but the wait still has to make the record first.
    struct timespec now = zt_deadline_in_ms(0);
    CHECK(pthread_cond_timedwait(&lazy, &mutex, &now) == ETIMEDOUT);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    REQUIRE(lazy != PTHREAD_COND_INITIALIZER);
    REQUIRE(lazy != nullptr);
    REQUIRE(pthread_cond_init(&newer, nullptr) == 0);
    // The registry runs oldest to newest.
    CHECK(older->next == lazy);
    CHECK(lazy->prev == older);
    CHECK(lazy->next == newer);
    // Taking the middle record out must join its two neighbours, which the next two checks read
    // from both sides.
    CHECK(pthread_cond_destroy(&lazy) == 0);
    CHECK(older->next == newer);
    CHECK(newer->prev == older);
    CHECK(pthread_cond_destroy(&older) == 0);
    CHECK(pthread_cond_destroy(&newer) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a waiter that times out or fails to unlock leaves with the mutex locked and destroy possible") {
    bool unlock_fails = GENERATE(false, true);
    pthread_cond_t cond;
    pthread_mutex_t mutex = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    struct timespec past = zt_deadline_in_ms(-10);
    if (unlock_fails) {
        REQUIRE(pthread_mutex_trylock(&mutex) == 0);  // makes the record
        REQUIRE(pthread_mutex_unlock(&mutex) == 0);
        // The mutex is not held, so the wait's own unlock fails with EPERM. By then the thread is
        // registered, and it must leave through the same accounting as a timeout, with the mutex
        // locked.
        CHECK(pthread_cond_timedwait(&cond, &mutex, &past) == EPERM);
    } else {
        REQUIRE(pthread_mutex_lock(&mutex) == 0);
        CHECK(pthread_cond_timedwait(&cond, &mutex, &past) == ETIMEDOUT);
    }
    CHECK(pthread_mutex_unlock(&mutex) == 0);  // error-checking: held by this thread
    // The waiter is not taken off blocked_count but added to gone_count. With 1 and 1 nobody is
    // waiting, so the destroy below is allowed.
    CHECK(record->gone_count == 1);
    CHECK(record->blocked_count == 1);
    CHECK(record->unblock_count == 0);
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("destroy while a thread waits is busy and changes nothing, and after its timeout it succeeds") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    // The 500 ms must outlast the checks made while the thread waits. Nobody signals, so the
    // deadline alone ends the wait.
    zt_cond_waiter w{&cond, &mutex, 500};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, zt_cond_wait_on, &w) == 0);
    REQUIRE(waiting_on(record, 1));
    CHECK(pthread_cond_destroy(&cond) == EBUSY);
    CHECK(cond == record);
    // To look for waiters, destroy may take the gate and the count lock. A refusal has to give
    // both back, or later waits and signals would block.
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    CHECK(pthread_mutex_trylock(&record->count_lock) == 0);
    CHECK(pthread_mutex_unlock(&record->count_lock) == 0);
    REQUIRE(zt_join(thread));
    CHECK(w.rc == ETIMEDOUT);
    CHECK(w.unlock_rc == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(cond == nullptr);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

// A thread that signals or broadcasts once and records the result.
struct releaser {
    pthread_cond_t *cond;
    int (*release)(pthread_cond_t *);  // pthread_cond_signal or pthread_cond_broadcast
    volatile LONG rc = 12345;
};

void *release_once(void *argument) {
    releaser *r = static_cast<releaser *>(argument);
    InterlockedExchange(&r->rc, r->release(r->cond));
    return nullptr;
}

// Follows the handle to its record, so the mutex must have been given one already. The tests poll
// for -1, the value the word takes when a thread queues for a lock that is held.
long lock_word(pthread_mutex_t *mutex) {
    return InterlockedExchangeAdd(&(*mutex)->lock_word, 0);
}

}  // namespace

TEST_CASE("a broadcast wakes every counted waiter with one ReleaseSemaphore") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    constexpr int N = 5;
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    zt_cond_waiter waiters[N];
    pthread_t threads[N];
    for (int i = 0; i < N; i++) {
        waiters[i].cond = &cond;
        waiters[i].mutex = &mutex;
        waiters[i].timeout_ms = 0;
        REQUIRE(pthread_create(&threads[i], nullptr, zt_cond_wait_on, &waiters[i]) == 0);
    }
    // All five must be asleep before the broadcast, since one that registers later would not be
    // counted and its join would never finish.
    REQUIRE(waiting_on(record, N));
    long releases;
    {
        // Counts are process-wide: the woken waiters may add mutex waits, but
        // no semaphore releases (nobody waits at the gate they reopen).
        zt_call_window calls;
        REQUIRE(pthread_cond_broadcast(&cond) == 0);
        // Read while the window is open and checked after the joins, so that the waiters are gone
        // before the result is judged.
        releases = calls.count(ZELK_OP_ReleaseSemaphore);
    }
    for (auto &t : threads) REQUIRE(zt_join(t));
    // The five units go out in a single call with a count of 5, not in one call for each waiter.
    CHECK(releases == 1);
    for (auto &w : waiters) CHECK(w.rc == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a thread that starts to wait during a broadcast is held at the gate and not woken by it") {
    three_waiting setup;
    pthread_cond_t &cond = setup.cond;
    pthread_mutex_t &mutex = setup.mutex;
    zelk_cond_t *record = setup.record;
    auto &three = setup.waiters;
    auto &threads = setup.threads;

    // Stop the broadcast between closing the gate and posting: it posts
    // under the wait queue's own lock, held here.
    zelk_sem_t *queue = record->wait_queue;
    REQUIRE(pthread_mutex_lock(&queue->lock) == 0);
    releaser b{&cond, pthread_cond_broadcast};
    pthread_t broadcast_thread;
    REQUIRE(pthread_create(&broadcast_thread, nullptr, release_once, &b) == 0);
    // -1 means that the broadcast now waits for the lock held here, so it has done all that comes
    // before its post.
    bool broadcast_posting = zt_until([queue] { return lock_word(&queue->lock); }, -1);
    // The broadcast records the three wake-ups it owes before it posts them. As long as that
    // number is not 0, new waiters must stay outside.
    bool gate_closed = zt_until([record] { return (long)record->unblock_count; }, 3);
    zt_cond_waiter fourth{&cond, &mutex, 0};
    pthread_t late;
    REQUIRE(pthread_create(&late, nullptr, zt_cond_wait_on, &fourth) == 0);
    bool fourth_at_gate = zt_sem_waiters(&record->entry_gate, 1);
    // The lock is released before the results are required: a failed REQUIRE leaves the test, and
    // with the lock still held the broadcast could never finish.
    REQUIRE(pthread_mutex_unlock(&queue->lock) == 0);
    REQUIRE(broadcast_posting);
    REQUIRE(gate_closed);
    CHECK(fourth_at_gate);

    REQUIRE(zt_join(broadcast_thread));
    CHECK(b.rc == 0);
    for (auto &t : threads) REQUIRE(zt_join(t));
    for (auto &w : three) CHECK(w.rc == 0);
    // The fourth registers once the gate reopens and waits for a release of its own.
    REQUIRE(waiting_on(record, 1));
    // Together with the wait above this shows that the fourth thread slept through the broadcast
    // and did not wake and wait again.
    CHECK(fourth.done == 0);
    CHECK(record->unblock_count == 0);
    REQUIRE(pthread_cond_signal(&cond) == 0);
    REQUIRE(zt_join(late));
    CHECK(fourth.rc == 0);
    // Three units for the broadcast and one for the signal were posted, and four threads took
    // them, so none is left over.
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a thread that waits right after a broadcast that woke every waiter registers at once and is not woken by it") {
    three_waiting setup;
    pthread_cond_t &cond = setup.cond;
    pthread_mutex_t &mutex = setup.mutex;
    zelk_cond_t *record = setup.record;
    auto &three = setup.waiters;
    auto &threads = setup.threads;

    // The woken three need the mutex to return, and this thread holds it
    // until its own wait lets it go.
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    // Keeps the handle of the queue the three sleep on, to check below that they took all of its
    // units.
    sem_t woken_queue = record->wait_queue;
    REQUIRE(pthread_cond_broadcast(&cond) == 0);
    // The broadcast moved new waiters to another queue and left the gate open.
    CHECK(record->wait_queue != woken_queue);
    CHECK(record->unblock_count == 0);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    // The wait releases the mutex, which lets the three return. It is long enough that a unit of
    // the broadcast reaching this thread would show as 0 instead of ETIMEDOUT.
    struct timespec soon = zt_deadline_in_ms(200);
    int rc = pthread_cond_timedwait(&cond, &mutex, &soon);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    for (auto &t : threads) REQUIRE(zt_join(t));
    CHECK(rc == ETIMEDOUT);
    for (auto &w : three) CHECK(w.rc == 0);
    // Three units were posted to the old queue and three waiters took them. A higher value would
    // mean that one of them left without its unit.
    CHECK(zt_sem_value(&woken_queue) == 0);
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a signal among several waiters leaves the gate open, and the next signals wake the older waiters before a newer one") {
    three_waiting setup;
    pthread_cond_t &cond = setup.cond;
    pthread_mutex_t &mutex = setup.mutex;
    zelk_cond_t *record = setup.record;
    auto &older = setup.waiters;
    auto &threads = setup.threads;
    // Counts how many of the three older waiters have returned. The flags are read atomically
    // because their threads may be setting them.
    auto older_done = [&older] {
        long done = 0;
        for (auto &w : older) done += InterlockedExchangeAdd(&w.done, 0);
        return done;
    };

    REQUIRE(pthread_cond_signal(&cond) == 0);
    // One waiter was owed a wake-up and has been given it. The other two still sleep, but they do
    // not keep the gate shut.
    CHECK(record->unblock_count == 0);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    zt_cond_waiter newer{&cond, &mutex, 0};
    pthread_t late;
    REQUIRE(pthread_create(&late, nullptr, zt_cond_wait_on, &newer) == 0);
    // The result is 1 although two older threads still wait too: those are no longer in the counts
    // and the queue that new waiters use.
    REQUIRE(waiting_on(record, 1));  // registered at once, on a queue of its own
    REQUIRE(pthread_cond_signal(&cond) == 0);
    // The first signal woke one of the older three, and these two wake the rest, so three are done
    // while the newer thread has been passed over.
    REQUIRE(pthread_cond_signal(&cond) == 0);
    bool older_all_woken = zt_until(older_done, 3);
    bool newer_still_waits = waiting_on(record, 1) && newer.done == 0;
    // With no older waiter left, this signal goes to the newer one. It has to come before the
    // joins, because that thread has no deadline.
    REQUIRE(pthread_cond_signal(&cond) == 0);
    REQUIRE(zt_join(late));
    for (auto &t : threads) REQUIRE(zt_join(t));
    CHECK(older_all_woken);
    CHECK(newer_still_waits);
    for (auto &w : older) CHECK(w.rc == 0);
    CHECK(newer.rc == 0);
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a failed post leaves the release undone and the next one works") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    zt_cond_waiter w{&cond, &mutex, 0};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, zt_cond_wait_on, &w) == 0);
    REQUIRE(waiting_on(record, 1));
    zelk_testing_reset();
    // Set once the waiter sleeps and cleared right after the broadcast, so that the failure hits
    // the broadcast's release and no other.
    zelk_testing_fail(ZELK_OP_ReleaseSemaphore, 1, 1);
    int failed = pthread_cond_broadcast(&cond);
    zelk_testing_reset();
    CHECK(failed == EINVAL);
    // The counts must be as they were before the call: nothing owed, one thread blocked, the gate
    // open. With the wake-up still marked as owed, the second broadcast could not count the waiter
    // again.
    CHECK(record->unblock_count == 0);
    CHECK(record->blocked_count == 1);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    CHECK(zt_sem_value(&record->wait_queue) == -1);
    CHECK(w.done == 0);
    CHECK(pthread_cond_broadcast(&cond) == 0);
    REQUIRE(zt_join(thread));
    CHECK(w.rc == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

struct cancelled_waiter {
    pthread_cond_t *cond;
    pthread_mutex_t *mutex;
    volatile LONG handler_unlock_rc = 12345;
    volatile LONG ready = 0;
};

// Runs as the cleanup handler of the cancelled thread and stores the result of the unlock, which
// also frees the mutex for the destroy at the end of the test.
void record_mutex_held(void *argument) {
    cancelled_waiter *c = static_cast<cancelled_waiter *>(argument);
    // Error-checking: the unlock succeeds only for the thread holding the mutex.
    InterlockedExchange(&c->handler_unlock_rc, pthread_mutex_unlock(c->mutex));
}

void *wait_to_be_cancelled(void *argument) {
    cancelled_waiter *c = static_cast<cancelled_waiter *>(argument);
    pthread_mutex_lock(c->mutex);
    // Pushed after the lock, because the handler unlocks. Push and pop are macros that must stand
    // as a pair in the same block.
    pthread_cleanup_push(record_mutex_held, c);
    InterlockedExchange(&c->ready, 1);
    pthread_cond_wait(c->cond, c->mutex);
    // The 0 removes the handler without running it. A cancelled thread does not get this far,
    // since the handler runs from inside the wait.
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a waiter cancelled while blocked runs its cleanup handlers with the mutex held") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = ZELK_ERRORCHECK_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    cancelled_waiter c{&cond, &mutex};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_to_be_cancelled, &c) == 0);
    REQUIRE(waiting_on(record, 1));
    REQUIRE(pthread_cancel(thread) == 0);
    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);
    CHECK(c.handler_unlock_rc == 0);
    // Cancellation leaves the same accounts as a timeout: the thread is counted as gone, so the
    // destroy finds nobody waiting.
    CHECK(record->gone_count == 1);
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

struct self_cancelled_destroy {
    pthread_cond_t *cond;
    volatile LONG destroy_rc = 12345;
};

// Cancellation is deferred by default, so the request stays pending while destroy runs. If destroy
// acted on it, destroy_rc would keep 12345, and the registry could be left locked by a thread that
// has ended.
void *destroy_with_cancel_pending(void *argument) {
    self_cancelled_destroy *d = static_cast<self_cancelled_destroy *>(argument);
    pthread_cancel(pthread_self());
    InterlockedExchange(&d->destroy_rc, pthread_cond_destroy(d->cond));
    // Acts on the pending request. The status PTHREAD_CANCELED thus shows that the request
    // outlived the destroy and was not lost in it.
    pthread_testcancel();
    return nullptr;
}

struct registry_user {
    volatile LONG rc = 12345;
};

// Adds a record to the registry and takes it out again, so it can finish only if the registry lock
// is free. The first error is the one reported.
void *init_and_destroy(void *argument) {
    registry_user *u = static_cast<registry_user *>(argument);
    pthread_cond_t cond;
    int rc = pthread_cond_init(&cond, nullptr);
    if (rc == 0) rc = pthread_cond_destroy(&cond);
    InterlockedExchange(&u->rc, rc);
    return nullptr;
}

}  // namespace

TEST_CASE("destroy is not a cancellation point and never leaves the registry locked") {
    pthread_cond_t cond;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    self_cancelled_destroy d{&cond};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, destroy_with_cancel_pending, &d) == 0);
    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);  // at the testcancel after destroy
    CHECK(d.destroy_rc == 0);
    CHECK(cond == nullptr);
    // Another thread can still take the registry lock.
    registry_user u;
    pthread_t user;
    REQUIRE(pthread_create(&user, nullptr, init_and_destroy, &u) == 0);
    REQUIRE(zt_join(user));
    CHECK(u.rc == 0);
}

TEST_CASE("the gone count folds into the blocked count at its limit") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    // As if ZELK_COND_GONE_LIMIT - 1 waiters had left with no release, and
    // two more are still waiting.
    record->blocked_count = ZELK_COND_GONE_LIMIT - 1 + 2;
    record->gone_count = ZELK_COND_GONE_LIMIT - 1;
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    struct timespec past = zt_deadline_in_ms(-10);
    CHECK(pthread_cond_timedwait(&cond, &mutex, &past) == ETIMEDOUT);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    CHECK(record->gone_count == 0);
    CHECK(record->blocked_count == 2);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    // No thread really waits: destroy goes by the counts, and they still claim two waiters.
    // Setting blocked_count to 0 by hand removes them, so that the record can be destroyed.
    CHECK(pthread_cond_destroy(&cond) == EBUSY);
    record->blocked_count = 0;
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("the clock-change handler broadcasts every condition variable") {
    CHECK(pthread_timechange_handler_np(nullptr) == nullptr);  // none exists
    constexpr int N = 3;
    pthread_cond_t conds[N];
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    zt_cond_waiter waiters[N] = {{&conds[0], &mutex, 0}, {&conds[1], &mutex, 0}, {&conds[2], &mutex, 0}};
    pthread_t threads[N];
    for (auto &c : conds) REQUIRE(pthread_cond_init(&c, nullptr) == 0);
    for (int i = 0; i < N; i++) REQUIRE(pthread_create(&threads[i], nullptr, zt_cond_wait_on, &waiters[i]) == 0);
    // Each condition variable must have its sleeper before the handler runs, since a broadcast
    // does nothing for a thread that comes later.
    for (auto &c : conds) REQUIRE(waiting_on(c, 1));
    CHECK(pthread_timechange_handler_np(nullptr) == nullptr);
    for (auto &t : threads) REQUIRE(zt_join(t));
    // The waits have no deadline and nobody signals, so only the handler can have ended them.
    for (auto &w : waiters) CHECK(w.rc == 0);
    for (auto &c : conds) CHECK(pthread_cond_destroy(&c) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a waiter that times out while a signal counts it takes the signal's unit") {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    // The 300 ms must leave time to see the thread asleep and to take the count lock before the
    // deadline passes.
    zt_cond_waiter w{&cond, &mutex, 300};
    releaser s{&cond, pthread_cond_signal};
    pthread_t waiter_thread, signal_thread;
    REQUIRE(pthread_create(&waiter_thread, nullptr, zt_cond_wait_on, &w) == 0);
    REQUIRE(waiting_on(record, 1));

    // The signal queues on the count lock first; the waiter's deadline passes
    // and its exit handler queues behind it. The signal then counts a waiter
    // that has already left the queue's semaphore.
    REQUIRE(pthread_mutex_lock(&record->count_lock) == 0);
    REQUIRE(pthread_create(&signal_thread, nullptr, release_once, &s) == 0);
    zelk_mutex_t *count_lock = record->count_lock;
    // The signal has to be first in line for the lock. The waiter still sleeps on its queue at
    // this point, so -1 comes from the signal.
    bool signal_queued = zt_until([count_lock] { return (long)InterlockedExchangeAdd(&count_lock->lock_word, 0); }, -1);
    // No thread on the semaphore means that the deadline has passed and the waiter is on its way
    // to the count lock.
    bool waiter_timed_out = zt_sem_waiters(&record->wait_queue, 0);
    // The lock word is -1 already and would not show a second thread in line, so the waiter is
    // simply given time to get there.
    Sleep(20);
    REQUIRE(pthread_mutex_unlock(&record->count_lock) == 0);
    REQUIRE(signal_queued);
    REQUIRE(waiter_timed_out);
    REQUIRE(zt_join(signal_thread));
    REQUIRE(zt_join(waiter_thread));

    CHECK(s.rc == 0);
    // The signal counted this thread and posted a unit for it. The thread must take that unit and
    // report 0, or the unit would stay and wake a later waiter for nothing.
    CHECK(w.rc == 0);  // released by the signal after all
    CHECK(w.unlock_rc == 0);
    // No unit is left to wake a waiter that comes later.
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(record->unblock_count == 0);
    // Compared with each other and not with fixed numbers: equal counts mean that nobody waits.
    CHECK(record->blocked_count == record->gone_count);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("producers and consumers on a condition variable take every item exactly once") {
    constexpr int ITEMS = 300, SLOTS = 3, SIDES = 3;
    // The mutex guards the ring and its counters. Only errors is changed with interlocked calls.
    // Both condition variables start from the static initialiser, so their records are made by the
    // first threads that wait.
    struct shop {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t not_full = PTHREAD_COND_INITIALIZER;
        pthread_cond_t not_empty = PTHREAD_COND_INITIALIZER;
        int ring[SLOTS];
        int count = 0, head = 0;
        int produced = 0;
        int taken[ITEMS] = {};
        volatile LONG errors = 0;
    } s;
    auto producer = [](void *argument) -> void * {
        shop *p = static_cast<shop *>(argument);
        pthread_mutex_lock(&p->mutex);
        // The mutex is held from one item to the next and given up only inside a wait, so a
        // producer that gets it goes on until the ring is full or the items run out.
        while (p->produced < ITEMS) {
            if (p->count == SLOTS) {
                struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
                if (pthread_cond_timedwait(&p->not_full, &p->mutex, &deadline)) InterlockedIncrement(&p->errors);
                // A wake-up proves nothing about the ring, as another thread may have filled the
                // slot first, so the count is tested again.
                continue;
            }
            // The free slot lies count places after head: with head 2 and count 2 it is 4 % 3 =
            // slot 1. The item stored is its own number, which the consumer uses as an index.
            p->ring[(p->head + p->count++) % SLOTS] = p->produced++;
            pthread_cond_signal(&p->not_empty);
        }
        pthread_mutex_unlock(&p->mutex);
        return nullptr;
    };
    auto consumer = [](void *argument) -> void * {
        shop *p = static_cast<shop *>(argument);
        pthread_mutex_lock(&p->mutex);
        for (;;) {
            if (p->count == 0) {
                // Tested only when the ring is empty, so items still in it after the last one was
                // produced are taken before a consumer leaves.
                if (p->produced == ITEMS) break;
                struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
                if (pthread_cond_timedwait(&p->not_empty, &p->mutex, &deadline)) {
                    InterlockedIncrement(&p->errors);
                    // A consumer gives up after a timeout, so that a lost wake-up fails the test
                    // and does not hang it.
                    break;
                }
                continue;
            }
            // An item taken twice ends with 2 and a lost one with 0, and both count as wrong at
            // the end.
            p->taken[p->ring[p->head]]++;
            p->head = (p->head + 1) % SLOTS;
            p->count--;
            pthread_cond_signal(&p->not_full);
            // The last item: nobody else will signal the other consumers.
            if (p->count == 0 && p->produced == ITEMS) pthread_cond_broadcast(&p->not_empty);
        }
        pthread_mutex_unlock(&p->mutex);
        return nullptr;
    };
    pthread_t producers[SIDES], consumers[SIDES];
    // The consumers start first, which favours finding the ring empty, so that the wait on
    // not_empty is exercised too.
    for (auto &t : consumers) REQUIRE(pthread_create(&t, nullptr, consumer, &s) == 0);
    for (auto &t : producers) REQUIRE(pthread_create(&t, nullptr, producer, &s) == 0);
    for (auto &t : producers) REQUIRE(zt_join(t));
    for (auto &t : consumers) REQUIRE(zt_join(t));
    CHECK(s.errors == 0);
    int wrong = 0;
    for (int count : s.taken) wrong += count != 1;
    CHECK(wrong == 0);
    // Works whether or not a thread ever waited here: a condition variable that still holds the
    // initialiser can be destroyed as well.
    CHECK(pthread_cond_destroy(&s.not_full) == 0);
    CHECK(pthread_cond_destroy(&s.not_empty) == 0);
    CHECK(pthread_mutex_destroy(&s.mutex) == 0);
}
