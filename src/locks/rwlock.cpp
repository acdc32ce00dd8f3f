/*
 * Read-write locks (pthread_rwlock_*): two library mutexes, one condition
 * variable and three counters.
 *
 * Every reader and writer first takes access_lock. A reader holds it only
 * while it counts itself in; a writer keeps it for its whole hold and while it
 * waits for the readers already inside, so readers and writers that arrive
 * later queue behind it and a stream of readers cannot keep a writer out.
 * Readers count acquisitions in reader_count (under access_lock) and releases
 * in released_count (under completion_lock), so a release never needs
 * access_lock. A writer that finds readers inside sets released_count to
 * minus their number and waits on readers_done; the release that brings it
 * to 0 signals the writer.
 *
 * Lock order: zelk_rwlock_init_lock (lazy initialisation and the destroy of a
 * static initialiser only) before the condition-variable registry lock taken
 * inside pthread_cond_init; access_lock before completion_lock in every
 * operation that takes both. A reader's release takes only completion_lock.
 *
 * Only the two blocking write locks are cancellation points, through their
 * condition wait; zelk_rwlock_drain_undo is their cleanup handler.
 */
#include "locks/rwlock.h"
#include "check/check.h"
#include "wait/spin.h"
#include "core/time64.h"
#include "locks/syncattr.h"

