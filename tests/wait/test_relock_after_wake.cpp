// A condition waiter that a signal wakes while the signaller still holds the
// mutex (on one processor the woken thread often runs at once and finds it
// so) sleeps on the mutex until the holder's unlock wakes it: one sleep, not
// one every millisecond, and never a wake-up lost. The program also runs
// whole on one processor (tests/wait/extra.cmake), and every case runs on
// both ways to sleep.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "locks/mutex.h"
#include "wait/cond.h"

namespace {

long read_word(pthread_mutex_t *mutex) {
    return InterlockedExchangeAdd(const_cast<LONG *>(&(*mutex)->lock_word), 0);
}

}  // namespace

TEST_CASE("a waiter woken while its signaller holds the mutex sleeps once on it, until the unlock") {
    bool on_address = GENERATE(true, false);
    zt_waits_pinned pinned(on_address);
    INFO((pinned.on_address ? "address waits" : "kernel waits"));
    zt_spin_turns spins(0);  // every wait that finds nothing sleeps at once
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    // The waiter's own unlock at the end of a round finds the word marked and
    // nobody asleep, and leaves its signal stored: the first sleep of every
    // later round meets it and ends at once. A waiter held off its processor
    // past its patience before that (a loaded host) then asks for the heir's
    // place, whose sleeps are short by design: the later rounds are judged
    // by the best of three.
    constexpr int ROUNDS = 4;
    long sleeps_of[ROUNDS];
    for (int round = 0; round < ROUNDS; round++) {
        zt_cond_waiter w{&cond, &mutex, ZT_PATIENCE_MS};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, zt_cond_wait_on, &w) == 0);
        zelk_cond_t *record = cond;
        REQUIRE(zt_until([record] { return (long)record->blocked_count; }, 1));
        REQUIRE(pthread_mutex_lock(&mutex) == 0);  // the waiter has let it go
        REQUIRE(pthread_cond_signal(&cond) == 0);
        // The woken waiter marks the held word before it sleeps on it.
        bool marked = zt_until([&mutex] { return read_word(&mutex); }, -1);
        long sleeps;
        {
            zt_call_window window;
            Sleep(60);  // held on: a sleep cut short every millisecond would show
            sleeps = window.sleeps();
        }
        REQUIRE(pthread_mutex_unlock(&mutex) == 0);
        bool ended = zt_wait_for_flag(&w.done);
        REQUIRE(zt_join(thread));
        INFO("round " << round << ": sleeps while the mutex was held " << sleeps);
        CHECK(marked);
        CHECK(ended);
        CHECK(w.rc == 0);  // signalled, not timed out
        CHECK(w.unlock_rc == 0);
        sleeps_of[round] = sleeps;
    }
    long later_best = sleeps_of[1];
    for (int round = 2; round < ROUNDS; round++) {
        if (sleeps_of[round] < later_best) later_best = sleeps_of[round];
    }
    INFO("sleeps while held: first round " << sleeps_of[0] << ", best later round " << later_best);
    CHECK(sleeps_of[0] <= 2);
    CHECK(later_best <= 2);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

// A ping-pong on one condition variable and mutex, beside threads that take
// the same mutex in a loop: woken waiters keep meeting it held, by the
// signaller or by the others, and heirs come and go.
struct crowded_pingpong {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int turn = 0;
    int rounds = 0;
    volatile LONG stop = 0;
    volatile LONG errors = 0;
    volatile LONG taken = 0;  // locks taken by the other threads
};

void *answer_turns(void *argument) {
    crowded_pingpong *p = static_cast<crowded_pingpong *>(argument);
    pthread_mutex_lock(&p->mutex);
    for (int i = 0; i < p->rounds && p->errors == 0; i++) {
        while (p->turn == 0) {
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            if (pthread_cond_timedwait(&p->cond, &p->mutex, &deadline) != 0) {
                InterlockedIncrement(&p->errors);
                break;
            }
        }
        p->turn = 0;
        pthread_cond_signal(&p->cond);
    }
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
}

