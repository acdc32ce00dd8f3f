// Condition variables: ping-pong and broadcast next to CONDITION_VARIABLE
// with SRWLOCK.
#include "../harness.h"

// ---- condition variable policies

struct zelk_cv {
    // One mutex guards the state of a whole test, and the workers choose a condition by index.
    // win_cv offers the same calls with the same results, 0 for success, so each worker template
    // runs unchanged on either type.
    pthread_mutex_t m;
    pthread_cond_t c[2];
    int init() {
        int rc = pthread_mutex_init(&m, nullptr);
        if (rc == 0) rc = pthread_cond_init(&c[0], nullptr);
        if (rc == 0) rc = pthread_cond_init(&c[1], nullptr);
        return rc;
    }
    int lock() { return pthread_mutex_lock(&m); }
    int unlock() { return pthread_mutex_unlock(&m); }
    // The mutex must be held on entry; it is released while blocked and held again on return. A
    // wait can also end without a signal, so the callers below test their state again in a loop.
    int wait(int i) { return pthread_cond_wait(&c[i], &m); }
    int signal(int i) { return pthread_cond_signal(&c[i]); }
    int broadcast(int i) { return pthread_cond_broadcast(&c[i]); }
};

struct win_cv {
    SRWLOCK m;
    CONDITION_VARIABLE c[2];
    int init() {
        InitializeSRWLock(&m);
        InitializeConditionVariable(&c[0]);
        InitializeConditionVariable(&c[1]);
        return 0;
    }
    int lock() {
        AcquireSRWLockExclusive(&m);
        return 0;
    }
    int unlock() {
        ReleaseSRWLockExclusive(&m);
        return 0;
    }
    // The last argument, 0, says the lock is held in exclusive mode, which matches
    // AcquireSRWLockExclusive in lock().
    int wait(int i) { return SleepConditionVariableSRW(&c[i], &m, INFINITE, 0) ? 0 : -1; }
    int signal(int i) {
        WakeConditionVariable(&c[i]);
        return 0;
    }
    int broadcast(int i) {
        WakeAllConditionVariable(&c[i]);
        return 0;
    }
};

// ---- ping-pong: worker 0 hands the turn to worker 1 and waits for it back

template <class C>
struct pingpong_ctx {
    C cv;
    // Names the worker that has to move: 1 for worker 1, 0 for worker 0. The workers read and
    // write it under the lock.
    volatile int turn;
    volatile int stop;
};

template <class C>
static void pingpong_work(team *t, int index) {
    pingpong_ctx<C> *p = (pingpong_ctx<C> *)t->ctx;
    int rc = p->cv.lock();
    if (index == 0) {
        // Rounds -8 to -1 are a warm-up, and the clock starts at round 0. With n = 1000 there are
        // 1008 round trips, of which 1000 are timed.
        for (long i = -8; rc == 0 && i < t->n; i++) {
            if (i == 0) t->lead_start = ticks();
            p->turn = 1;
            // Both directions share condition 0. A worker hands the turn over before it waits, so
            // the two take turns as the waiter, and turn tells a woken worker whether it may go
            // on.
            rc = p->cv.signal(0);
            while (rc == 0 && p->turn == 1) rc = p->cv.wait(0);
        }
        t->lead_end = ticks();
        p->stop = 1;
        // Worker 1 tests only turn while it waits, so stop alone would not get it out. Both are
        // set under one hold of the lock, so it finds stop set as soon as it leaves the wait.
        p->turn = 1;
        p->cv.signal(0);
    } else {
        for (;;) {
            while (rc == 0 && p->turn == 0) rc = p->cv.wait(0);
            if (rc || p->stop) break;
            p->turn = 0;
            rc = p->cv.signal(0);
        }
    }
    if (rc) {
        // Let the other side out before giving up.
        p->stop = 1;
        p->turn = index == 0 ? 1 : 0;
        p->cv.signal(0);
        team_fail(t, rc);
    }
    p->cv.unlock();
}

template <class C>
static run_result run_pingpong(void *ctx, long n) {
    pingpong_ctx<C> *p = (pingpong_ctx<C> *)ctx;
    // The context is static and the previous run left stop at 1, so both fields are put back
    // before the workers start.
    p->turn = 0;
    p->stop = 0;
    return team_run(&g_team, 2, pingpong_work<C>, p, n, (double)n);
}

