// Helpers of the semaphore, condition-variable and barrier tests: bounded
// polls of a record's counters (bounded joins are zt_join in zelk_test.h)
// and a condition-variable waiter thread.
#ifndef ZELK_WAIT_TEST_H
#define ZELK_WAIT_TEST_H

#include "zelk_test.h"

#include "wait/sem.h"

// Polls until read() returns want or ms pass; true when it did.
template <typename Read>
inline bool zt_until(Read read, long want, DWORD ms = ZT_PATIENCE_MS) {
    long long until = zt_now_ms() + ms;
    while (read() != want) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

inline long zt_sem_value(sem_t *sem) {
    int value = 0x7eadbeef;
    sem_getvalue(sem, &value);
    return value;
}

// Waits until the semaphore counts `waiters` blocked threads (value -waiters).
inline bool zt_sem_waiters(sem_t *sem, long waiters) {
    return zt_until([sem] { return zt_sem_value(sem); }, -waiters);
}

// A thread that waits once on cond under mutex, with a deadline timeout_ms
// ahead when that is not 0, and records the wait's and the unlock's results.
struct zt_cond_waiter {
    pthread_cond_t *cond;
    pthread_mutex_t *mutex;
    long long timeout_ms;  // 0: no deadline
    volatile LONG rc = 12345;
    volatile LONG unlock_rc = 12345;
    volatile LONG done = 0;
};

inline void *zt_cond_wait_on(void *argument) {
    zt_cond_waiter *w = static_cast<zt_cond_waiter *>(argument);
    pthread_mutex_lock(w->mutex);
    int rc;
    if (w->timeout_ms != 0) {
        struct timespec deadline = zt_deadline_in_ms(w->timeout_ms);
        rc = pthread_cond_timedwait(w->cond, w->mutex, &deadline);
    } else {
        rc = pthread_cond_wait(w->cond, w->mutex);
    }
    InterlockedExchange(&w->rc, rc);
    InterlockedExchange(&w->unlock_rc, pthread_mutex_unlock(w->mutex));
    InterlockedExchange(&w->done, 1);
    return nullptr;
}

#endif  // ZELK_WAIT_TEST_H
