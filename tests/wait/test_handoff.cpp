// Hand-offs between running threads: a wait that finds nothing spins for a
// bounded time before it sleeps (only where more than one processor is
// usable), so a post or signal that comes meanwhile costs neither side a kernel
// call; a cancel that comes meanwhile is still acted on.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "wait/cond.h"

namespace {

// Every counted call that sleeps or wakes, on a kernel object or an address.
long sleeps_and_wakes(const zt_call_window &calls) {
    return calls.sleeps() + calls.wakes();
}

// Spin turns that last seconds: a hand-off made while a thread spins always
// lands in its spin.
constexpr long kLongSpinTurns = 100000000;

long read_long(volatile long *field) { return InterlockedExchangeAdd(reinterpret_cast<volatile LONG *>(field), 0); }

// The semaphore counts one thread spinning for a unit: in blocking, not in value.
bool spinning_on(sem_t *sem) {
    zelk_sem_t *record = *sem;
    return zt_until([record] { return read_long(&record->blocking); }, 1) && zt_sem_value(sem) == 0;
}

struct sem_waiter {
    sem_t *sem;
    bool timed;
    volatile LONG rc = 12345;
};

void *wait_once(void *argument) {
    sem_waiter *w = static_cast<sem_waiter *>(argument);
    struct timespec later = zt_deadline_in_ms(60000);
    InterlockedExchange(&w->rc, w->timed ? sem_timedwait(w->sem, &later) : sem_wait(w->sem));
    return nullptr;
}

}  // namespace

TEST_CASE("waits spin before they sleep only where more than one processor is usable") {
    long turns = zelk_testing_global("spin_turns");
    if (pthread_num_processors_np() > 1) {
        CHECK(turns > 0);
    } else {
        CHECK(turns == 0);
    }
}

TEST_CASE("a semaphore wait posted while it spins takes the unit with no kernel call on either side") {
    if (zelk_testing_global("spin_turns") == 0) {
        WARN("one processor: waits do not spin");
        return;
    }
    bool timed = GENERATE(false, true);
    zt_spin_turns spins(kLongSpinTurns);
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    sem_waiter w{&sem, timed};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_once, &w) == 0);
    REQUIRE(spinning_on(&sem));
    long calls;
    {
        zt_call_window window;
        REQUIRE(sem_post(&sem) == 0);
        REQUIRE(zt_until([&w] { return (long)w.rc; }, 0));
        calls = sleeps_and_wakes(window);
    }
    REQUIRE(zt_join(thread));
    CHECK(calls == 0);
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(sem_destroy(&sem) == 0);
}

namespace {

struct cancelled_spinner {
    sem_t *sem;
    volatile LONG returned = 0;
};

void *spin_to_be_cancelled(void *argument) {
    cancelled_spinner *c = static_cast<cancelled_spinner *>(argument);
    sem_wait(c->sem);
    InterlockedExchange(&c->returned, 1);
    return nullptr;
}

}  // namespace