void *take_in_a_loop(void *argument) {
    crowded_pingpong *p = static_cast<crowded_pingpong *>(argument);
    for (int i = 0; InterlockedExchangeAdd(&p->stop, 0) == 0; i++) {
        if (pthread_mutex_lock(&p->mutex) != 0) {
            InterlockedIncrement(&p->errors);
            return nullptr;
        }
        if (i % 8 == 0) Sleep(0);  // now and then held across a yield
        pthread_mutex_unlock(&p->mutex);
        InterlockedIncrement(&p->taken);
    }
    return nullptr;
}

}  // namespace

TEST_CASE("woken condition waiters that meet a contended mutex lose no wake-up") {
    bool on_address = GENERATE(true, false);
    bool spinning = GENERATE(true, false);
    zt_waits_pinned pinned(on_address);
    INFO((pinned.on_address ? "address waits" : "kernel waits") << (spinning ? ", spinning" : ", no spins"));
    long previous_turns = spinning ? zelk_testing_global("spin_turns") : zelk_testing_set_spin_turns(0);
    crowded_pingpong p;
    p.rounds = 400;
    REQUIRE(pthread_mutex_init(&p.mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&p.cond, nullptr) == 0);
    constexpr int OTHERS = 2;
    pthread_t answer, others[OTHERS];
    REQUIRE(pthread_create(&answer, nullptr, answer_turns, &p) == 0);
    int started = 0;
    for (; started < OTHERS; started++) {
        if (pthread_create(&others[started], nullptr, take_in_a_loop, &p) != 0) break;
    }
    int rounds_done = 0;
    pthread_mutex_lock(&p.mutex);
    for (; rounds_done < p.rounds && p.errors == 0; rounds_done++) {
        p.turn = 1;
        pthread_cond_signal(&p.cond);
        while (p.turn == 1) {
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            if (pthread_cond_timedwait(&p.cond, &p.mutex, &deadline) != 0) {
                InterlockedIncrement(&p.errors);
                break;
            }
        }
    }
    pthread_mutex_unlock(&p.mutex);
    InterlockedExchange(&p.stop, 1);
    bool joined = zt_join(answer);
    for (int i = 0; i < started; i++) joined = zt_join(others[i]) && joined;
    zelk_testing_set_spin_turns(previous_turns);
    CHECK(started == OTHERS);
    CHECK(joined);
    CHECK(p.errors == 0);
    CHECK(rounds_done == p.rounds);
    CHECK(pthread_cond_destroy(&p.cond) == 0);
    CHECK(pthread_mutex_destroy(&p.mutex) == 0);
}

namespace {

// The heirs queued on a mutex (tickets given and not yet served).
long heirs_queued(pthread_mutex_t *mutex) {
    LONG queue = InterlockedExchangeAdd(const_cast<LONG *>(&(*mutex)->heir), 0);
    return ((queue >> 16) - queue) & 0xFFFF;
}

// A condition waiter that publishes its thread id before it waits.
struct woken_waiter {
    pthread_cond_t *cond;
    pthread_mutex_t *mutex;
    volatile LONG thread_id = 0;
    volatile LONG rc = 12345;
    volatile LONG unlock_rc = 12345;
    volatile LONG done = 0;
};

void *wait_to_be_woken(void *argument) {
    woken_waiter *w = static_cast<woken_waiter *>(argument);
    InterlockedExchange(&w->thread_id, static_cast<LONG>(GetCurrentThreadId()));
    pthread_mutex_lock(w->mutex);
    struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
    InterlockedExchange(&w->rc, pthread_cond_timedwait(w->cond, w->mutex, &deadline));
    InterlockedExchange(&w->unlock_rc, pthread_mutex_unlock(w->mutex));
    InterlockedExchange(&w->done, 1);
    return nullptr;
}

void *lock_and_unlock(void *argument) {
    woken_waiter *w = static_cast<woken_waiter *>(argument);
    InterlockedExchange(&w->rc, pthread_mutex_lock(w->mutex));
    InterlockedExchange(&w->unlock_rc, pthread_mutex_unlock(w->mutex));
    InterlockedExchange(&w->done, 1);
    return nullptr;
}

}  // namespace