namespace {

enum zelk_rwlock_how { ZELK_RWLOCK_BLOCK, ZELK_RWLOCK_TIMED, ZELK_RWLOCK_TRY };

inline zelk_rwlock_t *zelk_rwlock_record(pthread_rwlock_t handle) {
    return static_cast<zelk_rwlock_t *>(handle);
}

// The common entry of the six locking operations: 0 and the record, or the error.
int zelk_rwlock_enter(pthread_rwlock_t *rwlock, zelk_rwlock_t **record_out) {
    if (rwlock == nullptr || *rwlock == nullptr) return EINVAL;
    if (*rwlock == PTHREAD_RWLOCK_INITIALIZER) {
        int result = zelk_rwlock_static_init(rwlock);
        if (result != 0 && result != EBUSY) return result;
    }
    zelk_rwlock_t *record = zelk_rwlock_record(*rwlock);
    if (record == nullptr || record == PTHREAD_RWLOCK_INITIALIZER ||
        record->marker != ZELK_RWLOCK_VALID) {
        return EINVAL;
    }
    *record_out = record;
    return 0;
}

int zelk_rwlock_take(pthread_mutex_t *mutex, zelk_rwlock_how how, const zelk_deadline *deadline) {
    switch (how) {
    case ZELK_RWLOCK_TIMED: return zelk_mutex_lock_until(mutex, deadline);
    case ZELK_RWLOCK_TRY: return pthread_mutex_trylock(mutex);
    // Readers hold access_lock for a few instructions: spinning for it
    // first saves most sleeps on kernel objects when more than one processor
    // is usable. A mutex that sleeps on its word wakes cheaply; there the
    // long spin only has readers pulling the lock's line from each other,
    // and the mutex's own short spin does better.
    default: return zelk_address_waits ? pthread_mutex_lock(mutex) : zelk_lock_spinning(mutex);
    }
}

// Folds the releases into the acquisitions; the caller holds both mutexes.
inline void zelk_rwlock_fold(zelk_rwlock_t *record) {
    record->reader_count -= record->released_count;
    record->released_count = 0;
}

// Releases the completion lock, then the access lock; both are released
// whatever the first gives, and the first error is the result.
int zelk_rwlock_release_both(zelk_rwlock_t *record) {
    int completion_result = pthread_mutex_unlock(&record->completion_lock);
    int access_result = pthread_mutex_unlock(&record->access_lock);
    return completion_result != 0 ? completion_result : access_result;
}

int zelk_rwlock_read(pthread_rwlock_t *rwlock, zelk_rwlock_how how,
                     const zelk_deadline *deadline) {
    zelk_rwlock_t *record = nullptr;
    int result = zelk_rwlock_enter(rwlock, &record);
    if (result != 0) return result;

    result = zelk_rwlock_take(&record->access_lock, how, deadline);
    if (result != 0) return result;

    if (++record->reader_count == ZELK_RWLOCK_FOLD_LIMIT) {
        // A try-lock that got this far waits for the completion lock: it is
        // held only by a reader's release, never across a wait.
        result = zelk_rwlock_take(&record->completion_lock,
                                  how == ZELK_RWLOCK_TIMED ? ZELK_RWLOCK_TIMED : ZELK_RWLOCK_BLOCK,
                                  deadline);
        if (result == 0) {
            zelk_rwlock_fold(record);
            // Nothing released: the limit's worth of holds are all still
            // inside, and one more would overflow the counter.
            if (record->reader_count == ZELK_RWLOCK_FOLD_LIMIT) result = EAGAIN;
            int unlocked = pthread_mutex_unlock(&record->completion_lock);
            if (result == 0) result = unlocked;
        }
        if (result != 0) {
            // Whatever failed, this caller does not hold the lock, so it must
            // not stay counted as a reader inside.
            --record->reader_count;
            (void)pthread_mutex_unlock(&record->access_lock);
            return result;
        }
    }
    return pthread_mutex_unlock(&record->access_lock);
}

int zelk_rwlock_write(pthread_rwlock_t *rwlock, bool timed, const zelk_deadline *deadline) {
    zelk_rwlock_t *record = nullptr;
    int result = zelk_rwlock_enter(rwlock, &record);
    if (result != 0) return result;

    zelk_rwlock_how how = timed ? ZELK_RWLOCK_TIMED : ZELK_RWLOCK_BLOCK;
    result = zelk_rwlock_take(&record->access_lock, how, deadline);
    if (result != 0) return result;
    result = zelk_rwlock_take(&record->completion_lock, how, deadline);
    if (result != 0) {
        (void)pthread_mutex_unlock(&record->access_lock);
        return result;
    }

    if (record->released_count > 0) zelk_rwlock_fold(record);

    if (record->reader_count > 0) {
        // A timed wait for readers needs a deadline; without one the call
        // fails before the drain starts, with the counts untouched.
        if (timed && deadline == nullptr) {
            (void)zelk_rwlock_release_both(record);
            return EINVAL;
        }
        record->released_count = -record->reader_count;

        zelk_cleanup_t cleanup;
        bool pushed = zelk_push_cleanup(&cleanup, zelk_rwlock_drain_undo, record) == 0;
        // Wake-ups that leave readers inside (the clock-change broadcast, or
        // any spurious one) lead to another wait.
        do {
            result = timed ? zelk_cond_wait_until(&record->readers_done,
                                                  &record->completion_lock, deadline)
                           : pthread_cond_wait(&record->readers_done, &record->completion_lock);
        } while (result == 0 && record->released_count < 0);
        // A push that failed left the stack as it was: popping would take
        // somebody else's record, so the undo is run directly instead.
        if (pushed) {
            (void)zelk_pop_cleanup(result != 0);
        } else if (result != 0) {
            zelk_rwlock_drain_undo(record);
        }
        if (result != 0) return result;

        record->reader_count = 0;
    }

    record->writer_count = 1;
    return 0;
}

// Timed and clock locks: the deadline is checked before anything else. A
// null abstime is refused by the clock locks; the timed ones keep what they
// always did with it (a read lock waits without limit, a write lock waits
// without limit for writers and refuses to wait for readers).
int zelk_rwlock_timed(pthread_rwlock_t *rwlock, bool write, int clock,
                      const zelk_timespec *abstime, bool null_allowed) {
    zelk_deadline deadline;
    const zelk_deadline *until = nullptr;
    if (abstime || !null_allowed) {
        int error = zelk_deadline_read(&deadline, clock, abstime);
        if (error) return error;
        until = &deadline;
    }
    return write ? zelk_rwlock_write(rwlock, true, until)
                 : zelk_rwlock_read(rwlock, ZELK_RWLOCK_TIMED, until);
}

}  // namespace

int zelk_rwlock_static_init(pthread_rwlock_t *rwlock) {
    int result = 0;
    zelk_os_EnterCriticalSection(&zelk_rwlock_init_lock);
    if (*rwlock == PTHREAD_RWLOCK_INITIALIZER) {
        result = pthread_rwlock_init(rwlock, nullptr);
    } else if (*rwlock == nullptr) {
        result = EINVAL;  // destroyed, or its initialisation failed
    }
    zelk_os_LeaveCriticalSection(&zelk_rwlock_init_lock);
    return result;
}

