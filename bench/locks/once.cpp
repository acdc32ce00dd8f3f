// Once after completion next to InitOnceExecuteOnce.
#include "../harness.h"

// ---- once after completion

static void once_routine(void) { g_sink = g_sink + 1; }

// Returning TRUE marks the INIT_ONCE as complete; after FALSE the next call would run the routine
// again. The increment of g_sink is what makes a repeated run visible.
static BOOL CALLBACK init_once_routine(PINIT_ONCE, PVOID, PVOID *) {
    g_sink = g_sink + 1;
    return TRUE;
}

static run_result z_once(void *ctx, long n) {
    pthread_once_t *once = (pthread_once_t *)ctx;
    int error = 0;
    // The caller has already completed the once object, so g_sink must be unchanged after the
    // loop.
    LONG before = g_sink;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_once(once, once_routine);
        if (rc) {
            error = rc;
            break;
        }
    }
    LONGLONG t1 = ticks();
    if (!error && g_sink != before) error = -1;  // the routine ran again
    return done(t0, t1, (double)n, error);
}

static run_result w_init_once(void *ctx, long n) {
    INIT_ONCE *once = (INIT_ONCE *)ctx;
    int error = 0;
    LONG before = g_sink;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // Success is nonzero here, the reverse of pthread_once, hence the negated test.
        if (!InitOnceExecuteOnce(once, init_once_routine, nullptr, nullptr)) {
            error = -1;
            break;
        }
    }
    LONGLONG t1 = ticks();
    if (!error && g_sink != before) error = -1;
    return done(t0, t1, (double)n, error);
}

void bench_case_once() {
    if (!selected("once")) return;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static INIT_ONCE init_once = INIT_ONCE_STATIC_INIT;
    // Both objects are completed before measuring, so the loops time only the path taken once the
    // work is done. Were the first call left to a loop, its g_sink change would be reported as an
    // error.
    int rc = pthread_once(&once, once_routine);
    InitOnceExecuteOnce(&init_once, init_once_routine, nullptr, nullptr);
    side s[2] = {
        rc ? mk("pthread_once (done)", failing, (void *)(size_t)rc)
           : mk("pthread_once (done)", z_once, &once),
        mk("InitOnceExecuteOnce (done)", w_init_once, &init_once, "<1"),
    };
    measure("once", "", s, 2, g_target_ms, 1L << 26);
}
