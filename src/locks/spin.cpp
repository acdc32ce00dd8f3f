/*
 * Spin locks (pthread_spin_*). The form is fixed when a lock is initialised,
 * from the number of processors in the process's affinity mask at that moment:
 *   several processors: a word that waiters compare-exchange in a loop with
 *                       pause between the turns; they never yield or enter
 *                       the kernel;
 *   one processor:      a normal library mutex, so that a waiter sleeps instead
 *                       of spinning away the time slice the holder needs.
 * No owner is recorded in either form: any thread may unlock a held lock.
 *
 * Fairness of the spinning form: a waiter whose wait has lasted past
 * ZELK_SPIN_PATIENCE_CYCLES counts itself in `starving`; from then until it
 * has the lock, lock and try-lock by every other thread leave a free word to
 * the starving waiters. A thread that releases and retakes at once therefore
 * keeps a waiter out for about that patience, not for as long as it likes. The
 * uncontended lock pays one plain read of `starving` for this.
 *
 * Locks: zelk_spin_init_lock serialises the lazy initialisation of a
 * ZELK_SPINLOCK_INITIALIZER handle and the destroy of such a handle; it is
 * never held across a wait. The mutex form takes only its own mutex.
 */
#include "locks/spin.h"
#include "check/check.h"
#include "locks/mutex.h"

namespace {

// About 20-50 microseconds of waiting at the clock rates of current processors.
constexpr unsigned long long ZELK_SPIN_PATIENCE_CYCLES = 1ull << 16;
// The longest pause between two turns of a waiter that is not starving: the
// pause doubles from one turn to the next up to this, so that waiters leave
// the word's cache line to the holder.
constexpr unsigned ZELK_SPIN_MAX_PAUSES = 8;

inline zelk_spinlock_t *zelk_spin_record(pthread_spinlock_t handle) {
    return static_cast<zelk_spinlock_t *>(handle);
}

// Makes the mutex form's mutex. The attribute object only carries pshared,
// which a process-shared lock needs refused: the mutex initialisation is what
// refuses it. The setter rejects values other than 0 and 1; those stay private.
int zelk_spin_make_mutex(zelk_spinlock_t *record, int pshared) {
    pthread_mutexattr_t attr = nullptr;
    int result = pthread_mutexattr_init(&attr);
    if (result == 0) {
        (void)pthread_mutexattr_setpshared(&attr, pshared);
        result = pthread_mutex_init(&record->mutex, &attr);
        if (result == 0) record->spin_state = ZELK_SPIN_BY_MUTEX;
    }
    if (attr) (void)pthread_mutexattr_destroy(&attr);
    return result;
}

// A lock or try-lock that found a static initialiser: makes the record, then
// starts again. Out of line, so that the fast paths need no more registers
// than a call may use freely.
__attribute__((noinline)) int zelk_spin_first_use(pthread_spinlock_t *lock, bool trying) {
    int result = zelk_spin_static_init(lock);
    if (result != 0) return result;
    return trying ? pthread_spin_trylock(lock) : pthread_spin_lock(lock);
}

// The spinning form's wait, after the first compare-exchange found the word
// held or a starving waiter ahead: 0 once the caller holds the lock, EINVAL
// for a destroyed record. Every turn is a compare-exchange while the caller may
// take the word (as in the first one); a caller that must leave it to a
// starving waiter only reads `starving` meanwhile.
__attribute__((noinline)) int zelk_spin_wait(zelk_spinlock_t *record) {
    unsigned long long started = zelk_os_cycles();
    bool starving = false;
    unsigned pauses = 1;
    int result;
    for (;;) {
        if (starving || record->starving == 0) {
            LONG old_state =
                zelk_compare_exchange(&record->spin_state, ZELK_SPIN_HELD, ZELK_SPIN_FREE);
            if (old_state == ZELK_SPIN_FREE) {
                result = 0;
                break;
            }
            if (old_state != ZELK_SPIN_HELD) {
                result = EINVAL;
                break;
            }
        }
        for (unsigned turn = 0; turn < pauses; ++turn) zelk_os_pause();
        if (starving) continue;  // keeps its short pause: the next free word is its own
        if (pauses < ZELK_SPIN_MAX_PAUSES) pauses *= 2;
        if (zelk_os_cycles() - started > ZELK_SPIN_PATIENCE_CYCLES) {
            starving = true;
            pauses = 1;
            (void)zelk_os_InterlockedIncrement(&record->starving);
        }
    }
    if (starving) (void)zelk_os_InterlockedDecrement(&record->starving);
    return result;
}

}  // namespace

int zelk_spin_static_init(pthread_spinlock_t *lock) {
    int result = 0;
    zelk_os_EnterCriticalSection(&zelk_spin_init_lock);
    if (*lock == ZELK_SPINLOCK_INITIALIZER) {
        result = pthread_spin_init(lock, PTHREAD_PROCESS_PRIVATE);
    } else if (*lock == nullptr) {
        result = EINVAL;  // destroyed meanwhile
    }
    zelk_os_LeaveCriticalSection(&zelk_spin_init_lock);
    return result;
}