// Runs when the draining writer's condition wait fails or the writer is
// cancelled in it; the wait's own exit handler has already taken
// completion_lock again. The readers still inside keep their holds and
// release them as usual.
void zelk_rwlock_drain_undo(void *argument) {
    zelk_rwlock_t *record = static_cast<zelk_rwlock_t *>(argument);
    record->reader_count = -record->released_count;
    record->released_count = 0;
    (void)pthread_mutex_unlock(&record->completion_lock);
    (void)pthread_mutex_unlock(&record->access_lock);
}

extern "C" {

int pthread_rwlock_init(pthread_rwlock_t *rwlock, const pthread_rwlockattr_t *attr) {
    if (rwlock == nullptr) return EINVAL;
    // As for condition variables: a null word is the defaults, a private
    // object is used, a shared one is refused; a record holding neither is no
    // attribute object.
    if (attr != nullptr && *attr != nullptr) {
        int pshared = (*attr)->pshared;
        if (pshared != PTHREAD_PROCESS_PRIVATE) {
            *rwlock = nullptr;
            return pshared == PTHREAD_PROCESS_SHARED ? ENOSYS : EINVAL;
        }
    }

    zelk_rwlock_t *record = static_cast<zelk_rwlock_t *>(zelk_os_calloc(1, sizeof(zelk_rwlock_t)));
    if (record == nullptr) {
        *rwlock = nullptr;
        return ENOMEM;
    }

    int result = pthread_mutex_init(&record->access_lock, nullptr);
    if (result == 0) {
        result = pthread_mutex_init(&record->completion_lock, nullptr);
        if (result == 0) {
            result = pthread_cond_init(&record->readers_done, nullptr);
            if (result != 0) (void)pthread_mutex_destroy(&record->completion_lock);
        }
        if (result != 0) (void)pthread_mutex_destroy(&record->access_lock);
    }
    if (result != 0) {
        zelk_os_free(record);
        *rwlock = nullptr;
        return result;
    }

    record->marker = ZELK_RWLOCK_VALID;
    // Published last, through a volatile store, so that a thread that reads the
    // handle without a lock finds a complete record behind it.
    *static_cast<pthread_rwlock_t volatile *>(rwlock) = record;
    return ZELK_CHECKED_CREATED(ZELK_CHECK_RWLOCK, rwlock, 0);
}

int pthread_rwlock_destroy(pthread_rwlock_t *rwlock) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_RWLOCK, rwlock);
    if (rwlock == nullptr || *rwlock == nullptr) return EINVAL;

    if (*rwlock == PTHREAD_RWLOCK_INITIALIZER) {
        int result = 0;
        zelk_os_EnterCriticalSection(&zelk_rwlock_init_lock);
        if (*rwlock == PTHREAD_RWLOCK_INITIALIZER) {
            *rwlock = nullptr;
        } else {
            result = EBUSY;  // another thread made the record meanwhile
        }
        zelk_os_LeaveCriticalSection(&zelk_rwlock_init_lock);
        return result;
    }

    zelk_rwlock_t *record = zelk_rwlock_record(*rwlock);
    if (record->marker != ZELK_RWLOCK_VALID) return EINVAL;

    // A writer holds access_lock for its whole hold and drain: only trying it
    // keeps a destroy of a write-held lock from waiting for the writer (or,
    // called by the writer itself, from waiting for ever) and reports EBUSY.
    int result = pthread_mutex_trylock(&record->access_lock);
    if (result != 0) return result;
    result = pthread_mutex_lock(&record->completion_lock);
    if (result != 0) {
        (void)pthread_mutex_unlock(&record->access_lock);
        return result;
    }

    if (record->writer_count > 0 || record->reader_count > record->released_count) {
        result = zelk_rwlock_release_both(record);
        if (result != 0) return result;
        return EBUSY;
    }

    // From here on every other operation on this handle returns EINVAL.
    record->marker = 0;
    result = zelk_rwlock_release_both(record);
    if (result != 0) return result;

    *rwlock = nullptr;
    int cond_result = pthread_cond_destroy(&record->readers_done);
    int completion_result = pthread_mutex_destroy(&record->completion_lock);
    int access_result = pthread_mutex_destroy(&record->access_lock);
    zelk_os_free(record);
    if (cond_result != 0) return cond_result;
    if (completion_result != 0) return completion_result;
    return access_result;
}

