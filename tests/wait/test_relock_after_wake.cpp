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

// Makes every wait that finds nothing sleep at once, as on one processor;
// restores the bound when it goes.
struct no_spins {
    long previous;
    no_spins() : previous(zelk_testing_set_spin_turns(0)) {}
    ~no_spins() { zelk_testing_set_spin_turns(previous); }
};

long read_word(pthread_mutex_t *mutex) {
    return InterlockedExchangeAdd(const_cast<LONG *>(&(*mutex)->lock_word), 0);
}

}  // namespace

TEST_CASE("a waiter woken while its signaller holds the mutex sleeps once on it, until the unlock") {
    bool on_address = GENERATE(true, false);
    zt_waits_pinned pinned(on_address);
    INFO((pinned.on_address ? "address waits" : "kernel waits"));
    no_spins spins;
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
