// Stress: many threads over many iterations on every primitive, with the
// invariants checked afterwards on the main thread. ZELK_STRESS_SCALE (an
// integer, default 1) multiplies every iteration count for longer runs.
#include <catch2/catch.hpp>

#include <stdlib.h>
#include <string.h>

#include "zelk_test.h"

namespace {

// Unset, zero, negative or non-numeric text all give 1, since atol returns 0 when it finds no
// digits. No caller can therefore end up with an iteration count of zero that would pass without
// testing anything.
long scale() {
    const char *text = getenv("ZELK_STRESS_SCALE");
    long value = text ? atol(text) : 1;
    return value > 0 ? value : 1;
}

// Starts count threads on routine(arg_i) and joins them all, each within the
// patience limit. Returns how many ended in time.
int run_threads(int count, void *(*routine)(void *), void **args) {
    // The array is fixed, so count must not exceed 64; the largest group started here is 16.
    pthread_t threads[64];
    // Also serves as the next free slot, so the handles stay contiguous even when one creation in
    // the middle fails.
    int started = 0;
    for (int i = 0; i < count; ++i)
        if (pthread_create(&threads[started], nullptr, routine, args ? args[i] : nullptr) == 0)
            ++started;
    int ended = 0;
    for (int i = 0; i < started; ++i) {
        // The bounded wait comes first: a thread that has not ended within 60 seconds is left
        // unjoined, because joining it could block the test run for good.
        if (zt_thread_ended(threads[i], 60000) && pthread_join(threads[i], nullptr) == 0) ++ended;
    }
    // When a creation failed the result is -1 however many threads ended, so a caller comparing it
    // with count sees the failure.
    return started == count ? ended : -1;
}

// ----------------------------------------------------------------- mutexes

struct mutex_run {
    pthread_mutex_t mutex;
    long iterations;
    // Raised with a plain read and write, so only the mutex keeps it exact; two holders at once
    // would lose updates and leave the total short.
    volatile long counter;
    volatile LONG errors;
    int kind;
};

// Each pass that gets the mutex adds exactly one to the counter, and every unexpected return code
// goes into errors, which the test reads after joining the workers.
void *mutex_worker(void *arg) {
    mutex_run *run = (mutex_run *)arg;
    for (long i = 0; i < run->iterations; ++i) {
        // Passes 0, 7, 14 and so on try first. A busy result falls back to a blocking lock, so no
        // pass is dropped and the expected total stays threads times iterations.
        int rc = (i % 7 == 0) ? pthread_mutex_trylock(&run->mutex) : pthread_mutex_lock(&run->mutex);
        if (rc == EBUSY) {
            rc = pthread_mutex_lock(&run->mutex);
        }
        if (rc != 0) {
            InterlockedIncrement(&run->errors);
            continue;
        }
        // The second lock raises the recursion depth to two, which is why this kind needs the
        // extra unlock after the counter update.
        if (run->kind == PTHREAD_MUTEX_RECURSIVE && pthread_mutex_lock(&run->mutex) != 0)
            InterlockedIncrement(&run->errors);
        // The refused relock leaves the mutex held once, so there is no matching unlock for this
        // kind.
        if (run->kind == PTHREAD_MUTEX_ERRORCHECK && pthread_mutex_lock(&run->mutex) != EDEADLK)
            InterlockedIncrement(&run->errors);
        long seen = run->counter;
        // Every 64th pass gives up the processor between the read and the write. If exclusion
        // failed, another thread could also read 10 here, and both would store 11 instead of
        // reaching 12.
        if ((i & 63) == 0) Sleep(0);
        run->counter = seen + 1;
        if (run->kind == PTHREAD_MUTEX_RECURSIVE && pthread_mutex_unlock(&run->mutex) != 0)
            InterlockedIncrement(&run->errors);
        if (pthread_mutex_unlock(&run->mutex) != 0) InterlockedIncrement(&run->errors);
        // By now the mutex is fully released, so one more unlock must be refused. The normal kind
        // is left out because POSIX does not define unlocking a normal mutex that the caller does
        // not hold.
        if (run->kind != PTHREAD_MUTEX_NORMAL && pthread_mutex_unlock(&run->mutex) != EPERM)
            InterlockedIncrement(&run->errors);
    }
    return nullptr;
}

}  // namespace

