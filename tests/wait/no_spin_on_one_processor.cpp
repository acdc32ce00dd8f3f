// With one usable processor the thread a waiter waits for cannot run while the
// waiter spins, so no wait of any primitive may spin: every pause the library
// makes is counted by the testing build, and a contended run of each primitive
// must count none. tests/wait/extra.cmake runs this program with the process
// restricted to one processor, on both ways to sleep.
//
// The workloads make real contention on one processor: a thread that yields or
// sleeps while it holds a lock, or hands a turn to another, forces the others
// into the library's slow paths, where a spin would be decided.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

constexpr int kThreads = 4;

// What the workers of one run share; each workload uses the parts it needs.
struct shared_run {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_rwlock_t rwlock;
    pthread_spinlock_t spin;
    pthread_barrier_t barrier;
    sem_t items;
    sem_t spaces;
    long rounds;
    volatile long counter;  // changed only under the workload's lock
    volatile long turn;     // the ping-pong's: whose turn it is, under mutex
    volatile LONG errors;
    volatile LONG inside;   // rwlock: writers inside (must stay 0 or 1, alone)
};

void note_error(shared_run *run) { InterlockedIncrement(&run->errors); }

void *mutex_worker(void *argument) {
    shared_run *run = static_cast<shared_run *>(argument);
    for (long i = 0; i < run->rounds; ++i) {
        if (pthread_mutex_lock(&run->mutex) != 0) { note_error(run); continue; }
        long seen = run->counter;
        if ((i & 3) == 0) Sleep(0);  // let the others find it held
        run->counter = seen + 1;
        if (pthread_mutex_unlock(&run->mutex) != 0) note_error(run);
    }
    return nullptr;
}

// Two threads pass a turn back and forth through one condition variable.
struct ping_pong_arg {
    shared_run *run;
    long me;
};

void *ping_pong_worker(void *argument) {
    ping_pong_arg *arg = static_cast<ping_pong_arg *>(argument);
    shared_run *run = arg->run;
    for (long i = 0; i < run->rounds; ++i) {
        if (pthread_mutex_lock(&run->mutex) != 0) { note_error(run); return nullptr; }
        while (run->turn != arg->me) {
            if (pthread_cond_wait(&run->cond, &run->mutex) != 0) {
                note_error(run);
                break;
            }
        }
        run->turn = 1 - arg->me;
        run->counter = run->counter + 1;
        if (pthread_cond_signal(&run->cond) != 0) note_error(run);
        if (pthread_mutex_unlock(&run->mutex) != 0) note_error(run);
    }
    return nullptr;
}

// Waiters of a broadcast: each waits for the generation to move, rounds times.
void *broadcast_waiter(void *argument) {
    shared_run *run = static_cast<shared_run *>(argument);
    if (pthread_mutex_lock(&run->mutex) != 0) { note_error(run); return nullptr; }
    for (long generation = 0; generation < run->rounds; ++generation) {
        run->counter = run->counter + 1;  // arrived for this generation
        if (pthread_cond_broadcast(&run->cond) != 0) note_error(run);  // the caster counts arrivals
        while (run->turn == generation) {
            if (pthread_cond_wait(&run->cond, &run->mutex) != 0) {
                note_error(run);
                break;
            }
        }
    }
    if (pthread_mutex_unlock(&run->mutex) != 0) note_error(run);
    return nullptr;
}

// A bounded buffer of one slot: producer and consumer meet on two semaphores.
void *sem_producer(void *argument) {
    shared_run *run = static_cast<shared_run *>(argument);
    for (long i = 0; i < run->rounds; ++i) {
        if (sem_wait(&run->spaces) != 0) note_error(run);
        if (sem_post(&run->items) != 0) note_error(run);
    }
    return nullptr;
}

void *sem_consumer(void *argument) {
    shared_run *run = static_cast<shared_run *>(argument);
    for (long i = 0; i < run->rounds; ++i) {
        if (sem_wait(&run->items) != 0) note_error(run);
        run->counter = run->counter + 1;  // only the one consumer writes it
        if (sem_post(&run->spaces) != 0) note_error(run);
    }
    return nullptr;
}