// ---- broadcast: worker 0 wakes every other worker at once, each round

template <class C>
struct broadcast_ctx {
    C cv;
    int waiters;
    // Waiters sleep until this differs from the number they saw, so a wake-up without a new round
    // sends them back to sleep.
    volatile int generation;
    volatile int parked;   // waiters that reached the wait of this generation
    volatile int stop;
};

template <class C>
static void broadcast_work(team *t, int index) {
    broadcast_ctx<C> *b = (broadcast_ctx<C> *)t->ctx;
    int rc = b->cv.lock();
    if (index == 0) {
        // Two untimed rounds come first. A round begins only when all waiters are parked, so every
        // broadcast has the full number of threads to wake.
        for (long i = -2; rc == 0 && i < t->n; i++) {
            while (rc == 0 && b->parked < b->waiters) rc = b->cv.wait(1);
            if (i == 0) t->lead_start = ticks();
            // The count restarts and the generation moves under one hold of the lock, so no woken
            // waiter can add itself before the reset. With 8 waiters, parked then climbs from 0 to
            // 8 again.
            b->parked = 0;
            b->generation++;
            if (rc == 0) rc = b->cv.broadcast(0);
        }
        while (rc == 0 && b->parked < b->waiters) rc = b->cv.wait(1);
        // Taken after the waiters have parked once more, so the time includes their return from
        // the last broadcast.
        t->lead_end = ticks();
        b->stop = 1;
        b->generation++;
        b->cv.broadcast(0);
    } else {
        for (;;) {
            // The lock stays held from this read until the wait releases it, so worker 0 cannot
            // start a new round in between and the broadcast cannot be missed.
            int seen = b->generation;
            // Only the last waiter to arrive signals, so worker 0 is woken once per round and not
            // once per waiter.
            if (++b->parked == b->waiters) rc = b->cv.signal(1);
            while (rc == 0 && b->generation == seen && !b->stop) rc = b->cv.wait(0);
            if (rc || b->stop) break;
        }
    }
    if (rc) {
        b->stop = 1;
        b->generation++;
        b->parked = b->waiters;
        b->cv.broadcast(0);
        b->cv.signal(1);
        team_fail(t, rc);
    }
    b->cv.unlock();
}

template <class C>
static run_result run_broadcast(void *ctx, long n) {
    broadcast_ctx<C> *b = (broadcast_ctx<C> *)ctx;
    b->generation = 0;
    b->parked = 0;
    b->stop = 0;
    // The extra thread is worker 0, which sends the broadcasts and is not counted in waiters.
    run_result r = team_run(&g_team, b->waiters + 1, broadcast_work<C>, b, n, (double)n);
    return r;
}

// ---- worker pool: one producer hands jobs one at a time to a pool of workers
//
// The producer (worker 0) waits while a job is pending, puts the next one up
// and wakes the pool with a signal, or with a broadcast as some pools do; a
// worker takes the job, tells the producer the slot is free, and does a little
// work outside the lock. c[0]: a job is up; c[1]: the slot is free.

constexpr int POOL_WORK_PAUSES = 64;   // the work of one job, outside the lock

template <class C>
struct pool_ctx {
    C cv;
    int workers;
    bool broadcast;
    // A slot for a single job: the producer sets it to 1, and the worker that takes the job sets
    // it back to 0.
    volatile int job_up;
    volatile int stop;
    volatile LONG taken;
};