TEST_CASE("mutexes of each kind keep a shared counter exact under contention") {
    // Catch2 runs the whole test case again for each generated value, so each kind starts with a
    // fresh mutex and zeroed counters.
    int kind = GENERATE(PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK);
    INFO("kind " << kind);
    mutex_run run;
    // Must come before pthread_mutex_init, because it clears the mutex along with the counters.
    memset((void *)&run, 0, sizeof run);
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutexattr_settype(&attr, kind) == 0);
    REQUIRE(pthread_mutex_init(&run.mutex, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
    run.kind = kind;
    run.iterations = 20000 * scale();
    const int threads = 6;
    void *args[threads];
    for (int i = 0; i < threads; ++i) args[i] = &run;
    REQUIRE(run_threads(threads, mutex_worker, args) == threads);
    CHECK(run.errors == 0);
    // At scale 1 this is 6 * 20000 = 120000.
    CHECK(run.counter == threads * run.iterations);
    CHECK(pthread_mutex_destroy(&run.mutex) == 0);
}

// -------------------------------------------------------- read-write locks

namespace {

struct rwlock_run {
    pthread_rwlock_t lock;
    long iterations;
    // The two inside counts change only while the lock is held, so a holder that finds the other
    // side's count above zero has caught a broken exclusion.
    volatile LONG readers_inside;
    volatile LONG writers_inside;
    volatile LONG violations;
    volatile long data[4];
    volatile LONG all_readers_met;
    // Only ever rises, and counts the readers that have taken the lock in the meeting phase.
    volatile LONG readers_waiting;
};

void *rw_reader(void *arg) {
    rwlock_run *run = (rwlock_run *)arg;
    for (long i = 0; i < run->iterations; ++i) {
        int rc = (i % 5 == 0) ? pthread_rwlock_tryrdlock(&run->lock) : pthread_rwlock_rdlock(&run->lock);
        // A busy try is skipped rather than retried, so the number of completed reads varies from
        // run to run and the test checks violations, not totals.
        if (rc == EBUSY) continue;
        if (rc != 0) { InterlockedIncrement(&run->violations); continue; }
        InterlockedIncrement(&run->readers_inside);
        // Adding zero is an atomic read with a full memory barrier.
        if (InterlockedExchangeAdd(&run->writers_inside, 0) != 0) InterlockedIncrement(&run->violations);
        // Readers see one consistent snapshot: writers change every cell together.
        long first = run->data[0];
        for (int cell = 1; cell < 4; ++cell)
            if (run->data[cell] != first) InterlockedIncrement(&run->violations);
        // Must happen before the unlock. Otherwise a writer admitted straight after it could still
        // see this reader counted and report a false violation.
        InterlockedDecrement(&run->readers_inside);
        if (pthread_rwlock_unlock(&run->lock) != 0) InterlockedIncrement(&run->violations);
    }
    return nullptr;
}

void *rw_writer(void *arg) {
    rwlock_run *run = (rwlock_run *)arg;
    // Writers make a quarter of the passes, 2500 each at scale 1.
    for (long i = 0; i < run->iterations / 4; ++i) {
        int rc = (i % 3 == 0) ? pthread_rwlock_trywrlock(&run->lock) : pthread_rwlock_wrlock(&run->lock);
        if (rc == EBUSY) continue;
        if (rc != 0) { InterlockedIncrement(&run->violations); continue; }
        // The increment returns the new value, so 1 means this writer is alone and 2 means another
        // one is inside.
        if (InterlockedIncrement(&run->writers_inside) != 1) InterlockedIncrement(&run->violations);
        if (InterlockedExchangeAdd(&run->readers_inside, 0) != 0) InterlockedIncrement(&run->violations);
        // The cells change one after another, so a reader let in halfway could see 8, 8, 7, 7.
        for (int cell = 0; cell < 4; ++cell) run->data[cell] = run->data[cell] + 1;
        InterlockedDecrement(&run->writers_inside);
        if (pthread_rwlock_unlock(&run->lock) != 0) InterlockedIncrement(&run->violations);
    }
    return nullptr;
}

// No reader unlocks before it has seen four arrivals or run out of patience. With a lock that
// admitted one reader at a time, the first three would time out seeing 1, 2 and 3, and only the
// last would see 4. That would leave all_readers_met at 1, which is why the test demands 4.
void *rw_meeting_reader(void *arg) {
    rwlock_run *run = (rwlock_run *)arg;
    // run_threads discards this return value; a failed lock shows up as all_readers_met falling
    // short of 4.
    if (pthread_rwlock_rdlock(&run->lock) != 0) return (void *)1;
    InterlockedIncrement(&run->readers_waiting);
    // Every reader holds the lock at once: wait (bounded) until all four are in.
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    while (InterlockedExchangeAdd(&run->readers_waiting, 0) < 4 && zt_now_ms() < until) Sleep(1);
    // Read again because the loop may have ended on the time limit instead of on the fourth
    // arrival.
    if (InterlockedExchangeAdd(&run->readers_waiting, 0) >= 4) InterlockedIncrement(&run->all_readers_met);
    pthread_rwlock_unlock(&run->lock);
    return nullptr;
}

}  // namespace

TEST_CASE("a read-write lock never lets a writer in with anyone, and readers overlap") {
    rwlock_run run;
    memset((void *)&run, 0, sizeof run);
    REQUIRE(pthread_rwlock_init(&run.lock, nullptr) == 0);
    run.iterations = 10000 * scale();
    void *(*routines[6])(void *) = {rw_reader, rw_reader, rw_reader, rw_reader, rw_writer, rw_writer};
    pthread_t threads[6];
    for (int i = 0; i < 6; ++i) REQUIRE(pthread_create(&threads[i], nullptr, routines[i], &run) == 0);
    for (int i = 0; i < 6; ++i) {
        REQUIRE(zt_thread_ended(threads[i], 60000));
        REQUIRE(pthread_join(threads[i], nullptr) == 0);
    }
    CHECK(run.violations == 0);

    void *args[4] = {&run, &run, &run, &run};
    REQUIRE(run_threads(4, rw_meeting_reader, args) == 4);
    CHECK(run.all_readers_met == 4);
    CHECK(pthread_rwlock_destroy(&run.lock) == 0);
}

// ----------------------------------------------------- condition variables

namespace {

constexpr int QUEUE_CAPACITY = 8;

struct queue_run {
    pthread_mutex_t mutex;
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    int items[QUEUE_CAPACITY];
    // head is the oldest item's slot and count the number of filled slots. Both change only under
    // the mutex.
    int head, count;
    int total;
    // Both the number of items made so far and the value of the next item, so items run from 0 to
    // total - 1 without repeats.
    int produced;
    // Lets a consumer tell a queue that is empty for now from one that will stay empty.
    int producers_left;
    volatile LONG *taken;  // per item: how many consumers took it
    volatile LONG errors;
    volatile LONG timeouts;
};

void *producer(void *arg) {
    queue_run *run = (queue_run *)arg;
    for (;;) {
        pthread_mutex_lock(&run->mutex);
        // The condition is tested again after every wake-up, because a timeout, a spurious wake-up
        // or another producer's faster insert may leave the queue full.
        while (run->count == QUEUE_CAPACITY) {
            struct timespec deadline = zt_deadline_in_ms(3);
            int rc = pthread_cond_timedwait(&run->not_full, &run->mutex, &deadline);
            if (rc == ETIMEDOUT) InterlockedIncrement(&run->timeouts);
            else if (rc != 0) InterlockedIncrement(&run->errors);
        }
        // Tested after the wait, since another producer may have made the last item meanwhile;
        // testing earlier could push produced past total. Leaving broadcasts, because every
        // sleeping consumer has to look at producers_left again and a signal might wake just one.
        if (run->produced == run->total) {
            --run->producers_left;
            pthread_cond_broadcast(&run->not_empty);
            pthread_mutex_unlock(&run->mutex);
            return nullptr;
        }
        // The first free slot follows the filled ones and wraps: with head 6 and count 3 it is (6
        // + 3) % 8 = 1.
        run->items[(run->head + run->count) % QUEUE_CAPACITY] = run->produced++;
        ++run->count;
        pthread_cond_signal(&run->not_empty);
        pthread_mutex_unlock(&run->mutex);
    }
}

void *consumer(void *arg) {
    queue_run *run = (queue_run *)arg;
    for (;;) {
        pthread_mutex_lock(&run->mutex);
        while (run->count == 0 && run->producers_left > 0) {
            int rc;
            // The parity of produced, read under the mutex, mixes timed and untimed waits on one
            // condition variable. The untimed wait has no deadline to rescue it, so a lost wake-up
            // can leave the consumer asleep and fail the test's bounded wait.
            if ((run->produced & 1) == 0) {
                struct timespec deadline = zt_deadline_in_ms(2);
                rc = pthread_cond_timedwait(&run->not_empty, &run->mutex, &deadline);
                if (rc == ETIMEDOUT) { InterlockedIncrement(&run->timeouts); rc = 0; }
            } else {
                rc = pthread_cond_wait(&run->not_empty, &run->mutex);
            }
            if (rc != 0) InterlockedIncrement(&run->errors);
        }
        // The loop ends with an empty queue only when no producer is left, so consumers drain
        // whatever is still queued before they quit.
        if (run->count == 0) {
            pthread_mutex_unlock(&run->mutex);
            return nullptr;
        }
        int item = run->items[run->head];
        run->head = (run->head + 1) % QUEUE_CAPACITY;
        --run->count;
        pthread_cond_signal(&run->not_full);
        pthread_mutex_unlock(&run->mutex);
        // Done after the unlock, so it must be interlocked; an item handed out twice could be
        // counted by two consumers at once.
        InterlockedIncrement(&run->taken[item]);
    }
}

}  // namespace

TEST_CASE("producers and consumers with timed waits mixed in take every item exactly once") {
    queue_run run;
    memset((void *)&run, 0, sizeof run);
    run.total = (int)(20000 * scale());
    run.taken = (volatile LONG *)calloc(run.total, sizeof(LONG));
    REQUIRE(pthread_mutex_init(&run.mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&run.not_empty, nullptr) == 0);
    REQUIRE(pthread_cond_init(&run.not_full, nullptr) == 0);
    // Must be set before any consumer starts and must match the number of producer entries below.
    // At 0, a consumer would find an empty queue with nobody left and quit at once.
    run.producers_left = 3;
    void *(*routines[7])(void *) = {producer, producer, producer, consumer, consumer, consumer, consumer};
    pthread_t threads[7];
    for (int i = 0; i < 7; ++i) REQUIRE(pthread_create(&threads[i], nullptr, routines[i], &run) == 0);
    int ended = 0;
    for (int i = 0; i < 7; ++i)
        if (zt_thread_ended(threads[i], 60000) && pthread_join(threads[i], nullptr) == 0) ++ended;
    REQUIRE(ended == 7);  // nobody was left asleep
    CHECK(run.errors == 0);
    long wrong = 0;
    // A count of 0 means a lost item, and 2 or more an item delivered repeatedly.
    for (int i = 0; i < run.total; ++i)
        if (run.taken[i] != 1) ++wrong;
    CHECK(wrong == 0);
    CHECK(pthread_cond_destroy(&run.not_empty) == 0);
    CHECK(pthread_cond_destroy(&run.not_full) == 0);
    CHECK(pthread_mutex_destroy(&run.mutex) == 0);
    free((void *)run.taken);
}

// -------------------------------------------------------------- semaphores

namespace {

struct sem_run {
    sem_t sem;
    long posts_per_poster;
    volatile LONG consumed;
    long target;
    volatile LONG errors;
};

void *sem_poster(void *arg) {
    sem_run *run = (sem_run *)arg;
    for (long i = 0; i < run->posts_per_poster; ++i) {
        // Both calls add one unit, so each pass posts exactly one whichever is chosen.
        int rc = (i % 4 == 0) ? sem_post_multiple(&run->sem, 1) : sem_post(&run->sem);
        if (rc != 0) InterlockedIncrement(&run->errors);
        if ((i & 255) == 0) Sleep(0);
    }
    return nullptr;
}

void *sem_taker(void *arg) {
    sem_run *run = (sem_run *)arg;
    long long until = zt_now_ms() + 60000;
    // Another taker may get the last unit after this check, so none of the waits below is
    // unbounded: a taker that comes too late times out, returns here and sees the target reached.
    // The 60-second limit ends the loop if units go missing.
    for (long i = 0; InterlockedExchangeAdd(&run->consumed, 0) < run->target; ++i) {
        if (zt_now_ms() > until) return nullptr;
        int rc;
        switch (i % 3) {
        case 0: rc = sem_trywait(&run->sem); break;
        case 1: {
            struct timespec deadline = zt_deadline_in_ms(2);
            rc = sem_timedwait(&run->sem, &deadline);
            break;
        }
        default: {
            // A blocking wait only while units remain to be posted for it.
            struct timespec deadline = zt_deadline_in_ms(20);
            rc = sem_timedwait(&run->sem, &deadline);
            break;
        }
        }
        // Finding no unit, at once or by the deadline, is a normal outcome; any other errno counts
        // as an error.
        if (rc == 0) InterlockedIncrement(&run->consumed);
        else if (errno != EAGAIN && errno != ETIMEDOUT) InterlockedIncrement(&run->errors);
    }
    return nullptr;
}

}  // namespace

TEST_CASE("semaphore units are conserved under trywaits and timeouts") {
    sem_run run;
    memset((void *)&run, 0, sizeof run);
    REQUIRE(sem_init(&run.sem, 0, 0) == 0);
    run.posts_per_poster = 10000 * scale();
    // Three posters, so 30000 units at scale 1.
    run.target = 3 * run.posts_per_poster;
    void *(*routines[7])(void *) = {sem_poster, sem_poster, sem_poster, sem_taker, sem_taker, sem_taker, sem_taker};
    pthread_t threads[7];
    for (int i = 0; i < 7; ++i) REQUIRE(pthread_create(&threads[i], nullptr, routines[i], &run) == 0);
    for (int i = 0; i < 7; ++i) {
        // Longer than the takers' own 60-second limit, so lost units end in the count checks below
        // rather than in a timeout here.
        REQUIRE(zt_thread_ended(threads[i], 90000));
        REQUIRE(pthread_join(threads[i], nullptr) == 0);
    }
    CHECK(run.errors == 0);
    int value = -1;
    REQUIRE(sem_getvalue(&run.sem, &value) == 0);
    // Every unit posted was taken exactly once: none lost, none created.
    CHECK(run.consumed + value == run.target);
    CHECK(value == 0);
    CHECK(sem_destroy(&run.sem) == 0);
}

// ----------------------------------------------------------------- barriers

namespace {

constexpr int BARRIER_THREADS = 5;

struct barrier_run {
    pthread_barrier_t barrier;
    long cycles;
    // Never reset between cycles; it keeps growing to cycles * BARRIER_THREADS.
    volatile LONG arrivals;
    volatile LONG *serials;       // per cycle: how many threads got the serial result
    volatile LONG early_leavers;  // a thread that left before every arrival was counted
    volatile LONG errors;
};

void *barrier_worker(void *arg) {
    barrier_run *run = (barrier_run *)arg;
    for (long cycle = 0; cycle < run->cycles; ++cycle) {
        InterlockedIncrement(&run->arrivals);
        int rc = pthread_barrier_wait(&run->barrier);
        // The thread counted itself before waiting, so leaving cycle 2 requires at least 3 * 5 =
        // 15 arrivals. More is legitimate, because faster threads may already have arrived for the
        // next cycle; hence less-than rather than not-equal.
        if (InterlockedExchangeAdd(&run->arrivals, 0) < (cycle + 1) * BARRIER_THREADS)
            InterlockedIncrement(&run->early_leavers);
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) InterlockedIncrement(&run->serials[cycle]);
        else if (rc != 0) InterlockedIncrement(&run->errors);
    }
    return nullptr;
}

}  // namespace

