// Semaphores: post+trywait with nobody waiting next to ReleaseSemaphore, and a
// ping-pong between two threads next to two Windows semaphores.
#include "../harness.h"

// ---- semaphore post + trywait, nobody waiting

static run_result z_sem(void *ctx, long n) {
    sem_t *sem = (sem_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = sem_post(sem);
        // Taking the unit straight back returns the count to 0 before the next pass, so it never
        // climbs with n. A failed post skips this step and its error is kept.
        if (rc == 0) rc = sem_trywait(sem);
        if (rc) {
            // A result of -1 means the reason is in errno; any other non-zero result is itself
            // passed on as the error.
            error = rc == -1 ? errno : rc;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

static run_result w_semaphore(void *ctx, long n) {
    HANDLE sem = *(HANDLE *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        // The zero timeout makes the wait a poll, matching sem_trywait: the count goes 0, 1, 0 on
        // each pass.
        if (!ReleaseSemaphore(sem, 1, nullptr) || WaitForSingleObject(sem, 0) != WAIT_OBJECT_0) {
            error = -1;
            break;
        }
    }
    return done(t0, ticks(), (double)n, error);
}

void bench_case_sem() {
    if (!selected("sem")) return;
    static sem_t sem;
    static HANDLE handle;
    int rc = sem_init(&sem, 0, 0);
    // From here rc is 0 or an errno value. A non-zero one is handed to the failing side as its
    // context, and it also skips sem_destroy below.
    if (rc == -1) rc = errno;
    handle = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    side s[2] = {
        rc ? mk("sem_post+sem_trywait", failing, (void *)(size_t)rc)
           : mk("sem_post+sem_trywait", z_sem, &sem),
        mk("ReleaseSemaphore+WaitForSingleObject(0)", w_semaphore, &handle, nullptr,
           "expect << 1; kernel objects: the Win32 side's CPU is mostly the wine server's"),
    };
    measure("sem", "", s, 2, g_target_ms, 1L << 24);
    CloseHandle(handle);
    if (rc == 0) sem_destroy(&sem);
}

// ---- semaphore ping-pong: worker 0 posts the first semaphore and waits on the
// second, worker 1 the other way round; one round trip per operation

struct zelk_sem_pair {
    sem_t s[2];
    int init() {
        if (sem_init(&s[0], 0, 0) != 0) return errno;
        if (sem_init(&s[1], 0, 0) != 0) return errno;
        return 0;
    }
    int post(int i) { return sem_post(&s[i]) == 0 ? 0 : errno; }
    int wait(int i) { return sem_wait(&s[i]) == 0 ? 0 : errno; }
};

struct win_sem_pair {
    HANDLE s[2];
    int init() {
        s[0] = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
        s[1] = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
        return s[0] && s[1] ? 0 : -1;
    }
    int post(int i) { return ReleaseSemaphore(s[i], 1, nullptr) ? 0 : -1; }
    // The wait is bounded at 30 seconds, so a partner that stops posting ends the run with an
    // error.
    int wait(int i) { return WaitForSingleObject(s[i], 30000) == WAIT_OBJECT_0 ? 0 : ETIMEDOUT; }
};

// S supplies post(i) and wait(i), both returning 0 or a non-zero error code, so one worker body
// serves both kinds of semaphore.
template <class S>
struct sem_pingpong_ctx {
    S pair;
    volatile LONG stop;
};

template <class S>
static void sem_pingpong_work(team *t, int index) {
    sem_pingpong_ctx<S> *p = (sem_pingpong_ctx<S> *)t->ctx;
    int rc = 0;
    if (index == 0) {
        // Starting at -8 gives eight round trips before team_lead_start: with n = 100 the loop
        // makes 108. Worker 1 must use the same bounds, or one side would wait for a post that
        // never comes.
        for (long i = -8; rc == 0 && !p->stop && i < t->n; i++) {
            if (i == 0) team_lead_start(t);
            rc = p->pair.post(0);
            if (rc == 0) rc = p->pair.wait(1);
        }
        team_lead_end(t);
    } else {
        for (long i = -8; rc == 0 && !p->stop && i < t->n; i++) {
            rc = p->pair.wait(0);
            if (rc == 0) rc = p->pair.post(1);
        }
    }
    if (rc) {
        // Let the other side out before giving up.
        p->stop = 1;
        // This is the semaphore the partner waits on. With stop set first, the woken partner
        // finishes its pass and then leaves its loop.
        p->pair.post(index == 0 ? 0 : 1);
        team_fail(t, rc);
    }
}

template <class S>
static run_result run_sem_pingpong(void *ctx, long n) {
    ((sem_pingpong_ctx<S> *)ctx)->stop = 0;
    // The pair is not initialised again between runs. A complete run posts and takes n + 8 units
    // on each semaphore, leaving both counts at 0 for the next.
    return team_run(&g_team, 2, sem_pingpong_work<S>, ctx, n, (double)n);
}

void bench_case_sem_pingpong() {
    if (!selected("sem.pingpong")) return;
    static sem_pingpong_ctx<zelk_sem_pair> z;
    static sem_pingpong_ctx<win_sem_pair> w;
    int rc = z.pair.init();
    int wrc = w.pair.init();
    side s[2] = {
        rc ? mk("sem_post+sem_wait", failing, (void *)(size_t)rc)
           : mk("sem_post+sem_wait", run_sem_pingpong<zelk_sem_pair>, &z),
        wrc ? mk("ReleaseSemaphore+WaitForSingleObject", failing, (void *)(size_t)wrc)
            : mk_twin("ReleaseSemaphore+WaitForSingleObject", run_sem_pingpong<win_sem_pair>, &w,
                      nullptr, "kernel objects: the Win32 side's CPU is mostly the wine server's"),
    };
    measure("sem.pingpong", "", s, 2, g_target_mt_ms, 1L << 20);
}
