/*
 * Mutexes: pthread_mutex_* and the lazy creation of statically initialised
 * mutexes. Every per-object lock inside the library is one of these.
 *
 * A mutex is a lock word plus an auto-reset event. The word is 0 (free),
 * 1 (held) or -1 (held, and a thread may be asleep on the event); it changes
 * only by atomic exchange or compare-exchange. An uncontended lock and unlock
 * are one atomic operation each; the event is signalled only by an unlock
 * that finds -1, so a period of contention always ends with one signal, even
 * when the last sleeper has gone. A signal nobody consumes stays stored in the
 * event and costs the next sleeper one extra turn of its loop.
 *
 * A destroy may follow at once the unlock that let its caller in (the last
 * user of a reference-counted object frees it). An uncontended unlock touches
 * nothing after its exchange; a contended one still has to signal, and the
 * record's signals_owed (see mutex.h) keeps the destroy waiting until it has.
 *
 * The normal kind keeps no owner: any thread may unlock it. The recursive and
 * error-checking kinds record their holder's pthread_t; hold_count and owner
 * are written only by the holder while it holds the word.
 *
 * Locks: zelk_mutex_init_lock alone, around the lazy creation and around the
 * destruction of a handle that still holds a static initialiser. It is never
 * held across a wait, and nothing else is taken while it is held except the
 * allocation and event creation of the record.
 */
#include "locks/mutex.h"

#include <limits.h>

#include "locks/syncattr.h"

namespace {

inline bool zelk_owns(const zelk_mutex_t *record, pthread_t self) {
    return record->owner.record == self.record && record->owner.reuse_count == self.reuse_count;
}

// Owner-tracking kinds: takes a free word for self; false when it is held.
inline bool zelk_take_free(zelk_mutex_t *record, pthread_t self) {
    if (zelk_compare_exchange(&record->lock_word, 1, 0) != 0) return false;
    record->hold_count = 1;
    record->owner = self;
    return true;
}

// Makes a record of the given kind and stores it in *mutex; on failure *mutex
// is 0 and nothing is left allocated.
int zelk_mutex_create(pthread_mutex_t *mutex, int kind) {
    zelk_mutex_t *record = static_cast<zelk_mutex_t *>(zelk_os_calloc(1, sizeof(zelk_mutex_t)));
    if (!record) {
        *mutex = nullptr;
        return ENOMEM;
    }
    record->kind = kind;
    record->wake_event = zelk_os_CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!record->wake_event) {
        zelk_os_free(record);
        *mutex = nullptr;
        return ENOSPC;
    }
    *mutex = record;
    return 0;
}

// One sleep on the event. Without a deadline the wait has no limit; with one,
// the timeout is taken afresh from the deadline at each call.
int zelk_mutex_sleep(zelk_mutex_t *record, const struct timespec *abstime) {
    DWORD timeout_ms = abstime ? zelk_deadline_to_ms(abstime) : INFINITE;
    DWORD result = zelk_os_WaitForSingleObject(record->wake_event, timeout_ms);
    if (result == WAIT_OBJECT_0) return 0;
    if (result == WAIT_TIMEOUT && abstime) return ETIMEDOUT;
    return EINVAL;
}

// The opening of lock, timed lock and try-lock: creates the record of a
// static initialiser on first use, then yields the record or the error.
// Inline so that the uncontended lock stays free of calls.
inline int zelk_mutex_open(pthread_mutex_t *mutex, zelk_mutex_t **record_out) {
    if (!mutex || !*mutex) return EINVAL;
    if (zelk_mutex_is_sentinel(*mutex)) {
        int error = zelk_mutex_static_init(mutex);
        if (error) return error;
    }
    zelk_mutex_t *record = *mutex;
    if (!record) return EINVAL;
    *record_out = record;
    return 0;
}

// The exchange of the sleep loop: writes -1 so that the next unlock signals.
// The period it may begin is counted before the word says so, so that the
// unlock that ends it always finds it counted.
inline LONG zelk_mutex_mark_contended(zelk_mutex_t *record) {
    zelk_os_InterlockedIncrement(&record->signals_owed);
    LONG previous = zelk_os_InterlockedExchange(&record->lock_word, -1);
    if (previous < 0) zelk_os_InterlockedDecrement(&record->signals_owed);  // no new period
    return previous;
}