template <class C>
static void pool_work(team *t, int index) {
    pool_ctx<C> *p = (pool_ctx<C> *)t->ctx;
    int rc = p->cv.lock();
    if (index == 0) {
        t->lead_start = ticks();
        for (long i = 0; rc == 0 && i < t->n; i++) {
            while (rc == 0 && p->job_up) rc = p->cv.wait(1);
            if (rc) break;
            p->job_up = 1;
            rc = p->broadcast ? p->cv.broadcast(0) : p->cv.signal(0);
        }
        while (rc == 0 && p->job_up) rc = p->cv.wait(1);
        // The last job has been taken by now, but its pauses may still be running, so the timed
        // span ends at the hand-over and not at the end of the work.
        t->lead_end = ticks();
        p->stop = 1;
        // Every idle worker has to see stop; a signal could wake just one and leave the others
        // asleep.
        p->cv.broadcast(0);
    } else {
        // Counted locally and added once at the end, so the count costs no shared write per job.
        // Four workers with 300, 250, 250 and 200 jobs add up to the 1000 that run_pool expects.
        LONG taken = 0;
        for (;;) {
            while (rc == 0 && !p->job_up && !p->stop) rc = p->cv.wait(0);
            // The test is for a missing job, not for stop, so a job that is still up is taken even
            // after stop is set. After a broadcast, workers that find the slot already emptied go
            // back to the wait above.
            if (rc || !p->job_up) break;
            p->job_up = 0;
            taken++;
            rc = p->cv.signal(1);
            if (rc) break;
            // The work is done without the lock, so the producer can fill the slot and another
            // worker can take the job meanwhile. The lock is taken again before job_up is next
            // read.
            p->cv.unlock();
            cpu_pause(POOL_WORK_PAUSES);
            rc = p->cv.lock();
        }
        InterlockedExchangeAdd(&p->taken, taken);
    }
    if (rc) {
        p->stop = 1;
        p->job_up = 0;
        p->cv.broadcast(0);
        p->cv.broadcast(1);
        team_fail(t, rc);
    }
    p->cv.unlock();
}

template <class C>
static run_result run_pool(void *ctx, long n) {
    pool_ctx<C> *p = (pool_ctx<C> *)ctx;
    p->job_up = 0;
    p->stop = 0;
    p->taken = 0;
    run_result r = team_run(&g_team, p->workers + 1, pool_work<C>, p, n, (double)n);
    if (!r.error && p->taken != n) r.error = -5;  // a job lost or taken twice
    return r;
}

void bench_case_pingpong() {
    if (!selected("cond.pingpong")) return;
    static pingpong_ctx<zelk_cv> z;
    static pingpong_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    side s[2] = {
        rc ? mk("pthread_cond_signal+wait", failing, (void *)(size_t)rc)
           : mk("pthread_cond_signal+wait", run_pingpong<zelk_cv>, &z),
        mk("WakeConditionVariable+SleepConditionVariableSRW", run_pingpong<win_cv>, &w,
           goal_of("<=1.5", "<=3")),
    };
    measure("cond.pingpong", "", s, 2, g_target_mt_ms, 1L << 20);
}

void bench_case_broadcast() {
    if (!selected("cond.broadcast")) return;
    static broadcast_ctx<zelk_cv> z;
    static broadcast_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    static const int counts[] = {1, 8, 64};
    for (int waiters : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", waiters);
        z.waiters = w.waiters = waiters;
        side s[2] = {
            rc ? mk("pthread_cond_broadcast", failing, (void *)(size_t)rc)
               : mk("pthread_cond_broadcast", run_broadcast<zelk_cv>, &z),
            mk("WakeAllConditionVariable", run_broadcast<win_cv>, &w,
               waiters == 1 ? nullptr : waiters == 8 ? goal_of("<=2", "<=3") : goal_of("<=2", nullptr)),
        };
        measure("cond.broadcast", param, s, 2, g_target_mt_ms, 1L << 20);
    }
}

void bench_case_pool() {
    static pool_ctx<zelk_cv> z;
    static pool_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    static const bool kinds[] = {false, true};
    static const int counts[] = {4, 16};
    for (bool broadcast : kinds) {
        const char *id = broadcast ? "cond.pool.broadcast" : "cond.pool.signal";
        // Skips only this kind, so either of the two can be selected alone.
        if (!selected(id)) continue;
        for (int workers : counts) {
            char param[16];
            snprintf(param, sizeof param, "%d", workers);
            z.workers = w.workers = workers;
            z.broadcast = w.broadcast = broadcast;
            side s[2] = {
                rc ? mk("pthread_cond_signal/broadcast+wait", failing, (void *)(size_t)rc)
                   : mk("pthread_cond_signal/broadcast+wait", run_pool<zelk_cv>, &z),
                mk("Wake(All)ConditionVariable+SleepConditionVariableSRW", run_pool<win_cv>, &w,
                   goal_of("<=1.5", nullptr), "1 producer; one job at a time"),
            };
            measure(id, param, s, 2, g_target_mt_ms, 1L << 20);
        }
    }
}