TEST_CASE("a barrier cycles many times with one serial thread per cycle") {
    barrier_run run;
    memset((void *)&run, 0, sizeof run);
    run.cycles = 500 * scale();
    run.serials = (volatile LONG *)calloc(run.cycles, sizeof(LONG));
    REQUIRE(pthread_barrier_init(&run.barrier, nullptr, BARRIER_THREADS) == 0);
    void *args[BARRIER_THREADS];
    for (int i = 0; i < BARRIER_THREADS; ++i) args[i] = &run;
    // The thread count must equal the barrier's count, or the last cycle would never fill and the
    // waiters would stay blocked.
    REQUIRE(run_threads(BARRIER_THREADS, barrier_worker, args) == BARRIER_THREADS);
    CHECK(run.errors == 0);
    CHECK(run.early_leavers == 0);
    long wrong = 0;
    for (long cycle = 0; cycle < run.cycles; ++cycle)
        if (run.serials[cycle] != 1) ++wrong;
    CHECK(wrong == 0);
    CHECK(pthread_barrier_destroy(&run.barrier) == 0);
    free((void *)run.serials);
}

// -------------------------------------------------------- pthread_once

namespace {

volatile LONG once_calls;
volatile LONG once_early_returns;
volatile LONG once_finished;
// Points at a local of the test's current round, which is valid because run_threads joins the
// racers before the round ends.
pthread_once_t *once_control;

void once_routine() {
    InterlockedIncrement(&once_calls);
    // Keeps the routine running long enough for other racers to arrive meanwhile; the finished
    // flag is set only after the pause.
    Sleep(1);
    InterlockedExchange(&once_finished, 1);
}

void *once_racer(void *) {
    pthread_once(once_control, once_routine);
    // No caller may return from pthread_once before the routine has completed, so a flag still at
    // zero means an early return.
    if (InterlockedExchangeAdd(&once_finished, 0) == 0) InterlockedIncrement(&once_early_returns);
    return nullptr;
}

}  // namespace