TEST_CASE("a cancel that comes while a semaphore wait spins is acted on after the spin and leaves the unit") {
    if (zelk_testing_global("spin_turns") == 0) {
        WARN("one processor: waits do not spin");
        return;
    }
    zt_spin_turns spins(kLongSpinTurns);
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    cancelled_spinner c{&sem};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, spin_to_be_cancelled, &c) == 0);
    REQUIRE(spinning_on(&sem));
    REQUIRE(pthread_cancel(thread) == 0);
    REQUIRE(sem_post(&sem) == 0);  // ends the spin
    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);
    CHECK(c.returned == 0);
    CHECK(zt_sem_value(&sem) == 1);  // the unit was not taken
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("a signal to a waiter that spins on the queue hands over with no kernel call") {
    if (zelk_testing_global("spin_turns") == 0) {
        WARN("one processor: waits do not spin");
        return;
    }
    zt_spin_turns spins(kLongSpinTurns);
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
    zelk_cond_t *record = cond;
    zt_cond_waiter w{&cond, &mutex, 0};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, zt_cond_wait_on, &w) == 0);
    REQUIRE(zt_until([record] { return (long)record->blocked_count; }, 1));
    REQUIRE(spinning_on(&record->wait_queue));
    long calls;
    {
        zt_call_window window;
        REQUIRE(pthread_cond_signal(&cond) == 0);
        REQUIRE(zt_wait_for_flag(&w.done));
        calls = sleeps_and_wakes(window);
    }
    REQUIRE(zt_join(thread));
    CHECK(w.rc == 0);
    CHECK(w.unlock_rc == 0);
    CHECK(calls == 0);
    CHECK(zt_sem_value(&record->entry_gate) == 1);
    CHECK(zt_sem_value(&record->wait_queue) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

// The two sides of a ping-pong on one mutex and one condition variable.
struct pingpong {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int turn = 0;
    int rounds = 0;
    volatile LONG errors = 0;
};

void *answer(void *argument) {
    pingpong *p = static_cast<pingpong *>(argument);
    pthread_mutex_lock(&p->mutex);
    for (int i = 0; i < p->rounds; i++) {
        while (p->turn == 0) {
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            if (pthread_cond_timedwait(&p->cond, &p->mutex, &deadline) != 0) {
                InterlockedIncrement(&p->errors);
                i = p->rounds;
                break;
            }
        }
        p->turn = 0;
        pthread_cond_signal(&p->cond);
    }
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
}

// One ping-pong of `rounds` rounds; the kernel calls of every round after the
// first, or -1 when a side failed.
long pingpong_calls(int rounds, long (*count)(const zt_call_window &) = sleeps_and_wakes) {
    pingpong p;
    p.rounds = rounds;
    pthread_t thread;
    if (pthread_mutex_lock(&p.mutex) != 0) return -1;
    if (pthread_create(&thread, nullptr, answer, &p) != 0) {
        pthread_mutex_unlock(&p.mutex);
        return -1;
    }
    // The first round wakes the other side from wherever it is; after it both
    // sides spin, so the rounds after it hand over in memory alone.
    bool ok = true;
    p.turn = 1;
    ok = ok && pthread_cond_signal(&p.cond) == 0;
    while (ok && p.turn == 1) ok = pthread_cond_wait(&p.cond, &p.mutex) == 0;
    long calls;
    {
        zt_call_window window;
        for (int i = 1; ok && i < p.rounds; i++) {
            p.turn = 1;
            ok = pthread_cond_signal(&p.cond) == 0;
            while (ok && p.turn == 1) ok = pthread_cond_wait(&p.cond, &p.mutex) == 0;
        }
        calls = count(window);
    }
    ok = pthread_mutex_unlock(&p.mutex) == 0 && ok;
    ok = zt_join(thread) && ok;
    ok = p.errors == 0 && ok;
    ok = pthread_cond_destroy(&p.cond) == 0 && ok;
    ok = pthread_mutex_destroy(&p.mutex) == 0 && ok;
    return ok ? calls : -1;
}

// Processors this process may run on.
int usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    int n = 0;
    for (; process != 0; process &= process - 1) n++;
    return n;
}

}  // namespace

TEST_CASE("a condition-variable ping-pong between spinning threads costs no kernel call per round") {
    if (zelk_testing_global("spin_turns") == 0) {
        WARN("one processor: waits do not spin");
        return;
    }
    // Both sides must run at once for either to find the other's hand-over
    // while it spins; with only two processors, the other tests of a parallel
    // run and wine's own server take them away often enough to make any
    // attempt sleep. The claim is checked where it can hold.
    if (usable_processors() < 4) {
        WARN("fewer than four usable processors: the two sides cannot be sure to run side by side");
        return;
    }
    zt_spin_turns spins(kLongSpinTurns);
    // A round whose side is preempted sleeps honestly; the claim is that a
    // ping-pong whose sides both run hands over in memory alone, so the best
    // of a few attempts is what is checked.
    long best = -1;
    for (int attempt = 0; attempt < 5 && best != 0; attempt++) {
        long calls = pingpong_calls(200);
        REQUIRE(calls >= 0);
        if (best < 0 || calls < best) best = calls;
    }
    CHECK(best == 0);
}