// Lock and timed lock; abstime null waits without limit.
int zelk_mutex_acquire(pthread_mutex_t *mutex, const struct timespec *abstime) {
    zelk_mutex_t *record;
    int result = zelk_mutex_open(mutex, &record);
    if (result) return result;

    if (record->kind == PTHREAD_MUTEX_NORMAL) {
        LONG previous = zelk_os_InterlockedExchange(&record->lock_word, 1);
        if (previous == 0) return 0;
        // The exchange with 1 hid a -1: that period is over (the loop below
        // begins another), and nothing of it is left to signal.
        if (previous < 0) zelk_os_InterlockedDecrement(&record->signals_owed);
        // Writing -1 back before sleeping keeps the next unlock signalling.
        while (zelk_mutex_mark_contended(record) != 0) {
            int error = zelk_mutex_sleep(record, abstime);
            if (error) return error;
        }
        return 0;
    }

    // Identity first: a caller with none could never be told from a free owner.
    pthread_t self = zelk_self();
    if (!self.record) return ENOMEM;
    if (zelk_take_free(record, self)) return zelk_mutex_acquired(record);
    if (zelk_owns(record, self)) {
        if (record->kind != PTHREAD_MUTEX_RECURSIVE) return EDEADLK;
        if (record->hold_count == INT_MAX) return EAGAIN;
        record->hold_count += 1;
        return 0;
    }
    while (zelk_mutex_mark_contended(record) != 0) {
        int error = zelk_mutex_sleep(record, abstime);
        if (error) return error;
    }
    record->hold_count = 1;
    record->owner = self;
    return zelk_mutex_acquired(record);
}

// Try-lock. Destroy takes the word with robust_rules false: it only proves
// that nobody holds the mutex, whatever state a robust one is in.
int zelk_mutex_try(pthread_mutex_t *mutex, bool robust_rules) {
    zelk_mutex_t *record;
    int result = zelk_mutex_open(mutex, &record);
    if (result) return result;

    if (record->kind == PTHREAD_MUTEX_NORMAL)
        return zelk_compare_exchange(&record->lock_word, 1, 0) == 0 ? 0 : EBUSY;

    pthread_t self = zelk_self();
    if (!self.record) return ENOMEM;
    if (zelk_take_free(record, self)) return robust_rules ? zelk_mutex_acquired(record) : 0;
    // An error-checking mutex held by the caller is merely busy here.
    if (record->kind == PTHREAD_MUTEX_RECURSIVE && zelk_owns(record, self)) {
        if (record->hold_count == INT_MAX) return EAGAIN;
        record->hold_count += 1;
        return 0;
    }
    return EBUSY;
}

}  // namespace

int zelk_mutex_static_init(pthread_mutex_t *mutex) {
    int result = 0;
    zelk_os_EnterCriticalSection(&zelk_mutex_init_lock);
    // Another thread may have made the record, or destroyed the handle,
    // between the caller's look and ours.
    pthread_mutex_t handle = *mutex;
    if (handle == PTHREAD_MUTEX_INITIALIZER) {
        result = zelk_mutex_create(mutex, PTHREAD_MUTEX_NORMAL);
    } else if (handle == ZELK_RECURSIVE_MUTEX_INITIALIZER) {
        result = pthread_mutex_init(mutex, &zelk_recursive_mutexattr);
    } else if (handle == ZELK_ERRORCHECK_MUTEX_INITIALIZER) {
        result = pthread_mutex_init(mutex, &zelk_errorcheck_mutexattr);
    } else if (!handle) {
        result = EINVAL;
    }
    zelk_os_LeaveCriticalSection(&zelk_mutex_init_lock);
    return result;
}