extern "C" {

int pthread_spin_init(pthread_spinlock_t *lock, int pshared) {
    if (lock == nullptr) return EINVAL;

    int processors = 0;
    if (zelk_processor_count(&processors) != 0) processors = 1;

    if (processors > 1 && pshared == PTHREAD_PROCESS_SHARED) return ENOSYS;

    zelk_spinlock_t *record =
        static_cast<zelk_spinlock_t *>(zelk_os_calloc(1, sizeof(zelk_spinlock_t)));
    if (record == nullptr) return ENOMEM;

    if (processors > 1) {
        record->spin_state = ZELK_SPIN_FREE;
        *lock = record;
        return 0;
    }

    int result = zelk_spin_make_mutex(record, pshared);
    if (result != 0) {
        zelk_os_free(record);
        *lock = nullptr;
        return result;
    }
    *lock = record;
    return 0;
}

int pthread_spin_lock(pthread_spinlock_t *lock) {
    (void)ZELK_CHECKED_LOCK(ZELK_CHECK_SPIN, ZELK_CHECK_EXCLUSIVE, ZELK_CHECK_BLOCK, lock, 0);
    if (lock == nullptr || *lock == nullptr) return EINVAL;
    if (*lock == ZELK_SPINLOCK_INITIALIZER) return zelk_spin_first_use(lock, false);
    zelk_spinlock_t *record = zelk_spin_record(*lock);

    // The form never changes after initialisation: only the mutex form's
    // record has a mutex, a field nothing writes afterwards, so a plain read
    // of it tells the form and the mutex form pays no compare-exchange of its
    // own. (A plain read of spin_state right before the compare-exchange on
    // it cost the spinning form about a third of its uncontended speed.) The
    // mutex is a normal one this file made: a free word is taken here, and
    // anything else is the mutex's to wait for.
    if (record->mutex != nullptr) {
        if (zelk_mutex_take_free(record->mutex)) return 0;
        return pthread_mutex_lock(&record->mutex);
    }

    // The old value of a compare-exchange decides, not a later read of the
    // word: a release by another thread right after this one took the lock
    // must not turn a success into EINVAL.
    if (record->starving == 0) {
        LONG old_state =
            zelk_compare_exchange(&record->spin_state, ZELK_SPIN_HELD, ZELK_SPIN_FREE);
        if (old_state == ZELK_SPIN_FREE) return 0;
        if (old_state != ZELK_SPIN_HELD) return EINVAL;
    }
    return zelk_spin_wait(record);
}

int pthread_spin_trylock(pthread_spinlock_t *lock) {
    if (lock == nullptr || *lock == nullptr) return EINVAL;
    if (*lock == ZELK_SPINLOCK_INITIALIZER) return zelk_spin_first_use(lock, true);
    zelk_spinlock_t *record = zelk_spin_record(*lock);

    // A normal mutex's try-lock is exactly this compare-exchange.
    if (record->mutex != nullptr)
        return ZELK_CHECKED_TRIED(ZELK_CHECK_SPIN, ZELK_CHECK_EXCLUSIVE, lock,
                                  zelk_mutex_take_free(record->mutex) ? 0 : EBUSY);
    // A free word that a starving waiter is about to take is busy for others.
    if (record->starving != 0) return EBUSY;
    switch (zelk_compare_exchange(&record->spin_state, ZELK_SPIN_HELD, ZELK_SPIN_FREE)) {
    case ZELK_SPIN_FREE: return ZELK_CHECKED_TRIED(ZELK_CHECK_SPIN, ZELK_CHECK_EXCLUSIVE, lock, 0);
    case ZELK_SPIN_HELD: return EBUSY;
    default: return EINVAL;
    }
}

int pthread_spin_unlock(pthread_spinlock_t *lock) {
    ZELK_CHECK_UNLOCK(ZELK_CHECK_SPIN, lock);
    if (lock == nullptr || *lock == nullptr) return EINVAL;
    if (*lock == ZELK_SPINLOCK_INITIALIZER) return EPERM;  // never locked
    zelk_spinlock_t *record = zelk_spin_record(*lock);

    if (record->mutex != nullptr) {
        if (zelk_mutex_release_unmarked(record->mutex)) return 0;
        return pthread_mutex_unlock(&record->mutex);  // a sleeper to wake, or not held
    }
    switch (zelk_compare_exchange(&record->spin_state, ZELK_SPIN_FREE, ZELK_SPIN_HELD)) {
    case ZELK_SPIN_FREE: return EPERM;
    case ZELK_SPIN_HELD: return 0;
    default: return EINVAL;
    }
}

int pthread_spin_destroy(pthread_spinlock_t *lock) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_SPIN, lock);
    if (lock == nullptr || *lock == nullptr) return EINVAL;

    if (*lock == ZELK_SPINLOCK_INITIALIZER) {
        int result = 0;
        zelk_os_EnterCriticalSection(&zelk_spin_init_lock);
        if (*lock == ZELK_SPINLOCK_INITIALIZER) {
            *lock = nullptr;
        } else {
            result = EBUSY;  // another thread made the record meanwhile
        }
        zelk_os_LeaveCriticalSection(&zelk_spin_init_lock);
        return result;
    }

    zelk_spinlock_t *record = zelk_spin_record(*lock);
    // The form never changes after initialisation, so a plain read tells it.
    if (record->spin_state == ZELK_SPIN_BY_MUTEX) {
        int result = pthread_mutex_destroy(&record->mutex);
        if (result != 0) return result;  // held (EBUSY): everything stays as it was
        *lock = nullptr;
        zelk_os_free(record);
        return 0;
    }

    if (zelk_compare_exchange(&record->spin_state, ZELK_SPIN_DESTROYED, ZELK_SPIN_FREE) !=
        ZELK_SPIN_FREE) {
        return EINVAL;  // held: stays held and usable
    }
    *lock = nullptr;
    zelk_os_free(record);
    return 0;
}

}  // extern "C"
