// Read-mostly rwlock: 4 readers and 1 writer next to SRWLOCK.
#include "../harness.h"

// ---- read-mostly rwlock: 4 readers, 1 writer

struct zelk_rw {
    pthread_rwlock_t l;
    int init() { return pthread_rwlock_init(&l, nullptr); }
    int rdlock() { return pthread_rwlock_rdlock(&l); }
    int wrlock() { return pthread_rwlock_wrlock(&l); }
    // pthreads has one unlock for both modes, while SRWLOCK needs the release that matches the
    // acquire; the two names let rw_work run over either.
    int rdunlock() { return pthread_rwlock_unlock(&l); }
    int wrunlock() { return pthread_rwlock_unlock(&l); }
};

struct srw_rw {
    SRWLOCK l;
    int init() {
        InitializeSRWLock(&l);
        return 0;
    }
    int rdlock() {
        AcquireSRWLockShared(&l);
        return 0;
    }
    int wrlock() {
        AcquireSRWLockExclusive(&l);
        return 0;
    }
    int rdunlock() {
        ReleaseSRWLockShared(&l);
        return 0;
    }
    int wrunlock() {
        ReleaseSRWLockExclusive(&l);
        return 0;
    }
};

constexpr int RW_READERS = 4;
constexpr int RW_WRITE_EVERY = 16;   // the writer does one write per 16 reads of each reader

// The writer raises a and b together under the write lock, so a reader that holds the read lock
// must find them equal. torn counts the times it did not.
template <class R>
struct rw_ctx {
    R rw;
    volatile LONG a, b;
    volatile LONG torn;
};

template <class R>
static void rw_work(team *t, int index) {
    rw_ctx<R> *c = (rw_ctx<R> *)t->ctx;
    if (index < RW_READERS) {
        // The sum stays local and reaches g_sink once after the loop, so readers do not contend
        // for the sink while they are timed.
        LONG seen = 0;
        for (long i = 0; i < t->n; i++) {
            int rc = c->rw.rdlock();
            if (rc) {
                team_fail(t, rc);
                return;
            }
            LONG a = c->a, b = c->b;
            if (a != b) InterlockedIncrement(&c->torn);
            seen += a;
            c->rw.rdunlock();
        }
        InterlockedExchangeAdd(&g_sink, seen);
    } else {
        // With n = 1600 the single writer makes 100 writes while the four readers make 6400 reads,
        // which run_rw counts as 6500 operations.
        for (long i = 0; i < t->n / RW_WRITE_EVERY; i++) {
            int rc = c->rw.wrlock();
            if (rc) {
                team_fail(t, rc);
                return;
            }
            c->a = c->a + 1;
            c->b = c->b + 1;
            c->rw.wrunlock();
            // The pause comes after the release, so readers can enter between two writes; it is
            // still part of the writer's share.
            cpu_pause(64);
        }
    }
}

// A thread's first write lock may set up what a cancellation point needs.
template <class R>
static void rw_warm(team *t, int index) {
    rw_ctx<R> *c = (rw_ctx<R> *)t->ctx;
    if (index < RW_READERS) {
        if (c->rw.rdlock() == 0) c->rw.rdunlock();
    } else {
        if (c->rw.wrlock() == 0) c->rw.wrunlock();
    }
}

template <class R>
static run_result run_rw(void *ctx, long n) {
    rw_ctx<R> *c = (rw_ctx<R> *)ctx;
    // The same context serves run after run, so the counters restart at 0; otherwise the final
    // check on a would include earlier writes.
    c->a = c->b = 0;
    c->torn = 0;
    // Below 16 the division would give the writer no work. n is raised before ops is computed, so
    // the count matches what the team does.
    if (n < RW_WRITE_EVERY) n = RW_WRITE_EVERY;
    double ops = (double)n * RW_READERS + (double)(n / RW_WRITE_EVERY);
    run_result r = team_run(&g_team, RW_READERS + 1, rw_work<R>, c, n, ops, rw_warm<R>);
    // Besides torn reads, this catches lost writes: a must end at exactly the number of writes the
    // one writer made.
    if (!r.error && (c->torn || c->a != n / RW_WRITE_EVERY)) r.error = -5;
    return r;
}

void bench_case_rwlock() {
    if (!selected("rwlock")) return;
    static rw_ctx<zelk_rw> z;
    static rw_ctx<srw_rw> w;
    int rc = z.rw.init();
    w.rw.init();
    side s[2] = {
        rc ? mk("pthread_rwlock_rdlock/wrlock+unlock", failing, (void *)(size_t)rc)
           : mk("pthread_rwlock_rdlock/wrlock+unlock", run_rw<zelk_rw>, &z),
        mk_twin("AcquireSRWLockShared/Exclusive+Release", run_rw<srw_rw>, &w, "<=1.0",
                "4 readers + 1 writer; 1 write per 16 reads of each reader"),
    };
    measure("rwlock.read_mostly", "4+1", s, 2, g_target_mt_ms, 1L << 24);
    // Only the pthread lock needs destroying, and only if its init succeeded.
    if (rc == 0) pthread_rwlock_destroy(&z.rw.l);
}
