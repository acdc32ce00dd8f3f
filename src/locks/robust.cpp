/*
 * Robust mutexes: the robust attribute, pthread_mutex_consistent, and the
 * bookkeeping that hands a mutex whose holder ended to the next locker.
 *
 * A robust mutex is an owner-tracking mutex (recursive or error-checking; a
 * robust normal mutex is made error-checking) whose record carries a state.
 * Each thread keeps the robust mutexes it holds on an intrusive list through
 * the mutex records, so holding one costs no allocation and nothing can fail.
 * When a thread ends (returns, calls pthread_exit, is cancelled, or is a
 * thread the library did not start that ends any way that runs thread
 * detach), thread detach releases each one it still holds with the state
 * "owner died". The next thread to take it gets EOWNERDEAD and the mutex,
 * now inconsistent; pthread_mutex_consistent makes it an ordinary mutex
 * again, while an unlock without it leaves the mutex not recoverable: every
 * later lock and try-lock fails with ENOTRECOVERABLE, and destroy is all that
 * is left to do with it.
 *
 * Locks: none of its own. The state, the list links and the owner's list
 * head are touched only by the thread that holds the mutex's lock word (the
 * ending thread included, which still holds what it releases), so the lock
 * word orders every change. A mutex that is not robust never comes here: the
 * owner-tracking paths test one field, and the normal kind's path not even
 * that.
 */
#include "locks/mutex.h"
#include "locks/syncattr.h"

namespace {

void zelk_robust_unlink(zelk_thread_t *holder, zelk_mutex_t *record) {
    if (record->robust_prev)
        record->robust_prev->robust_next = record->robust_next;
    else if (holder && holder->robust_held == record)
        holder->robust_held = record->robust_next;
    if (record->robust_next) record->robust_next->robust_prev = record->robust_prev;
    record->robust_next = nullptr;
    record->robust_prev = nullptr;
}

}  // namespace

int zelk_robust_acquired(zelk_mutex_t *record) {
    zelk_thread_t *holder = zelk_record_of(record->owner);
    record->robust_prev = nullptr;
    record->robust_next = holder->robust_held;
    if (record->robust_next) record->robust_next->robust_prev = record;
    holder->robust_held = record;

    switch (record->robust) {
    case ZELK_ROBUST_OWNER_DIED:
        record->robust = ZELK_ROBUST_INCONSISTENT;
        return EOWNERDEAD;
    case ZELK_ROBUST_NOT_RECOVERABLE: {
        // Given straight back, so that the next waiter hears the same.
        pthread_mutex_t handle = record;
        (void)pthread_mutex_unlock(&handle);
        return ENOTRECOVERABLE;
    }
    default:
        return 0;
    }
}

void zelk_robust_releasing(zelk_mutex_t *record) {
    if (record->robust == ZELK_ROBUST_INCONSISTENT) record->robust = ZELK_ROBUST_NOT_RECOVERABLE;
    zelk_robust_unlink(zelk_record_of(record->owner), record);
}

void zelk_robust_owner_ended(zelk_thread_t *thread) {
    while (zelk_mutex_t *record = thread->robust_held) {
        // Whatever it held (an inconsistent one too), the next locker is told.
        record->robust = ZELK_ROBUST_OWNER_DIED;
        record->hold_count = 1;  // a recursive one is released in one go
        pthread_mutex_t handle = record;
        // The ending thread is still the holder, so the unlock unlinks the
        // mutex and wakes a waiter as any unlock does.
        if (pthread_mutex_unlock(&handle) == EPERM) zelk_robust_unlink(thread, record);
    }
}

extern "C" {

int pthread_mutexattr_setrobust(pthread_mutexattr_t *attr, int robust) {
    if (!attr || !*attr) return EINVAL;
    if (robust != PTHREAD_MUTEX_STALLED && robust != PTHREAD_MUTEX_ROBUST) return EINVAL;
    (*attr)->robust = robust;
    return 0;
}

int pthread_mutexattr_getrobust(const pthread_mutexattr_t *attr, int *robust) {
    if (!attr || !*attr || !robust) return EINVAL;
    *robust = (*attr)->robust;
    return 0;
}

int pthread_mutex_consistent(pthread_mutex_t *mutex) {
    if (!mutex || !*mutex || zelk_mutex_is_sentinel(*mutex)) return EINVAL;
    zelk_mutex_t *record = *mutex;
    if (!record->robust) return EINVAL;
    pthread_t self = zelk_self();
    if (!self.record || record->owner.record != self.record ||
        record->owner.reuse_count != self.reuse_count)
        return EPERM;
    if (record->robust != ZELK_ROBUST_INCONSISTENT) return EINVAL;
    record->robust = ZELK_ROBUST_CONSISTENT;
    return 0;
}

}  // extern "C"