TEST_CASE("with more than one processor, a woken waiter whose holder unlocks just before it sleeps is not left asleep") {
    // The waiter is frozen on its way into its sleep on the mutex, with the
    // value its sleep compares already read, and the holder unlocks then.
    // It sleeps without a ticket, on the mutex's own signal, which the
    // unlock leaves set for it: its sleep ends at once. (Queued as an heir,
    // it slept on its slot, which that unlock's wake-up missed, until it
    // looked again 50 ms later.)
    bool on_address = GENERATE(true, false);
    zt_waits_pinned pinned(on_address);
    INFO((pinned.on_address ? "address waits" : "kernel waits"));
    // One turn: the waits take the path of more than one usable processor, and
    // a relock that meets the mutex held goes on to sleep on it at once.
    zt_spin_turns spins(1);
    // The waiter's sleep on the condition variable, then on the mutex.
    int queue_sleep = pinned.on_address ? ZELK_OP_WaitOnAddress : ZELK_OP_WaitForMultipleObjects;
    int mutex_sleep = pinned.on_address ? ZELK_OP_WaitOnAddress : ZELK_OP_WaitForSingleObject;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(reached != nullptr);
    REQUIRE(release != nullptr);

    woken_waiter w{&cond, &mutex};
    zelk_testing_reset();
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_to_be_woken, &w) == 0);
    // Asleep on the queue: its next sleep of the mutex's kind is on the mutex.
    bool asleep = zt_until([queue_sleep] { return zelk_testing_count(queue_sleep) > 0 ? 1L : 0L; }, 1);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    zelk_testing_reset();
    zelk_testing_hold(mutex_sleep, 1, (unsigned long)w.thread_id, reached, release);
    REQUIRE(pthread_cond_signal(&cond) == 0);
    bool frozen = zt_wait(reached);
    long word = read_word(&mutex);
    long heirs = heirs_queued(&mutex);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    LONG kept = InterlockedExchangeAdd(&mutex->wake.flag, 0);
    SetEvent(release);
    bool ended = zt_wait_for_flag(&w.done);
    long sleeps = zelk_testing_count(mutex_sleep);
    zelk_testing_reset();
    if (!ended) {
        // Let a waiter that was left asleep go, so that the run ends.
        (void)pthread_cond_broadcast(&cond);
    }
    REQUIRE(zt_join(thread));
    CloseHandle(reached);
    CloseHandle(release);

    CHECK(asleep);
    CHECK(frozen);
    CHECK(word == -1);  // marked for the unlock to signal
    CHECK(heirs == 0);  // no ticket taken
    if (pinned.on_address) CHECK(kept == 1);  // the unlock's signal, there for it
    CHECK(ended);
    CHECK(sleeps == 1);  // the frozen one, which ended at once with the mutex taken
    CHECK(w.rc == 0);
    CHECK(w.unlock_rc == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("with more than one processor, a woken waiter that meets an heir already queued queues behind it") {
    // Unlocks wake queued heirs first; a woken waiter that slept on the
    // mutex's signal beside them would be passed over while they last.
    bool on_address = GENERATE(true, false);
    zt_waits_pinned pinned(on_address);
    INFO((pinned.on_address ? "address waits" : "kernel waits"));
    // One turn: the waits take the path of more than one usable processor, and
    // a relock that meets the mutex held goes on to sleep on it at once.
    zt_spin_turns spins(1);
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    woken_waiter w{&cond, &mutex};
    woken_waiter locker{&cond, &mutex};
    pthread_t waiter_thread, locker_thread;
    REQUIRE(pthread_create(&waiter_thread, nullptr, wait_to_be_woken, &w) == 0);
    zelk_cond_t *record = cond;
    bool registered = zt_until([record] { return (long)record->blocked_count; }, 1);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);  // the waiter has let it go
    REQUIRE(pthread_create(&locker_thread, nullptr, lock_and_unlock, &locker) == 0);
    bool first = zt_until([&mutex] { return heirs_queued(&mutex); }, 1);
    REQUIRE(pthread_cond_signal(&cond) == 0);
    bool behind = zt_until([&mutex] { return heirs_queued(&mutex); }, 2);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    bool ended = zt_wait_for_flag(&w.done) && zt_wait_for_flag(&locker.done);
    REQUIRE(zt_join(waiter_thread));
    REQUIRE(zt_join(locker_thread));

    CHECK(registered);
    CHECK(first);
    CHECK(behind);
    CHECK(ended);
    CHECK(heirs_queued(&mutex) == 0);
    CHECK(w.rc == 0);
    CHECK(w.unlock_rc == 0);
    CHECK(locker.rc == 0);
    CHECK(locker.unlock_rc == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}
