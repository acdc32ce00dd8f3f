// The contended counter shared by the mutex and spin-lock cases: N threads
// add to one counter under one lock until it reaches N * n; the row reports
// how often the lock changed hands, how the additions were shared out among
// the threads (least / most) and the longest time one thread waited for it.
#ifndef ZELK_BENCH_LOCKS_COUNTER_H
#define ZELK_BENCH_LOCKS_COUNTER_H

#include "../harness.h"

// ---- contended lock: every thread adds to one counter under the lock

// Each acquisition is timed with the cycle counter, so that the row can give
// the longest time one thread waited for the lock: barging locks trade that
// for throughput. The threads share one total instead of each doing its own
// part, so that a lock that keeps passing over a thread shows it in that
// thread's count. Fairness is least / most of the threads' rates (additions
// per unit of time from the thread's start to the end of its share), over the
// threads that started before the total was reached: a thread the system did
// not run until the work was done says nothing about the lock.
template <class L>
struct counter_ctx {
    L lock;
    int threads;
    volatile LONG counter;
    volatile LONG owner;
    volatile LONG handoffs;
    LONG total;                                 // additions of one run
    unsigned long long longest_wait[MAX_TEAM];  // cycles, per worker
    LONG acquired[MAX_TEAM];                    // additions made, per worker
};

template <class L>
static void counter_work(team *t, int index) {
    counter_ctx<L> *c = (counter_ctx<L> *)t->ctx;
    LONG handoffs = 0, acquired = 0;
    unsigned long long longest = 0;
    for (;;) {
        unsigned long long asked = cycles();
        if (c->lock.lock()) {
            team_fail(t, ENOSYS);
            return;
        }
        unsigned long long waited = cycles() - asked;
        if (c->counter >= c->total) {
            c->lock.unlock();
            break;
        }
        if (waited > longest) longest = waited;
        if (c->owner != index) {
            c->owner = index;
            handoffs++;
        }
        c->counter = c->counter + 1;
        acquired++;
        c->lock.unlock();
    }
    InterlockedExchangeAdd(&c->handoffs, handoffs);
    c->longest_wait[index] = longest;
    c->acquired[index] = acquired;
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
    c->total = (LONG)(n * c->threads);
    for (int i = 0; i < c->threads; i++) c->longest_wait[i] = 0, c->acquired[i] = 0;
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
    LONGLONG reached = 0;
    for (int i = 0; i < c->threads; i++)
        if (!reached || g_team.ended[i] < reached) reached = g_team.ended[i];
    double least = -1, most = 0;
    for (int i = 0; i < c->threads; i++) {
        LONGLONG present = g_team.ended[i] - g_team.started[i];
        if (g_team.started[i] >= reached || present <= 0) continue;
        double rate = (double)c->acquired[i] / (double)present;
        if (least < 0 || rate < least) least = rate;
        if (rate > most) most = rate;
    }
    r.fairness = most > 0 ? least / most : -1;
    return r;
}

#endif
