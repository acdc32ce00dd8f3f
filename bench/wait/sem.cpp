// Semaphores: post+trywait with nobody waiting next to ReleaseSemaphore.
#include "../harness.h"

// ---- semaphore post + trywait, nobody waiting

static run_result z_sem(void *ctx, long n) {
    sem_t *sem = (sem_t *)ctx;
    int error = 0;
    LONGLONG t0 = ticks();
    for (long i = 0; i < n; i++) {
        int rc = sem_post(sem);
        if (rc == 0) rc = sem_trywait(sem);
        if (rc) {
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
    if (rc == -1) rc = errno;
    handle = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    side s[2] = {
        rc ? mk("sem_post+sem_trywait", failing, (void *)(size_t)rc)
           : mk("sem_post+sem_trywait", z_sem, &sem),
        mk("ReleaseSemaphore+WaitForSingleObject(0)", w_semaphore, &handle, nullptr,
           "expect << 1"),
    };
    measure("sem", "", s, 2, g_target_ms, 1L << 24);
    CloseHandle(handle);
    if (rc == 0) sem_destroy(&sem);
}
