// Condition variables: ping-pong (alone and beside threads that only
// compute), broadcast, worker pools and a job queue fed slowly, next to
// CONDITION_VARIABLE with SRWLOCK.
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
//
// Workers 2 and up, when there are any, only compute until the ping-pong
// stops, each counting its units of work in a line of its own; the leader
// reads their sum when its timed window opens and closes.

constexpr int COMPUTE_STRIDE = 16;   // LONGs between two workers' counters (64 bytes)

template <class C>
struct pingpong_ctx {
    C cv;
    volatile int turn;
    volatile int stop;
    int compute;                     // threads that only compute
    volatile LONG units[MAX_TEAM * COMPUTE_STRIDE];
    double units_start, units_end;
};

template <class C>
static double units_done(pingpong_ctx<C> *p) {
    double sum = 0;
    for (int i = 0; i < p->compute; i++) sum += p->units[(i + 2) * COMPUTE_STRIDE];
    return sum;
}

// One unit of work: a chain of dependent multiplications, about a microsecond.
static void compute_unit(volatile LONG *sink) {
    unsigned x = (unsigned)*sink | 1u;
    for (int i = 0; i < 1000; i++) x = x * 1103515245u + 12345u;
    *sink = (LONG)(x >> 16) & 0xff;
}

template <class C>
static void pingpong_work(team *t, int index) {
    pingpong_ctx<C> *p = (pingpong_ctx<C> *)t->ctx;
    if (index >= 2) {
        volatile LONG *mine = &p->units[index * COMPUTE_STRIDE];
        LONG sink = index;
        while (!p->stop) {
            compute_unit(&sink);
            *mine = *mine + 1;
        }
        InterlockedExchangeAdd(&g_sink, sink);
        return;
    }
    int rc = p->cv.lock();
    if (index == 0) {
        for (long i = -8; rc == 0 && i < t->n; i++) {
            if (i == 0) {
                team_lead_start(t);
                if (p->compute) p->units_start = units_done(p);
            }
            p->turn = 1;
            rc = p->cv.signal(0);
            while (rc == 0 && p->turn == 1) rc = p->cv.wait(0);
        }
        team_lead_end(t);
        if (p->compute) p->units_end = units_done(p);
        p->stop = 1;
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
    p->turn = 0;
    p->stop = 0;
    for (int i = 0; i < p->compute; i++) p->units[(i + 2) * COMPUTE_STRIDE] = 0;
    p->units_start = p->units_end = 0;
    run_result r = team_run(&g_team, 2 + p->compute, pingpong_work<C>, p, n, (double)n);
    if (p->compute && r.ns > 0) r.work = (p->units_end - p->units_start) / (r.ns / 1e9);
    return r;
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
        for (long i = -2; rc == 0 && i < t->n; i++) {
            while (rc == 0 && b->parked < b->waiters) rc = b->cv.wait(1);
            if (i == 0) team_lead_start(t);
            b->parked = 0;
            b->generation++;
            if (rc == 0) rc = b->cv.broadcast(0);
        }
        while (rc == 0 && b->parked < b->waiters) rc = b->cv.wait(1);
        team_lead_end(t);
        b->stop = 1;
        b->generation++;
        b->cv.broadcast(0);
    } else {
        for (;;) {
            int seen = b->generation;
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
        team_lead_start(t);
        for (long i = 0; rc == 0 && i < t->n; i++) {
            while (rc == 0 && p->job_up) rc = p->cv.wait(1);
            if (rc) break;
            p->job_up = 1;
            rc = p->broadcast ? p->cv.broadcast(0) : p->cv.signal(0);
        }
        while (rc == 0 && p->job_up) rc = p->cv.wait(1);
        team_lead_end(t);
        p->stop = 1;
        p->cv.broadcast(0);
    } else {
        LONG taken = 0;
        for (;;) {
            while (rc == 0 && !p->job_up && !p->stop) rc = p->cv.wait(0);
            if (rc || !p->job_up) break;
            p->job_up = 0;
            taken++;
            rc = p->cv.signal(1);
            if (rc) break;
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

// ---- a job queue fed slowly: the producer pauses about a millisecond before
// each job, so the workers spend nearly all their time waiting; what differs
// between the sides is the CPU each job costs. c[0]: jobs are pending; c[1]:
// every job has been taken.

constexpr DWORD SLOW_PRODUCER_PAUSE_MS = 1;

template <class C>
struct slow_ctx {
    C cv;
    int workers;
    long jobs;
    volatile long pending;
    volatile long taken;
    volatile int stop;
};

template <class C>
static void slow_work(team *t, int index) {
    slow_ctx<C> *q = (slow_ctx<C> *)t->ctx;
    int rc = 0;
    if (index == 0) {
        team_lead_start(t);
        for (long i = 0; rc == 0 && i < t->n; i++) {
            Sleep(SLOW_PRODUCER_PAUSE_MS);
            rc = q->cv.lock();
            if (rc) break;
            q->pending++;
            rc = q->cv.signal(0);
            q->cv.unlock();
        }
        if (rc == 0) rc = q->cv.lock();
        while (rc == 0 && q->taken < t->n) rc = q->cv.wait(1);
        team_lead_end(t);
    } else {
        rc = q->cv.lock();
        for (;;) {
            while (rc == 0 && !q->pending && !q->stop) rc = q->cv.wait(0);
            if (rc || !q->pending) break;
            q->pending--;
            if (++q->taken == t->n) rc = q->cv.signal(1);
            if (rc) break;
            q->cv.unlock();
            cpu_pause(POOL_WORK_PAUSES);
            rc = q->cv.lock();
        }
    }
    if (rc) {
        team_fail(t, rc);
        q->taken = t->n;
        q->cv.signal(1);
    }
    // Both ways out end the run: the producer once every job is taken, a
    // worker only after a failure.
    q->stop = 1;
    q->cv.broadcast(0);
    q->cv.unlock();
}

template <class C>
static run_result run_slow(void *ctx, long n) {
    slow_ctx<C> *q = (slow_ctx<C> *)ctx;
    q->pending = 0;
    q->taken = 0;
    q->stop = 0;
    run_result r = team_run(&g_team, q->workers + 1, slow_work<C>, q, n, (double)n);
    if (!r.error && (q->taken != n || q->pending != 0)) r.error = -5;  // a job lost or taken twice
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
        mk_twin("WakeConditionVariable+SleepConditionVariableSRW", run_pingpong<win_cv>, &w,
                goal_of("<=0.2", WAIT_WALL_GOAL, WAIT_WALL_GOAL)),
    };
    measure("cond.pingpong", "", s, 2, g_target_mt_ms, 1L << 20);
}

// Ping-pong beside K threads that only compute: with two usable processors
// there are more runnable threads than processors, and a waiter that spins
// for a partner who is not running takes the processor from someone who
// could. Goal: wall time, and the computing threads get no less work done
// beside zelk than beside the twin.
void bench_case_pingpong_compute() {
    if (!selected("cond.pingpong_compute")) return;
    static pingpong_ctx<zelk_cv> z;
    static pingpong_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    static const int counts[] = {2, 8};
    for (int compute : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", compute);
        z.compute = w.compute = compute;
        side s[2] = {
            rc ? mk("pthread_cond_signal+wait", failing, (void *)(size_t)rc)
               : mk("pthread_cond_signal+wait", run_pingpong<zelk_cv>, &z),
            mk("WakeConditionVariable+SleepConditionVariableSRW", run_pingpong<win_cv>, &w,
               WAIT_WALL_GOAL, "K threads that only compute beside the two"),
        };
        s[1].work_goal = 1.0;
        measure("cond.pingpong_compute", param, s, 2, g_target_mt_ms, 1L << 20);
    }
    z.compute = w.compute = 0;
}

void bench_case_slow_producer() {
    if (!selected("cond.slow_producer")) return;
    static slow_ctx<zelk_cv> z;
    static slow_ctx<win_cv> w;
    int rc = z.cv.init();
    w.cv.init();
    static const int counts[] = {4, 16, 64};
    for (int workers : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", workers);
        z.workers = w.workers = workers;
        side s[2] = {
            rc ? mk("pthread_cond_signal+wait", failing, (void *)(size_t)rc)
               : mk("pthread_cond_signal+wait", run_slow<zelk_cv>, &z),
            mk_twin("WakeConditionVariable+SleepConditionVariableSRW", run_slow<win_cv>, &w,
                    nullptr, "1 ms pause before each job; ns and CPU per job"),
        };
        // Each job takes a millisecond of wall time: longer runs give the CPU
        // figure more of wine's 10 ms steps.
        measure("cond.slow_producer", param, s, 2, 2 * g_target_mt_ms, 1L << 16);
    }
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
            mk_twin("WakeAllConditionVariable", run_broadcast<win_cv>, &w,
                    waiters == 8 ? goal_of("<=1.0", WAIT_WALL_GOAL, WAIT_WALL_GOAL) : nullptr),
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
        if (!selected(id)) continue;
        for (int workers : counts) {
            char param[16];
            snprintf(param, sizeof param, "%d", workers);
            z.workers = w.workers = workers;
            z.broadcast = w.broadcast = broadcast;
            side s[2] = {
                rc ? mk("pthread_cond_signal/broadcast+wait", failing, (void *)(size_t)rc)
                   : mk("pthread_cond_signal/broadcast+wait", run_pool<zelk_cv>, &z),
                mk_twin("Wake(All)ConditionVariable+SleepConditionVariableSRW", run_pool<win_cv>,
                        &w, goal_of("<=0.7", WAIT_WALL_GOAL, WAIT_WALL_GOAL),
                        "1 producer; one job at a time"),
            };
            measure(id, param, s, 2, g_target_mt_ms, 1L << 20);
        }
    }
}