namespace {

// Makes every wait that finds nothing sleep at once, as on one processor,
// and the objects made meanwhile sleep on an address (1) or on a kernel
// object (0); restores both when it goes.
struct sleeping_path {
    long previous_turns;
    int previous_waits;
    explicit sleeping_path(int address_waits)
        : previous_turns(zelk_testing_set_spin_turns(0)),
          previous_waits(zelk_testing_set_address_waits(address_waits)) {}
    ~sleeping_path() {
        zelk_testing_set_address_waits(previous_waits);
        zelk_testing_set_spin_turns(previous_turns);
    }
};

// Sleeps and wakes on either way to sleep.
long every_sleep_and_wake(const zt_call_window &calls) {
    return sleeps_and_wakes(calls) + calls.count(ZELK_OP_WaitOnAddress) +
           calls.count(ZELK_OP_WakeByAddressSingle) + calls.count(ZELK_OP_WakeByAddressAll);
}

// One thread broadcasts to `waiters` threads that all wait again at once
// (each round waits until every one of them is back in its wait).
struct broadcast_round {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;   // the broadcast
    pthread_cond_t parked = PTHREAD_COND_INITIALIZER; // the last one back tells the broadcaster
    int waiters = 0;
    int generation = 0;
    int back = 0;
    bool stop = false;
    volatile LONG errors = 0;
};

void *wait_for_broadcasts(void *argument) {
    broadcast_round *b = static_cast<broadcast_round *>(argument);
    pthread_mutex_lock(&b->mutex);
    while (!b->stop) {
        int seen = b->generation;
        if (++b->back == b->waiters) pthread_cond_signal(&b->parked);
        while (b->generation == seen && !b->stop) {
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            if (pthread_cond_timedwait(&b->wake, &b->mutex, &deadline) != 0) {
                InterlockedIncrement(&b->errors);
                b->stop = true;
            }
        }
    }
    pthread_mutex_unlock(&b->mutex);
    return nullptr;
}

// Waits, holding the mutex, until every waiter is back; false on a timeout.
bool all_back(broadcast_round *b) {
    while (b->back < b->waiters) {
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        if (pthread_cond_timedwait(&b->parked, &b->mutex, &deadline) != 0) return false;
    }
    return true;
}

// The sleeps and wakes of `rounds` broadcasts (after one to start), or -1
// when a side failed.
long broadcast_calls(int waiters, int rounds,
                     long (*count)(const zt_call_window &) = every_sleep_and_wake) {
    broadcast_round b;
    b.waiters = waiters;
    pthread_t threads[32];
    int started = 0;
    bool ok = waiters <= 32;
    for (; ok && started < waiters; started++) {
        ok = pthread_create(&threads[started], nullptr, wait_for_broadcasts, &b) == 0;
    }
    long calls = -1;
    ok = ok && pthread_mutex_lock(&b.mutex) == 0;
    if (ok) {
        ok = all_back(&b);
        b.back = 0;
        b.generation++;
        ok = ok && pthread_cond_broadcast(&b.wake) == 0 && all_back(&b);
        {
            zt_call_window window;
            for (int i = 0; ok && i < rounds; i++) {
                b.back = 0;
                b.generation++;
                ok = pthread_cond_broadcast(&b.wake) == 0 && all_back(&b);
            }
            calls = count(window);
        }
        b.stop = true;
        ok = pthread_cond_broadcast(&b.wake) == 0 && ok;
        ok = pthread_mutex_unlock(&b.mutex) == 0 && ok;
    }
    for (int i = 0; i < started; i++) ok = zt_join(threads[i]) && ok;
    ok = b.errors == 0 && ok;
    ok = pthread_cond_destroy(&b.wake) == 0 && ok;
    ok = pthread_cond_destroy(&b.parked) == 0 && ok;
    ok = pthread_mutex_destroy(&b.mutex) == 0 && ok;
    return ok ? calls : -1;
}

// The best of a few attempts: the claim is what a hand-off needs, and a
// round whose threads are overtaken by the rest of a parallel run pays more.
template <typename Attempt>
long fewest(Attempt attempt) {
    long best = -1;
    for (int i = 0; i < 5; i++) {
        long calls = attempt();
        if (calls < 0) return -1;
        if (best < 0 || calls < best) best = calls;
    }
    return best;
}

}  // namespace

