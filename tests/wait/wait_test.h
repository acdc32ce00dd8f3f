// Helpers of the semaphore, condition-variable and barrier tests: bounded
// polls of a record's counters (bounded joins are zt_join in zelk_test.h).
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

#endif  // ZELK_WAIT_TEST_H
