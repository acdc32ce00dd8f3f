// Spin lock: lock+unlock next to its limits, two lock cmpxchg behind calls
// and inline (limit.h); and contended, next to the spin lock a Windows
// program writes by hand, with the longest wait of one thread.
#include "../harness.h"
#include "counter.h"
#include "limit.h"

// ---- spin lock

static run_result z_spin(void *ctx, long n) {
    pthread_spinlock_t *lock = (pthread_spinlock_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_spin_lock(lock);
        // As with the mutexes, ORing the codes lets one test cover both calls, and the first
        // failing pair ends the run.
        rc |= pthread_spin_unlock(lock);
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_cmpxchg_pair(void *ctx, long n) {
    LONG volatile *word = (LONG volatile *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // Each call swaps only if it finds the expected value. From 0, the first finds 0 and
        // stores 1, the second finds 1 and stores 0. Had the word been 1 on entry, the first would
        // return 1 and the run would end with -1.
        LONG taken = InterlockedCompareExchange(word, 1, 0);
        LONG held = InterlockedCompareExchange(word, 0, 1);
        if (taken != 0 || held != 1) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

void bench_case_spin() {
    if (!selected("spin")) return;
    static pthread_spinlock_t lock;
    static LONG word;
    static limit_pair called = {limit_compare_exchange_take, limit_compare_exchange_release, 0};
    // The lock is used by threads of this process only, so the private setting is enough. A
    // non-zero rc selects the failing side below and skips the destroy at the end.
    int rc = pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
    side s[3] = {
        rc ? mk("pthread_spin_lock+unlock", failing, (void *)(size_t)rc)
           : mk("pthread_spin_lock+unlock", z_spin, &lock),
        mk("2x lock cmpxchg each behind a call (limit of an exported lock)", limit_called_pair,
           &called, goal_of("<=1.2", "<=1.3")),
        mk("2x lock cmpxchg inline (no call: below any exported lock)", w_cmpxchg_pair, &word),
    };
    measure("spin", "", s, 3, g_target_ms, 1L << 26);
    if (!rc) pthread_spin_destroy(&lock);
}

// ---- contended spin lock

struct zelk_spin {
    pthread_spinlock_t l;
    int init() { return pthread_spin_init(&l, PTHREAD_PROCESS_PRIVATE); }
    void fini() { pthread_spin_destroy(&l); }
    int lock() { return pthread_spin_lock(&l); }
    int unlock() { return pthread_spin_unlock(&l); }
};

// Test and test-and-set with YieldProcessor, as Windows programs write it.
struct win_spin {
    LONG volatile word;
    int init() {
        word = 0;
        return 0;
    }
    void fini() {}
    int lock() {
        // The inner loop only reads, so waiters can share the cache line instead of pulling it
        // back and forth with locked instructions. Seeing 0 does not grant the lock: another
        // thread may take it first, and then the outer exchange fails and the waiting resumes.
        while (InterlockedCompareExchange(&word, 1, 0) != 0)
            while (word != 0) YieldProcessor();
        return 0;
    }
    int unlock() {
        // The interlocked exchange is a full barrier, so what was written under the lock is
        // visible before another thread can find the word 0.
        InterlockedExchange(&word, 0);
        return 0;
    }
};

void bench_case_spin_contended() {
    if (!selected("spin.contended")) return;
    static counter_ctx<zelk_spin> z;
    static counter_ctx<win_spin> w;
    // Both locks are set up once and reused for the three thread counts; run_counter resets the
    // counter and the owner, not the lock.
    int rc = z.lock.init();
    w.lock.init();
    static const int counts[] = {2, 3, 8};
    for (int threads : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", threads);
        z.threads = w.threads = threads;
        side s[2] = {
            rc ? mk("pthread_spin_lock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_spin_lock+unlock", run_counter<zelk_spin>, &z),
            mk("InterlockedCompareExchange+YieldProcessor spin", run_counter<win_spin>, &w),
        };
        // At most 2^24 times 8 threads, 2^27 additions, so the total fits a LONG.
        measure("spin.contended", param, s, 2, g_target_mt_ms, 1L << 24);
    }
    if (rc == 0) z.lock.fini();
}