// Odd threads write, even ones read; a writer yields inside, so readers and
// writers find it held both ways.
struct rwlock_arg {
    shared_run *run;
    bool writer;
};

void *rwlock_worker(void *argument) {
    rwlock_arg *arg = static_cast<rwlock_arg *>(argument);
    shared_run *run = arg->run;
    for (long i = 0; i < run->rounds; ++i) {
        if (arg->writer) {
            if (pthread_rwlock_wrlock(&run->rwlock) != 0) { note_error(run); continue; }
            if (InterlockedIncrement(&run->inside) != 1) note_error(run);
            Sleep(0);
            run->counter = run->counter + 1;
            InterlockedDecrement(&run->inside);
        } else {
            if (pthread_rwlock_rdlock(&run->rwlock) != 0) { note_error(run); continue; }
            if (run->inside != 0) note_error(run);
            if ((i & 1) == 0) Sleep(0);
        }
        if (pthread_rwlock_unlock(&run->rwlock) != 0) note_error(run);
    }
    return nullptr;
}

void *spin_worker(void *argument) {
    shared_run *run = static_cast<shared_run *>(argument);
    for (long i = 0; i < run->rounds; ++i) {
        if (pthread_spin_lock(&run->spin) != 0) { note_error(run); continue; }
        long seen = run->counter;
        if ((i & 3) == 0) Sleep(0);
        run->counter = seen + 1;
        if (pthread_spin_unlock(&run->spin) != 0) note_error(run);
    }
    return nullptr;
}

void *barrier_worker(void *argument) {
    shared_run *run = static_cast<shared_run *>(argument);
    for (long i = 0; i < run->rounds; ++i) {
        int rc = pthread_barrier_wait(&run->barrier);
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) run->counter = run->counter + 1;
        else if (rc != 0) note_error(run);
    }
    return nullptr;
}

void *returns_at_once(void *argument) { return argument; }

// Starts the workers, joins them within the tests' patience; false when one
// could not be started or did not end.
bool run_workers(int count, void *(*routine)(void *), void **arguments) {
    pthread_t threads[kThreads];
    int started = 0;
    for (; started < count; ++started)
        if (pthread_create(&threads[started], nullptr, routine, arguments[started]) != 0) break;
    bool ended = started == count;
    for (int i = 0; i < started; ++i)
        if (!zt_join(threads[i])) ended = false;
    return ended;
}

struct workload_result {
    bool ended;
    long counter;
    long want;
    long errors;
    long pauses;
    long sleeps;  // the slow paths were reached: someone slept
};