TEST_CASE("pthread_once runs its routine exactly once in every race") {
    long rounds = 100 * scale();
    long wrong_rounds = 0;
    for (long round = 0; round < rounds; ++round) {
        pthread_once_t control = PTHREAD_ONCE_INIT;
        once_control = &control;
        // Resetting without interlocked calls is fine here because no racer is running.
        // once_early_returns is not reset, so it sums over all rounds.
        once_calls = 0;
        once_finished = 0;
        REQUIRE(run_threads(8, once_racer, nullptr) == 8);
        if (once_calls != 1) ++wrong_rounds;
        CHECK(control.queue_tail == nullptr);
    }
    CHECK(wrong_rounds == 0);
    CHECK(once_early_returns == 0);
}

// -------------------------------------------------------------- spin locks

namespace {

struct spin_run {
    pthread_spinlock_t lock;
    long iterations;
    volatile long counter;
    volatile LONG errors;
};

void *spin_worker(void *arg) {
    spin_run *run = (spin_run *)arg;
    for (long i = 0; i < run->iterations; ++i) {
        int rc = (i & 1) ? pthread_spin_trylock(&run->lock) : pthread_spin_lock(&run->lock);
        // A failed try falls back to the blocking lock, so every pass still adds one to the
        // counter.
        if (rc == EBUSY) rc = pthread_spin_lock(&run->lock);
        if (rc != 0) { InterlockedIncrement(&run->errors); continue; }
        run->counter = run->counter + 1;
        if (pthread_spin_unlock(&run->lock) != 0) InterlockedIncrement(&run->errors);
    }
    return nullptr;
}

}  // namespace