int pthread_rwlock_rdlock(pthread_rwlock_t *rwlock) {
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_READ, ZELK_CHECK_BLOCK, rwlock,
                             zelk_rwlock_read(rwlock, ZELK_RWLOCK_BLOCK, nullptr));
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t *rwlock, const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_READ, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, false, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t *rwlock) {
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_READ, ZELK_CHECK_TRY, rwlock,
                             zelk_rwlock_read(rwlock, ZELK_RWLOCK_TRY, nullptr));
}

int pthread_rwlock_wrlock(pthread_rwlock_t *rwlock) {
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, ZELK_CHECK_BLOCK, rwlock,
                             zelk_rwlock_write(rwlock, false, nullptr));
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t *rwlock, const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, true, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int pthread_rwlock_trywrlock(pthread_rwlock_t *rwlock) {
    zelk_rwlock_t *record = nullptr;
    int result = zelk_rwlock_enter(rwlock, &record);
    if (result != 0) return result;

    result = pthread_mutex_trylock(&record->access_lock);
    if (result != 0) return result;
    result = pthread_mutex_trylock(&record->completion_lock);
    if (result != 0) {
        int unlocked = pthread_mutex_unlock(&record->access_lock);
        return unlocked != 0 ? unlocked : result;
    }

    if (record->released_count > 0) zelk_rwlock_fold(record);

    if (record->reader_count <= 0) {
        record->writer_count = 1;
        return ZELK_CHECKED_TRIED(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, rwlock, 0);
    }

    result = zelk_rwlock_release_both(record);
    if (result != 0) return result;
    return EBUSY;
}

int pthread_rwlock_unlock(pthread_rwlock_t *rwlock) {
    ZELK_CHECK_UNLOCK(ZELK_CHECK_RWLOCK, rwlock);
    if (rwlock == nullptr || *rwlock == nullptr) return EINVAL;
    if (*rwlock == PTHREAD_RWLOCK_INITIALIZER) return 0;  // never locked
    zelk_rwlock_t *record = zelk_rwlock_record(*rwlock);
    if (record->marker != ZELK_RWLOCK_VALID) return EINVAL;

    if (record->writer_count == 0) {
        int result = pthread_mutex_lock(&record->completion_lock);
        if (result != 0) return result;

        // A release with no reader inside would push the counts apart and later
        // let a writer in beside a reader. No drain runs (released_count is not
        // negative) and releases reach reader_count: nobody holds a read lock.
        // reader_count can only grow meanwhile (folds need completion_lock),
        // and a hold still being counted in is not the caller's to release.
        LONG released = record->released_count;
        if (released >= 0 && released >= record->reader_count) {
            (void)pthread_mutex_unlock(&record->completion_lock);
            return EPERM;
        }

        record->released_count = ++released;
        int signalled = 0;
        if (released == 0) signalled = pthread_cond_signal(&record->readers_done);
        int unlocked = pthread_mutex_unlock(&record->completion_lock);
        return signalled != 0 ? signalled : unlocked;
    }

    --record->writer_count;
    int unlocked_completion = pthread_mutex_unlock(&record->completion_lock);
    int unlocked_access = pthread_mutex_unlock(&record->access_lock);
    return unlocked_completion != 0 ? unlocked_completion : unlocked_access;
}

// ------------------------------------- the 16-byte layout and clock locks

int __pthread_rwlock_timedrdlock64(pthread_rwlock_t *rwlock, const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_READ, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, false, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int __pthread_rwlock_timedwrlock64(pthread_rwlock_t *rwlock, const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, true, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t *rwlock, clockid_t clock_id,
                               const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_READ, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, false, clock_id, zelk_widen(abstime, &wide), false));
}

int __pthread_rwlock_clockrdlock64(pthread_rwlock_t *rwlock, clockid_t clock_id,
                                   const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_READ, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, false, clock_id, zelk_widen(abstime, &wide), false));
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t *rwlock, clockid_t clock_id,
                               const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, true, clock_id, zelk_widen(abstime, &wide), false));
}

int __pthread_rwlock_clockwrlock64(pthread_rwlock_t *rwlock, clockid_t clock_id,
                                   const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_LOCK(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, ZELK_CHECK_TIMED, rwlock,
                             zelk_rwlock_timed(rwlock, true, clock_id, zelk_widen(abstime, &wide), false));
}

}  // extern "C"