workload_result run_workload(const char *name) {
    shared_run run;
    memset(static_cast<void *>(&run), 0, sizeof run);
    run.rounds = 400;
    workload_result seen = {};
    REQUIRE(pthread_mutex_init(&run.mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&run.cond, nullptr) == 0);
    REQUIRE(pthread_rwlock_init(&run.rwlock, nullptr) == 0);
    REQUIRE(pthread_spin_init(&run.spin, PTHREAD_PROCESS_PRIVATE) == 0);
    REQUIRE(pthread_barrier_init(&run.barrier, nullptr, kThreads) == 0);
    REQUIRE(sem_init(&run.items, 0, 0) == 0);
    REQUIRE(sem_init(&run.spaces, 0, 1) == 0);
    {
        zt_call_window window;
        void *same[kThreads] = {&run, &run, &run, &run};
        if (strcmp(name, "mutex") == 0) {
            seen.ended = run_workers(kThreads, mutex_worker, same);
            seen.want = kThreads * run.rounds;
        } else if (strcmp(name, "condition ping-pong") == 0) {
            ping_pong_arg sides[2] = {{&run, 0}, {&run, 1}};
            void *arguments[2] = {&sides[0], &sides[1]};
            seen.ended = run_workers(2, ping_pong_worker, arguments);
            seen.want = 2 * run.rounds;
        } else if (strcmp(name, "condition broadcast") == 0) {
            // The main thread moves the generation once every waiter has
            // arrived for it, and broadcasts.
            pthread_t waiters[kThreads - 1];
            int started = 0;
            for (; started < kThreads - 1; ++started)
                if (pthread_create(&waiters[started], nullptr, broadcast_waiter, &run) != 0) break;
            bool moved = started == kThreads - 1;
            long long until = zt_now_ms() + 2 * ZT_PATIENCE_MS;
            REQUIRE(pthread_mutex_lock(&run.mutex) == 0);
            for (long generation = 0; moved && generation < run.rounds; ++generation) {
                while (run.counter < (generation + 1) * (kThreads - 1)) {
                    struct timespec deadline = zt_deadline_in_ms(100);
                    (void)pthread_cond_timedwait(&run.cond, &run.mutex, &deadline);
                    if (zt_now_ms() > until) { moved = false; break; }
                }
                run.turn = generation + 1;
                if (pthread_cond_broadcast(&run.cond) != 0) note_error(&run);
            }
            if (!moved) run.turn = run.rounds;  // let every waiter go
            REQUIRE(pthread_cond_broadcast(&run.cond) == 0);
            REQUIRE(pthread_mutex_unlock(&run.mutex) == 0);
            seen.ended = moved;
            for (int i = 0; i < started; ++i)
                if (!zt_join(waiters[i])) seen.ended = false;
            seen.want = (kThreads - 1) * run.rounds;
        } else if (strcmp(name, "semaphore") == 0) {
            void *sides[2] = {&run, &run};
            pthread_t producer;
            REQUIRE(pthread_create(&producer, nullptr, sem_producer, &run) == 0);
            seen.ended = run_workers(1, sem_consumer, sides);
            if (!zt_join(producer)) seen.ended = false;
            seen.want = run.rounds;
        } else if (strcmp(name, "read-write lock") == 0) {
            rwlock_arg sides[kThreads] = {{&run, false}, {&run, true}, {&run, false}, {&run, true}};
            void *arguments[kThreads] = {&sides[0], &sides[1], &sides[2], &sides[3]};
            seen.ended = run_workers(kThreads, rwlock_worker, arguments);
            seen.want = 2 * run.rounds;
        } else if (strcmp(name, "spin lock") == 0) {
            seen.ended = run_workers(kThreads, spin_worker, same);
            seen.want = kThreads * run.rounds;
        } else if (strcmp(name, "barrier") == 0) {
            seen.ended = run_workers(kThreads, barrier_worker, same);
            seen.want = run.rounds;
        } else if (strcmp(name, "thread start and join") == 0) {
            // A started thread waits for its creator to publish its handle.
            bool ended = true;
            for (long i = 0; i < run.rounds / 8; ++i) {
                pthread_t thread;
                if (pthread_create(&thread, nullptr, returns_at_once, nullptr) != 0 ||
                    pthread_join(thread, nullptr) != 0) {
                    ended = false;
                    break;
                }
                run.counter = run.counter + 1;
            }
            seen.ended = ended;
            seen.want = run.rounds / 8;
        } else {
            FAIL("unknown workload " << name);
        }
        seen.pauses = window.count(ZELK_OP_pause);
        seen.sleeps = window.sleeps();
    }
    seen.counter = run.counter;
    seen.errors = run.errors;
    CHECK(sem_destroy(&run.spaces) == 0);
    CHECK(sem_destroy(&run.items) == 0);
    CHECK(pthread_barrier_destroy(&run.barrier) == 0);
    CHECK(pthread_spin_destroy(&run.spin) == 0);
    CHECK(pthread_rwlock_destroy(&run.rwlock) == 0);
    CHECK(pthread_cond_destroy(&run.cond) == 0);
    CHECK(pthread_mutex_destroy(&run.mutex) == 0);
    return seen;
}

}  // namespace

TEST_CASE("on one processor no wait of any primitive spins") {
    REQUIRE(pthread_num_processors_np() == 1);
    REQUIRE(zelk_testing_global("spin_turns") == 0);
    const char *name = GENERATE(as<const char *>(), "mutex", "condition ping-pong",
                                "condition broadcast", "semaphore", "read-write lock",
                                "spin lock", "barrier", "thread start and join");
    CAPTURE(name);
    workload_result seen = run_workload(name);
    REQUIRE(seen.ended);
    CHECK(seen.errors == 0);
    CHECK(seen.counter == seen.want);
    CHECK(seen.pauses == 0);
    CHECK(seen.sleeps >= 1);
}