TEST_CASE("on the sleeping path a condition-variable ping-pong round costs about two wakes and two sleeps") {
    // Counted on kernel objects, where every sleep and wake is a call of its
    // own; the address waits count theirs differently.
    sleeping_path sleeping(0);
    constexpr int ROUNDS = 100;
    long best = fewest([] { return pingpong_calls(ROUNDS + 1, every_sleep_and_wake); });
    REQUIRE(best >= 0);
    INFO("sleeps and wakes in " << ROUNDS << " rounds: " << best);
    // Two wakes and two sleeps each round; a side woken while the other
    // still holds the mutex sleeps on it too, now and then. A signaller that
    // waits again used to meet the gate it closed, holding the mutex: about
    // ten calls a round.
    CHECK(best <= ROUNDS * 6);
}

TEST_CASE("on the sleeping path a broadcast to eight waiters that wait again at once costs about one sleep and wake each") {
    // Counted on kernel objects, where every sleep and wake is a call of its
    // own; the address waits count theirs differently.
    sleeping_path sleeping(0);
    constexpr int ROUNDS = 40, WAITERS = 8;
    long best = fewest([] { return broadcast_calls(WAITERS, ROUNDS); });
    REQUIRE(best >= 0);
    INFO("sleeps and wakes in " << ROUNDS << " rounds: " << best);
    // A wake of the eight (one call), a sleep of each on the queue and of
    // the broadcaster, and the woken ones meeting each other on the mutex.
    // The first to wait again used to meet the gate closed until the last
    // woken one had left, and to wait there holding the mutex: about 50.
    CHECK(best <= ROUNDS * 5 * WAITERS);
}

TEST_CASE("the waiters a broadcast lets go sleep on the mutex at most about once each") {
    // On an address: a broadcast wakes three of the waiters, and each one that
    // leaves wakes the next, so they come to the mutex about a wake-up apart.
    // How many of them still meet it held depends on how a wake-up's latency
    // compares with a waiter's hold: on a loaded host with 15 processors
    // 13-17 a round slept on the mutex, on an idle one 18-22, and woken all at
    // once 24. What must hold on every host is that a woken waiter that meets
    // the mutex held sleeps on it about once: the unlock it waits for wakes
    // it, and one that missed its wake-up or slept out its timeouts instead
    // would sleep on it several times.
    zt_waits_pinned on_address(true);
    if (!on_address.on_address) {
        WARN("no WaitOnAddress: the broadcast wakes every waiter of a kernel semaphore");
        return;
    }
    constexpr int ROUNDS = 20, WAITERS = 24;
    long best = fewest([] {
        return broadcast_calls(WAITERS, ROUNDS,
                               [](const zt_call_window &calls) { return calls.count(ZELK_OP_WaitOnAddress); });
    });
    REQUIRE(best >= 0);
    INFO("sleeps in " << ROUNDS << " rounds: " << best);
    // One sleep of each waiter on the queue and one of the broadcaster a
    // round, and at most about one on the mutex for each waiter.
    CHECK(best <= ROUNDS * (WAITERS + 1 + WAITERS * 3 / 2));
}
