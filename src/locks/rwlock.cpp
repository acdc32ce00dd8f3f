/*
 * Read-write locks (pthread_rwlock_*): a lock word, two library mutexes and
 * one condition variable.
 *
 * The lock word (`state`, locks/rwlock.h) counts the readers inside and
 * carries two flags a writer sets: WRITER (a writer holds the lock or waits
 * for the readers inside) and DRAINING (it still waits for them). A reader
 * that finds no WRITER takes and leaves with one interlocked add each and
 * touches nothing else. Invariants:
 *   - WRITER is set only by the thread holding access_lock (a writer, or
 *     destroy), and cleared by it before it lets go of access_lock; so while
 *     any thread holds access_lock no other thread's WRITER is in the word.
 *   - A reader counts itself in before it looks at the flags. One that finds
 *     WRITER backs out (the same subtraction as a release) and queues on
 *     access_lock behind the writer; holding it, it counts itself in, which
 *     needs no look at the flags (first invariant), and lets it go.
 *   - DRAINING is set only together with WRITER, by the claim that found
 *     readers inside; from then on the count only falls but for readers
 *     that add themselves and back out again. The subtraction that leaves
 *     exactly WRITER|DRAINING (no reader inside) ends the drain: that thread
 *     takes completion_lock, clears DRAINING with a compare-exchange from
 *     WRITER|DRAINING (a reader that came and went in between finds its own
 *     zero and does the same) and signals readers_done. The writer waits,
 *     with completion_lock, for DRAINING to be gone, so it sees it gone only
 *     after the reader's signal, and that reader touches nothing after its
 *     unlock of completion_lock: the writer may destroy the lock at once.
 *   - A writer that gives up its drain (deadline, cancellation, a failed
 *     wait) clears both flags under completion_lock while DRAINING is still
 *     set; if a reader has already ended the drain, the writer holds the
 *     lock and gives it back instead (WRITER cleared). Either way the
 *     readers inside keep their holds.
 *   - writer_count is 1 exactly while a writer holds the lock; a release
 *     with writer_count 0 is a reader's.
 * Writer preference: once a writer has access_lock its WRITER stops new
 * readers, and readers that arrive behind it queue on access_lock with the
 * writers that do, so a stream of readers cannot keep a writer out.
 *
 * Lock order: zelk_rwlock_init_lock (lazy initialisation and the destroy of a
 * static initialiser only) before the condition-variable registry lock taken
 * inside pthread_cond_init; access_lock before completion_lock. A reader
 * takes completion_lock only to end a drain, and never holds access_lock
 * then; a writer holds access_lock for its whole hold.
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
inline int zelk_rwlock_enter(pthread_rwlock_t *rwlock, zelk_rwlock_t **record_out) {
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
    // A writer holds access_lock for its whole hold; a reader behind it, for
    // the few instructions of counting itself in (wait/spin.h).
    default: return zelk_lock_short_held(mutex);
    }
}

// The end of a drain, by the thread whose subtraction left WRITER|DRAINING:
// clears DRAINING under completion_lock and wakes the writer. A reader that
// added itself meanwhile makes the compare-exchange fail and ends the drain
// itself when it backs out; a writer that gave up has cleared both flags.
__attribute__((noinline)) int zelk_rwlock_end_drain(zelk_rwlock_t *record) {
    int result = pthread_mutex_lock(&record->completion_lock);
    if (result != 0) return result;
    constexpr LONG draining = ZELK_RWLOCK_WRITER | ZELK_RWLOCK_DRAINING;
    if (zelk_compare_exchange(&record->state, ZELK_RWLOCK_WRITER, draining) == draining)
        result = pthread_cond_signal(&record->readers_done);
    int unlocked = pthread_mutex_unlock(&record->completion_lock);
    return result != 0 ? result : unlocked;
}

// Takes a reader back out of the count (a release, or a reader that found a
// writer): 0, or the error of ending a drain.
inline int zelk_rwlock_leave(zelk_rwlock_t *record) {
    LONG left = zelk_os_InterlockedExchangeAdd(&record->state, -ZELK_RWLOCK_READER) -
                ZELK_RWLOCK_READER;
    if (left != (ZELK_RWLOCK_WRITER | ZELK_RWLOCK_DRAINING)) return 0;
    return zelk_rwlock_end_drain(record);
}

// A reader whose add found a writer or the limit: backs out, then waits for
// the writer on access_lock and counts itself in while holding it.
__attribute__((noinline)) int zelk_rwlock_read_slow(zelk_rwlock_t *record, LONG seen,
                                                    zelk_rwlock_how how,
                                                    const zelk_deadline *deadline) {
    int result = zelk_rwlock_leave(record);
    if (result != 0) return result;
    if ((seen & ZELK_RWLOCK_WRITER) == 0) return EAGAIN;  // the limit's worth of holds inside
    if (how == ZELK_RWLOCK_TRY) return EBUSY;             // a writer holds or waits

    result = zelk_rwlock_take(&record->access_lock, how, deadline);
    if (result != 0) return result;
    // No writer's flag can be in the word while access_lock is held here.
    LONG before = zelk_os_InterlockedExchangeAdd(&record->state, ZELK_RWLOCK_READER);
    if (zelk_rwlock_readers(before) >= ZELK_RWLOCK_MAX_READERS) {
        (void)zelk_os_InterlockedExchangeAdd(&record->state, -ZELK_RWLOCK_READER);
        result = EAGAIN;
    }
    int unlocked = pthread_mutex_unlock(&record->access_lock);
    if (result == 0 && unlocked != 0) {
        (void)zelk_rwlock_leave(record);  // not held after all: the caller must not release
        result = unlocked;
    }
    return result;
}

inline int zelk_rwlock_read(pthread_rwlock_t *rwlock, zelk_rwlock_how how,
                            const zelk_deadline *deadline) {
    zelk_rwlock_t *record = nullptr;
    int result = zelk_rwlock_enter(rwlock, &record);
    if (result != 0) return result;

    LONG seen = zelk_os_InterlockedExchangeAdd(&record->state, ZELK_RWLOCK_READER);
    if ((seen & ZELK_RWLOCK_WRITER) == 0 && zelk_rwlock_readers(seen) < ZELK_RWLOCK_MAX_READERS)
        return 0;
    return zelk_rwlock_read_slow(record, seen, how, deadline);
}

// Sets WRITER, and DRAINING when readers are inside; the caller holds
// access_lock. With refuse_readers the flags are set only when no reader is
// inside. The word as it was before, for the caller to see the readers.
LONG zelk_rwlock_claim(zelk_rwlock_t *record, bool refuse_readers) {
    for (;;) {
        LONG seen = record->state;
        bool readers_inside = zelk_rwlock_readers(seen) != 0;
        if (readers_inside && refuse_readers) return seen;
        LONG claimed = seen | ZELK_RWLOCK_WRITER | (readers_inside ? ZELK_RWLOCK_DRAINING : 0);
        if (zelk_compare_exchange(&record->state, claimed, seen) == seen) return seen;
    }
}

// Gives back a hold of the writer, or a claim whose drain has ended; the
// caller still holds access_lock and lets go of it afterwards.
inline void zelk_rwlock_drop_writer(zelk_rwlock_t *record) {
    (void)zelk_os_InterlockedExchangeAdd(&record->state, -ZELK_RWLOCK_WRITER);
}

// Withdraws a claim while it still drains: clears both flags in one step, so
// that the readers inside keep their holds and no reader ends this drain.
// False when a reader has ended it already: the caller then holds the lock.
bool zelk_rwlock_withdraw(zelk_rwlock_t *record) {
    for (;;) {
        LONG seen = record->state;
        if ((seen & ZELK_RWLOCK_DRAINING) == 0) return false;
        if (zelk_compare_exchange(&record->state, seen & ~ZELK_RWLOCK_FLAGS, seen) == seen)
            return true;
    }
}

int zelk_rwlock_write(pthread_rwlock_t *rwlock, bool timed, const zelk_deadline *deadline) {
    zelk_rwlock_t *record = nullptr;
    int result = zelk_rwlock_enter(rwlock, &record);
    if (result != 0) return result;

    zelk_rwlock_how how = timed ? ZELK_RWLOCK_TIMED : ZELK_RWLOCK_BLOCK;
    result = zelk_rwlock_take(&record->access_lock, how, deadline);
    if (result != 0) return result;

    // A timed wait for readers needs a deadline; without one the call fails
    // before any drain starts, with the readers untouched.
    bool no_wait = timed && deadline == nullptr;
    LONG seen = zelk_rwlock_claim(record, no_wait);
    if (zelk_rwlock_readers(seen) == 0) {
        record->writer_count = 1;
        return 0;
    }
    if (no_wait) {
        (void)pthread_mutex_unlock(&record->access_lock);
        return EINVAL;
    }

    result = pthread_mutex_lock(&record->completion_lock);
    if (result != 0) {
        if (!zelk_rwlock_withdraw(record)) zelk_rwlock_drop_writer(record);
        (void)pthread_mutex_unlock(&record->access_lock);
        return result;
    }
    zelk_cleanup_t cleanup;
    bool pushed = zelk_push_cleanup(&cleanup, zelk_rwlock_drain_undo, record) == 0;
    // Wake-ups that leave the drain going (the clock-change broadcast, or any
    // spurious one) lead to another wait.
    while ((record->state & ZELK_RWLOCK_DRAINING) != 0) {
        result = timed ? zelk_cond_wait_until(&record->readers_done, &record->completion_lock,
                                              deadline)
                       : pthread_cond_wait(&record->readers_done, &record->completion_lock);
        if (result != 0) break;
    }
    // A drain that ended as the wait gave up has let the writer in.
    if (result != 0 && (record->state & ZELK_RWLOCK_DRAINING) == 0) result = 0;
    // A push that failed left the stack as it was: popping would take
    // somebody else's record, so the undo is run directly instead.
    if (pushed) {
        (void)zelk_pop_cleanup(result != 0);
    } else if (result != 0) {
        zelk_rwlock_drain_undo(record);
    }
    if (result != 0) return result;

    (void)pthread_mutex_unlock(&record->completion_lock);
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
// release them as usual; a drain that a reader has just ended gave the writer
// the lock, which it gives back.
void zelk_rwlock_drain_undo(void *argument) {
    zelk_rwlock_t *record = static_cast<zelk_rwlock_t *>(argument);
    if (!zelk_rwlock_withdraw(record)) zelk_rwlock_drop_writer(record);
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

    // Claimed only when no reader is inside, in one step with the look, so
    // that no reader can count itself in between the look and the marker.
    if (zelk_rwlock_readers(zelk_rwlock_claim(record, true)) != 0) {
        result = pthread_mutex_unlock(&record->access_lock);
        return result != 0 ? result : EBUSY;
    }

    // From here on every other operation on this handle returns EINVAL.
    record->marker = 0;
    result = pthread_mutex_unlock(&record->access_lock);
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
    if (zelk_rwlock_readers(zelk_rwlock_claim(record, true)) == 0) {
        record->writer_count = 1;
        return ZELK_CHECKED_TRIED(ZELK_CHECK_RWLOCK, ZELK_CHECK_WRITE, rwlock, 0);
    }
    result = pthread_mutex_unlock(&record->access_lock);
    return result != 0 ? result : EBUSY;
}

int pthread_rwlock_unlock(pthread_rwlock_t *rwlock) {
    ZELK_CHECK_UNLOCK(ZELK_CHECK_RWLOCK, rwlock);
    if (rwlock == nullptr || *rwlock == nullptr) return EINVAL;
    if (*rwlock == PTHREAD_RWLOCK_INITIALIZER) return 0;  // never locked
    zelk_rwlock_t *record = zelk_rwlock_record(*rwlock);
    if (record->marker != ZELK_RWLOCK_VALID) return EINVAL;

    if (record->writer_count == 0) {
        // A release with no reader inside would carry the count round and
        // later let a writer in beside a reader.
        if (zelk_rwlock_readers(record->state) == 0) return EPERM;
        return zelk_rwlock_leave(record);
    }

    // Cleared before WRITER: a reader let in by the release must find 0.
    record->writer_count = 0;
    zelk_rwlock_drop_writer(record);
    return pthread_mutex_unlock(&record->access_lock);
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