TEST_CASE("a spin lock keeps a shared counter exact under contention") {
    spin_run run;
    memset((void *)&run, 0, sizeof run);
    // Assigned after the memset, which would otherwise overwrite it; this lock is set up by its
    // initializer alone, without pthread_spin_init.
    run.lock = ZELK_SPINLOCK_INITIALIZER;
    run.iterations = 50000 * scale();
    void *args[4] = {&run, &run, &run, &run};
    REQUIRE(run_threads(4, spin_worker, args) == 4);
    CHECK(run.errors == 0);
    CHECK(run.counter == 4 * run.iterations);
    CHECK(pthread_spin_destroy(&run.lock) == 0);
}

// ---------------------------------------------------------- keys at thread end

namespace {

pthread_key_t stress_keys[3];
volatile LONG destructor_calls;

void count_destructor(void *value) {
    if (value != nullptr) InterlockedIncrement(&destructor_calls);
}

void *key_user(void *) {
    // The value only has to be non-null, since a destructor is not called for a key whose value is
    // null.
    for (pthread_key_t key : stress_keys) pthread_setspecific(key, (void *)1);
    return nullptr;
}

}  // namespace

TEST_CASE("key destructors run once per value across many thread ends") {
    for (pthread_key_t &key : stress_keys) REQUIRE(pthread_key_create(&key, count_destructor) == 0);
    destructor_calls = 0;
    long threads = 0;
    for (long batch = 0; batch < 10 * scale(); ++batch) {
        REQUIRE(run_threads(16, key_user, nullptr) == 16);
        threads += 16;
    }
    // Destructors run before a thread terminates, so after the joins the count is final. At scale
    // 1, ten batches of 16 make 160 threads and 480 calls.
    CHECK(destructor_calls == 3 * threads);
    for (pthread_key_t key : stress_keys) CHECK(pthread_key_delete(key) == 0);
}
