// The contended counter shared by the mutex and spin-lock cases: N threads
// each add to one counter under one lock; the row reports how often the lock
// changed hands and the longest time one thread waited for it.
#ifndef ZELK_BENCH_LOCKS_COUNTER_H
#define ZELK_BENCH_LOCKS_COUNTER_H

#include "../harness.h"

// ---- contended lock: every thread adds to one counter under the lock

// Each acquisition is timed with the cycle counter, so that the row can give
// the longest time one thread waited for the lock: barging locks trade that
// for throughput.
template <class L>
struct counter_ctx {
    L lock;
    int threads;
    volatile LONG counter;
    volatile LONG owner;
    volatile LONG handoffs;
    unsigned long long longest_wait[MAX_TEAM];  // cycles, per worker
};

template <class L>
static void counter_work(team *t, int index) {
    counter_ctx<L> *c = (counter_ctx<L> *)t->ctx;
    LONG handoffs = 0;
    unsigned long long longest = 0;
    for (long i = 0; i < t->n; i++) {
        unsigned long long asked = cycles();
        if (c->lock.lock()) {
            team_fail(t, ENOSYS);
            return;
        }
        unsigned long long waited = cycles() - asked;
        if (waited > longest) longest = waited;
        if (c->owner != index) {
            c->owner = index;
            handoffs++;
        }
        c->counter = c->counter + 1;
        c->lock.unlock();
    }
    InterlockedExchangeAdd(&c->handoffs, handoffs);
    c->longest_wait[index] = longest;
}

template <class L>
static void counter_warm(team *t, int) {
    counter_ctx<L> *c = (counter_ctx<L> *)t->ctx;
    if (c->lock.lock() == 0) c->lock.unlock();
}

template <class L>
static run_result run_counter(void *ctx, long n) {
    counter_ctx<L> *c = (counter_ctx<L> *)ctx;
    c->counter = 0;
    c->owner = -1;
    c->handoffs = 0;
    for (int i = 0; i < c->threads; i++) c->longest_wait[i] = 0;
    int rc = c->lock.lock();
    if (rc == 0) rc = c->lock.unlock();
    if (rc) return done(0, 0, 1, rc);
    run_result r = team_run(&g_team, c->threads, counter_work<L>, c, n, (double)n * c->threads,
                            counter_warm<L>);
    if (!r.error && c->counter != (LONG)(n * c->threads)) r.error = -5;  // lost updates
    r.handoffs = (double)c->handoffs / ((double)n * c->threads);
    unsigned long long longest = 0;
    for (int i = 0; i < c->threads; i++)
        if (c->longest_wait[i] > longest) longest = c->longest_wait[i];
    r.longest_wait_ns = (double)longest * g_ns_per_cycle;
    return r;
}

#endif
