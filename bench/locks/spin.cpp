// Spin lock: lock+unlock next to its limit, two lock cmpxchg.
#include "../harness.h"

// ---- spin lock

static run_result z_spin(void *ctx, long n) {
    pthread_spinlock_t *lock = (pthread_spinlock_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_spin_lock(lock);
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
    int rc = pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
    side s[2] = {
        rc ? mk("pthread_spin_lock+unlock", failing, (void *)(size_t)rc)
           : mk("pthread_spin_lock+unlock", z_spin, &lock),
        mk("2x lock cmpxchg (limit)", w_cmpxchg_pair, &word, "<=1.3"),
    };
    measure("spin", "", s, 2, g_target_ms, 1L << 26);
    if (!rc) pthread_spin_destroy(&lock);
}