extern "C" {

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    if (!mutex) return EINVAL;
    int kind = PTHREAD_MUTEX_NORMAL;
    bool robust = false;
    if (attr && *attr) {
        if ((*attr)->pshared == PTHREAD_PROCESS_SHARED) return ENOSYS;
        kind = (*attr)->kind;
        robust = (*attr)->robust == PTHREAD_MUTEX_ROBUST;
    }
    // A robust mutex must know its holder, which the normal kind never records.
    if (robust && kind == PTHREAD_MUTEX_NORMAL) kind = PTHREAD_MUTEX_ERRORCHECK;
    int result = zelk_mutex_create(mutex, kind);
    if (result == 0 && robust) (*mutex)->robust = ZELK_ROBUST_CONSISTENT;
    return result;
}

int pthread_mutex_lock(pthread_mutex_t *mutex) { return zelk_mutex_acquire(mutex, nullptr); }

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime) {
    return zelk_mutex_acquire(mutex, abstime);
}

int pthread_mutex_trylock(pthread_mutex_t *mutex) { return zelk_mutex_try(mutex, true); }

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    // A static initialiser has never been locked, so it cannot be unlocked.
    if (!mutex || !*mutex || zelk_mutex_is_sentinel(*mutex)) return EINVAL;
    zelk_mutex_t *record = *mutex;

    if (record->kind != PTHREAD_MUTEX_NORMAL) {
        pthread_t self = zelk_self();
        if (!self.record || !zelk_owns(record, self)) return EPERM;
        if (record->kind == PTHREAD_MUTEX_RECURSIVE) {
            record->hold_count -= 1;
            if (record->hold_count != 0) return 0;
        }
        if (record->robust) zelk_robust_releasing(record);
        // Cleared before the word is released: once the word is 0 the next
        // holder may write owner.
        record->owner.record = nullptr;
    }

    // Once the word is 0 another thread may take the mutex, destroy it and
    // free the record: an uncontended release touches nothing after the
    // exchange, and a contended one is still counted in signals_owed, which
    // keeps a destroy waiting until this thread has signalled.
    LONG previous = zelk_os_InterlockedExchange(&record->lock_word, 0);
    if (previous == 0) return EPERM;  // only the normal kind gets here unheld
    if (previous > 0) return 0;
    BOOL signalled = zelk_os_SetEvent(record->wake_event);
    zelk_os_InterlockedDecrement(&record->signals_owed);  // the last touch of the record
    return signalled ? 0 : EINVAL;
}

int pthread_mutex_destroy(pthread_mutex_t *mutex) {
    if (!mutex || !*mutex) return EINVAL;

    if (zelk_mutex_is_sentinel(*mutex)) {
        int result;
        zelk_os_EnterCriticalSection(&zelk_mutex_init_lock);
        if (zelk_mutex_is_sentinel(*mutex)) {
            *mutex = nullptr;
            result = 0;
        } else {
            // Made into a record meanwhile (in use), or destroyed meanwhile.
            result = *mutex ? EBUSY : EINVAL;
        }
        zelk_os_LeaveCriticalSection(&zelk_mutex_init_lock);
        return result;
    }

    // Taking the mutex proves that nobody holds it. The private copy keeps
    // the record reachable after the caller's handle has been cleared.
    pthread_mutex_t copy = *mutex;
    zelk_mutex_t *record = copy;
    int error = zelk_mutex_try(&copy, false);
    if (error) return error;
    if (record->kind == PTHREAD_MUTEX_RECURSIVE && record->hold_count != 1) {
        record->hold_count -= 1;  // the caller already held it: undo our try-lock
        return EBUSY;
    }

    // An unlock that released the word before the try-lock took it may still
    // be about to signal the event. While the word is held here nobody else
    // can begin a period; one that does is a thread locking the mutex now:
    // the mutex is in use.
    while (record->signals_owed != 0) {
        if (record->lock_word < 0) {
            (void)pthread_mutex_unlock(&copy);
            return EBUSY;
        }
        zelk_os_Sleep(0);
    }

    // From here other threads see 0 and get EINVAL.
    *mutex = nullptr;
    error = pthread_mutex_unlock(&copy);
    if (error) {
        *mutex = copy;
        return error;
    }
    if (!zelk_os_CloseHandle(record->wake_event)) {
        *mutex = copy;
        return EINVAL;
    }
    zelk_os_free(record);
    return 0;
}

}  // extern "C"
