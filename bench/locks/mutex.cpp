// Mutexes: uncontended lock+unlock of each kind, trylock, and the contended
// counter, next to the interlocked limits (limit.h), CRITICAL_SECTION and
// SRWLOCK.
#include "../harness.h"
#include "counter.h"
#include "limit.h"

// ---- mutexes: lock+unlock, uncontended

static run_result z_mutex(void *ctx, long n) {
    pthread_mutex_t *m = (pthread_mutex_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = pthread_mutex_lock(m);
        // Both return codes are ORed so that one test covers the pair: rc stays 0 only when lock
        // and unlock both return 0.
        rc |= pthread_mutex_unlock(m);
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result z_mutex_trylock(void *ctx, long n) {
    pthread_mutex_t *m = (pthread_mutex_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The unlock below frees the mutex on each pass, so a busy result here is counted as a
        // failure and ends the run.
        int rc = pthread_mutex_trylock(m);
        rc |= pthread_mutex_unlock(m);
        if (rc) {
            error = rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_xchg_pair(void *ctx, long n) {
    LONG volatile *word = (LONG volatile *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The word must be 0 on entry. The first exchange then finds 0 and leaves 1, the second
        // finds 1 and leaves 0, ready for the next pass; other values mean the word was changed
        // elsewhere or did not start at 0.
        LONG taken = InterlockedExchange(word, 1);
        LONG held = InterlockedExchange(word, 0);
        if (taken != 0 || held != 1) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_critical_section(void *ctx, long n) {
    CRITICAL_SECTION *cs = (CRITICAL_SECTION *)ctx;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        EnterCriticalSection(cs);
        LeaveCriticalSection(cs);
    }
    // The clock is read before the owner check, so that the check stays out of the timed window.
    LONGLONG t1 = ticks();
    // A critical section reports nothing; its owner field proves it was let go.
    return done(t0, t1, (double)n, cs->OwningThread ? -1 : 0);
}

static run_result w_try_critical_section(void *ctx, long n) {
    CRITICAL_SECTION *cs = (CRITICAL_SECTION *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // A failed try owns nothing, so the loop must end before LeaveCriticalSection, which only
        // the owner may call.
        if (!TryEnterCriticalSection(cs)) {
            error = -1;
            break;
        }
        LeaveCriticalSection(cs);
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_srwlock(void *ctx, long n) {
    SRWLOCK *lock = (SRWLOCK *)ctx;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        AcquireSRWLockExclusive(lock);
        ReleaseSRWLockExclusive(lock);
    }
    LONGLONG t1 = ticks();
    // An SRWLOCK is one pointer-sized word that is null while nobody holds it, so a value left
    // after the last release becomes error -1.
    return done(t0, t1, (double)n, lock->Ptr ? -1 : 0);
}

// ---- lock policies: the same loop runs over each

struct zelk_lock {
    pthread_mutex_t m;
    // counter_work takes a non-zero return of lock() as a failure, so this policy passes the
    // pthread codes through unchanged.
    int init() { return pthread_mutex_init(&m, nullptr); }
    void fini() { pthread_mutex_destroy(&m); }
    int lock() { return pthread_mutex_lock(&m); }
    int unlock() { return pthread_mutex_unlock(&m); }
};

struct cs_lock {
    CRITICAL_SECTION cs;
    int init() {
        InitializeCriticalSection(&cs);
        return 0;
    }
    void fini() { DeleteCriticalSection(&cs); }
    // EnterCriticalSection returns no value; the constant 0 tells the shared loop that the lock
    // was taken.
    int lock() {
        EnterCriticalSection(&cs);
        return 0;
    }
    int unlock() {
        LeaveCriticalSection(&cs);
        return 0;
    }
};

struct srw_lock {
    SRWLOCK l;
    int init() {
        InitializeSRWLock(&l);
        return 0;
    }
    // An SRWLOCK has no delete call, so there is nothing to release.
    void fini() {}
    int lock() {
        AcquireSRWLockExclusive(&l);
        return 0;
    }
    int unlock() {
        ReleaseSRWLockExclusive(&l);
        return 0;
    }
};

// Returns the first error, or 0. After a non-zero return m was not set up, so the caller must
// neither lock nor destroy it.
static int mutex_of_kind(pthread_mutex_t *m, int kind) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc) return rc;
    rc = pthread_mutexattr_settype(&attr, kind);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    // Destroying the attributes does not affect a mutex already made from them. This also runs
    // when settype or init failed, so attr is released on both paths.
    pthread_mutexattr_destroy(&attr);
    return rc;
}


void bench_case_mutexes() {
    static pthread_mutex_t normal, recursive, errorcheck;
    static LONG word;
    static limit_pair called = {limit_exchange_take, limit_exchange_release, 0};
    static CRITICAL_SECTION cs;
    static SRWLOCK srw = SRWLOCK_INIT;
    // One critical section is the baseline in all four cases below, so it is set up ahead of their
    // filters and deleted after the last case.
    InitializeCriticalSection(&cs);
    int rc;
    if (selected("mutex.normal")) {
        rc = pthread_mutex_init(&normal, nullptr);
        // When init failed, the error number itself travels in the ctx pointer to failing();
        // z_mutex would otherwise lock a mutex that was never set up.
        side s[5] = {
            rc ? mk("pthread_mutex_lock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock", z_mutex, &normal),
            mk("2x InterlockedExchange each behind a call (limit of an exported lock)",
               limit_called_pair, &called, "<=1.3"),
            mk("2x InterlockedExchange inline (no call: below any exported lock)", w_xchg_pair,
               &word),
            mk("EnterCriticalSection+Leave", w_critical_section, &cs, "<1"),
            mk("AcquireSRWLockExclusive+Release", w_srwlock, &srw, nullptr),
        };
        measure("mutex.normal", "", s, 5, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&normal);
    }
    if (selected("mutex.recursive")) {
        // z_mutex does not nest its locks, so this times a recursive mutex at depth one, next to a
        // critical section, which its owner may also re-enter.
        rc = mutex_of_kind(&recursive, PTHREAD_MUTEX_RECURSIVE);
        side s[2] = {
            rc ? mk("pthread_mutex_lock+unlock recursive", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock recursive", z_mutex, &recursive),
            mk("EnterCriticalSection+Leave", w_critical_section, &cs, "<=1.0"),
        };
        measure("mutex.recursive", "", s, 2, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&recursive);
    }
    if (selected("mutex.errorcheck")) {
        rc = mutex_of_kind(&errorcheck, PTHREAD_MUTEX_ERRORCHECK);
        side s[2] = {
            rc ? mk("pthread_mutex_lock+unlock errorcheck", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock errorcheck", z_mutex, &errorcheck),
            mk("EnterCriticalSection+Leave", w_critical_section, &cs, "<=1.0"),
        };
        measure("mutex.errorcheck", "", s, 2, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&errorcheck);
    }
    if (selected("mutex.trylock")) {
        // The mutex.normal case has either destroyed this mutex or been filtered out, so it is
        // initialised again and each case can run alone.
        rc = pthread_mutex_init(&normal, nullptr);
        side s[2] = {
            rc ? mk("pthread_mutex_trylock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_trylock+unlock", z_mutex_trylock, &normal),
            mk("TryEnterCriticalSection+Leave", w_try_critical_section, &cs, "<1"),
        };
        measure("mutex.trylock", "", s, 2, g_target_ms, 1L << 26);
        if (!rc) pthread_mutex_destroy(&normal);
    }
    DeleteCriticalSection(&cs);
}

void bench_case_contended() {
    if (!selected("mutex.contended")) return;
    static counter_ctx<zelk_lock> z;
    static counter_ctx<cs_lock> cs;
    static counter_ctx<srw_lock> srw;
    int rc = z.lock.init();
    cs.lock.init();
    srw.lock.init();
    static const int counts[] = {2, 8, 32};
    for (int threads : counts) {
        char param[16];
        snprintf(param, sizeof param, "%d", threads);
        // Must be set before measure, because run_counter multiplies n by it: n = 1000 with 8
        // threads gives a total of 8000 additions.
        z.threads = cs.threads = srw.threads = threads;
        side s[3] = {
            rc ? mk("pthread_mutex_lock+unlock", failing, (void *)(size_t)rc)
               : mk("pthread_mutex_lock+unlock", run_counter<zelk_lock>, &z),
            mk_twin("EnterCriticalSection+Leave", run_counter<cs_lock>, &cs),
            mk_twin("AcquireSRWLockExclusive+Release", run_counter<srw_lock>, &srw),
        };
        // With 32 threads the least-served thread must get at least 0.3 of
        // what the most-served one gets.
        if (threads == 32) s[1].fair_goal = s[2].fair_goal = 0.3;
        // The cap on n keeps the shared total within a LONG: 2^24 times 32 threads is 2^29 =
        // 536870912, below 2^31.
        measure("mutex.contended", param, s, 3, g_target_mt_ms, 1L << 24);
    }
    if (rc == 0) z.lock.fini();
    cs.lock.fini();
}
