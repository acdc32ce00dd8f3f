/*
 * Unnamed semaphores (the sem_ family) and the plain, non-cancellable wait
 * that condition variables and barriers are built on.
 *
 * A semaphore is a signed counter under the record's library mutex `lock`,
 * plus a count of the waiter (core/wake.h: a Windows semaphore, or the word
 * that stands for it) on which threads block when the counter has nothing
 * for them. The count is touched only to block or to wake: a wait that finds
 * a unit and a post that finds no waiter take `lock` and nothing else.
 *
 * A wait that finds no unit spins for a bounded time first (wait/spin.h),
 * watching value without the lock, when more than one processor is usable: a
 * post that comes meanwhile then costs neither side a kernel call. The
 * semaphore's spin history learns how long its posts take to come, so that
 * waiters of a slow producer soon sleep at once. The spinner
 * counts in `blocking` from before its spin until it has claimed (and, when it
 * must block, until its wait ends), so that a destroy right after the post that
 * ended the spin waits for it as for a waiter that slept. The cancellable waits
 * act on a pending cancel before and after spinning.
 *
 * Locks: only the record's `lock`, never held while blocking on wake.
 * A post holds it across ReleaseSemaphore; the cleanup handlers of the
 * cancellable waits take it like any other operation.
 *
 * Unit conservation: with n threads counted as waiting (claims taken by
 * decrementing below 0 and not yet satisfied) and w wake-ups released and not
 * yet taken, value < 0 means -value == n - w, and value >= 0 means w == n.
 * A waiter that leaves without its wake-up (cancelled, timed out, failed)
 * keeps that true: it withdraws its claim while others still wait for
 * wake-ups, or, when a wake-up is already released for it, takes it and
 * hands the unit back to value, so that no post is ever lost.
 *
 * Every sem_ function returns 0, or -1 with the error number in errno.
 *
 * A semaphore that sem_open made is told apart by its sem_t word
 * (wait/named_sem.h) and handed to wait/named_sem.cpp at the top of each
 * operation, before anything here reads the word as a zelk_sem_t.
 */
#include "core/internal.h"
#include "check/check.h"
#include "cancel/cancel.h"
#include "wait/sem.h"
#include "core/time64.h"
#include "wait/named_sem.h"
#include "wait/spin.h"
#include "core/wake.h"

namespace {

constexpr LONG ZELK_SEM_MAXIMUM = SEM_VALUE_MAX;

inline int zelk_sem_fail(int error) {
    zelk_os_set_errno(error);
    return -1;
}

// Takes the record's lock and checks that *sem still names it (a concurrent
// sem_destroy clears *sem under the lock before it drains). 0 with the lock
// held, or an error number with the lock released.
int zelk_sem_enter(sem_t *sem, zelk_sem_t *record) {
    int error = zelk_lock_spinning(&record->lock);
    if (error != 0) return error;
    if (*sem != record) {
        (void)pthread_mutex_unlock(&record->lock);
        return EINVAL;
    }
    return 0;
}

// The caller holds the lock; the calling waiter leaves without having taken
// a wake-up by its own wait and will not report success.
void zelk_sem_withdraw(zelk_sem_t *record) {
    if (record->value < 0) {
        // Other threads still wait for at least as many wake-ups as are
        // pending: they take the pending ones, and this claim goes.
        record->value++;
        return;
    }
    // value >= 0 while this thread still counts as waiting: a post has
    // already released its wake-up. Take it and give the unit back, so the
    // post is not lost with a thread that returns nothing.
    if (record->value < ZELK_SEM_MAXIMUM && zelk_count_take(&record->wake)) {
        record->value++;
    }
}

// A thread that is about to block on wake says so while it holds the
// lock, and says it is done once it will not touch the handle again: until
// then sem_destroy leaves the handle open, so that a waiter released by a post
// never waits on a handle that a destroy right after the post has closed.
inline void zelk_sem_enter_wait(zelk_sem_t *record) { zelk_os_InterlockedIncrement(&record->blocking); }
inline void zelk_sem_leave_wait(zelk_sem_t *record) { zelk_os_InterlockedDecrement(&record->blocking); }

inline int zelk_sem_peek(zelk_sem_t *record) { return *static_cast<volatile int *>(&record->value); }

// The spin before a wait that would block, when spinning is allowed: returns
// true with the caller counted in blocking (the claim then takes that count
// over), false when no spin was made.
bool zelk_sem_spin(zelk_sem_t *record) {
    if (zelk_spin_turns == 0 || zelk_sem_peek(record) > 0) return false;
    zelk_sem_enter_wait(record);
    (void)zelk_spin_until(&record->spin, [record] { return zelk_sem_peek(record) > 0; });
    return true;
}

// True when the caller has a deferred cancel to act on; an unlocked look, as
// pthread_testcancel's first one.
bool zelk_sem_cancel_waiting() {
    zelk_thread_t *self = zelk_self_record();
    return self != nullptr && self->state == ZELK_STATE_CANCEL_PENDING &&
           self->cancel_state == PTHREAD_CANCEL_ENABLE;
}

// The opening of sem_wait and sem_timedwait, after their cancellation point:
// spins when allowed, acts on a cancel that came meanwhile, then, under the
// lock, takes a unit, or claims one and counts the caller as about to block.
// 0, with *must_block telling whether the caller has to block for the unit,
// or the error number.
int zelk_sem_claim(sem_t *sem, zelk_sem_t *record, bool *must_block) {
    if (record == nullptr) return EINVAL;
    bool counted = zelk_sem_spin(record);
    if (counted && zelk_sem_cancel_waiting()) {
        // Nothing is claimed yet: the cancel leaves the count as it was.
        zelk_sem_leave_wait(record);
        pthread_testcancel();
        counted = false;  // the cancel was disabled or taken back meanwhile
    }
    int error = zelk_sem_enter(sem, record);
    if (error != 0) {
        if (counted) zelk_sem_leave_wait(record);
        return error;
    }
    int value = --record->value;
    if (value < 0 && !counted) zelk_sem_enter_wait(record);
    (void)pthread_mutex_unlock(&record->lock);
    // Took a unit: done with the record.
    if (value >= 0 && counted) zelk_sem_leave_wait(record);
    *must_block = value < 0;
    return 0;
}

struct zelk_sem_timedwait_args {
    zelk_sem_t *sem;
    int *result;
};

// sem_wait and sem_timedwait once the caller is inside the library.
// self is the caller's record (null when none could be made).
int zelk_sem_wait_in(sem_t *sem, zelk_thread_t *self);
int zelk_sem_wait_until_in(sem_t *sem, const zelk_deadline *deadline, zelk_thread_t *self,
                           zelk_sem_t_ **claimed);

// pthread_testcancel with the caller's record at hand.
inline void zelk_sem_testcancel(zelk_thread_t *self) {
    if (self != nullptr && self->state == ZELK_STATE_CANCEL_PENDING) pthread_testcancel();
}

}  // namespace

// Cleanup of sem_wait: runs when the wait failed or the thread is cancelled
// while blocked. Either way the thread does not get a unit.
void zelk_sem_wait_cleanup(void *argument) {
    zelk_sem_t *record = static_cast<zelk_sem_t *>(argument);
    if (pthread_mutex_lock(&record->lock) != 0) {
        zelk_sem_leave_wait(record);
        return;
    }
    zelk_sem_withdraw(record);
    zelk_sem_leave_wait(record);
    (void)pthread_mutex_unlock(&record->lock);
}

// Cleanup of sem_timedwait. *result is 0 only while the wait has not
// returned, that is when the thread is being cancelled: it gives up its
// claim like sem_wait's handler. After a timeout or a failed wait, a
// wake-up released meanwhile is taken and the wait succeeds after all;
// otherwise the claim is withdrawn.
void zelk_sem_timedwait_cleanup(void *argument) {
    zelk_sem_timedwait_args *args = static_cast<zelk_sem_timedwait_args *>(argument);
    zelk_sem_t *record = args->sem;
    if (pthread_mutex_lock(&record->lock) != 0) {
        zelk_sem_leave_wait(record);
        return;
    }
    if (*args->result == 0) {
        zelk_sem_withdraw(record);
    } else if (zelk_count_take(&record->wake)) {
        *args->result = 0;
    } else if (record->value < 0) {
        record->value++;
    }
    zelk_sem_leave_wait(record);
    (void)pthread_mutex_unlock(&record->lock);
}

// The plain wait: no cancellation point, no time limit, no cleanup handler.
// The result of the block is not looked at: a released waiter may find its
// semaphore destroyed by a thread it released (a barrier's serial thread,
// a condition variable's last waiter), and must not touch the record again.
// After sem_destroy the record's value is SEM_VALUE_MAX, so a late plain wait
// that still gets the lock passes without blocking.
int zelk_sem_wait_plain(sem_t *sem) {
    if (sem == nullptr || *sem == nullptr) return zelk_sem_fail(EINVAL);
    zelk_sem_t *record = *sem;
    bool counted = zelk_sem_spin(record);
    int error = zelk_lock_spinning(&record->lock);
    if (error != 0) {
        if (counted) zelk_sem_leave_wait(record);
        return zelk_sem_fail(error);
    }
    int value = --record->value;
    if (value < 0 && !counted) zelk_sem_enter_wait(record);
    (void)pthread_mutex_unlock(&record->lock);
    if (value >= 0 && counted) zelk_sem_leave_wait(record);
    if (value < 0) {
        (void)zelk_count_wait(&record->wake);
        zelk_sem_leave_wait(record);
    }
    return 0;
}

extern "C" {

int sem_init(sem_t *sem, int pshared, unsigned int value) {
    if (pshared != 0) return zelk_sem_fail(EPERM);
    if (value > static_cast<unsigned>(ZELK_SEM_MAXIMUM)) return zelk_sem_fail(EINVAL);
    if (sem == nullptr) return zelk_sem_fail(EINVAL);

    zelk_sem_t *record = static_cast<zelk_sem_t *>(zelk_os_calloc(1, sizeof(zelk_sem_t)));
    if (record == nullptr) return zelk_sem_fail(ENOMEM);
    record->value = static_cast<int>(value);
    if (pthread_mutex_init(&record->lock, nullptr) != 0) {
        zelk_os_free(record);
        return zelk_sem_fail(ENOSPC);
    }
    if (zelk_count_init(&record->wake) != 0) {
        (void)pthread_mutex_destroy(&record->lock);
        zelk_os_free(record);
        return zelk_sem_fail(ENOSPC);
    }
    *sem = record;
    return 0;
}

int sem_destroy(sem_t *sem) {
    ZELK_CHECK_DESTROY(ZELK_CHECK_SEM, sem);
    if (zelk_sem_is_named(sem)) return zelk_sem_fail(EINVAL);  // sem_close ends those
    if (sem == nullptr || *sem == nullptr) return zelk_sem_fail(EINVAL);
    zelk_sem_t *record = *sem;
    for (;;) {
        // The second look also stops a second destroy that raced this one.
        int error = zelk_sem_enter(sem, record);
        if (error != 0) return zelk_sem_fail(error);
        if (record->value < 0) {
            (void)pthread_mutex_unlock(&record->lock);
            return zelk_sem_fail(EBUSY);
        }
        // No thread counts as waiting, but some may not have left their wait on
        // the handle yet: every one of them has its wake-up, so this is short.
        if (zelk_os_atomic_read(&record->blocking) == 0) break;
        (void)pthread_mutex_unlock(&record->lock);
        zelk_os_Sleep(0);
    }
    if (!zelk_count_close(&record->wake)) {
        (void)pthread_mutex_unlock(&record->lock);
        return zelk_sem_fail(EINVAL);
    }
    *sem = nullptr;
    record->value = ZELK_SEM_MAXIMUM;
    (void)pthread_mutex_unlock(&record->lock);

    // Threads that read the record before *sem was cleared may still hold or
    // take the lock; they see the cleared handle (or the large value) and
    // leave. The record lives until the last of them has let go.
    while (pthread_mutex_destroy(&record->lock) == EBUSY) zelk_os_Sleep(0);
    zelk_os_free(record);
    return 0;
}

int sem_trywait(sem_t *sem) {
    if (zelk_sem_is_named(sem)) return zelk_named_sem_trywait(sem);
    if (sem == nullptr || *sem == nullptr) return zelk_sem_fail(EINVAL);
    zelk_sem_t *record = *sem;
    int error = zelk_sem_enter(sem, record);
    if (error != 0) return zelk_sem_fail(error);
    bool taken = record->value > 0;
    if (taken) record->value--;
    (void)pthread_mutex_unlock(&record->lock);
    return taken ? 0 : zelk_sem_fail(EAGAIN);
}

int sem_wait(sem_t *sem) {
    if (zelk_sem_is_named(sem)) return zelk_named_sem_wait(sem, nullptr);
    if (sem == nullptr) return zelk_sem_fail(EINVAL);
    // Inside the library from here: the count's lock is taken, so an
    // asynchronous request waits until the call is over (core/internal.h).
    zelk_thread_t *self = zelk_self_record();
    // The checker's hook is here, where the caller is the program's.
    if (self == nullptr) return ZELK_CHECKED_WAIT(ZELK_CHECK_SEM, sem, nullptr, zelk_sem_wait_in(sem, self));
    zelk_library_enter(self);
    int result = ZELK_CHECKED_WAIT(ZELK_CHECK_SEM, sem, nullptr, zelk_sem_wait_in(sem, self));
    zelk_library_leave(self);
    return result;
}

}  // extern "C"

namespace {

int zelk_sem_wait_in(sem_t *sem, zelk_thread_t *self) {
    zelk_sem_t *record = *sem;
    // A pending deferred cancel is acted on before the count is touched.
    zelk_sem_testcancel(self);
    bool must_block = false;
    int error = zelk_sem_claim(sem, record, &must_block);
    if (error != 0) return zelk_sem_fail(error);
    if (!must_block) return 0;

    zelk_cleanup_t cleanup;
    // A push that failed left the stack as it was: popping would take (and run)
    // the caller's own record, so the handler is then run directly instead.
    // The handler, which runs on every road but success, ends the wait's
    // hold on the handle.
    bool pushed = zelk_push_cleanup(&cleanup, zelk_sem_wait_cleanup, record) == 0;
    // Without the handler on the stack a cancel here would leave the claim
    // and the hold on the handle behind: this one wait then ignores cancels,
    // and a pending one is acted on at the next cancellation point.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    if (!pushed) (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int result = zelk_cancelable_count_wait(&record->wake, nullptr, INFINITE);
    if (result == 0) zelk_sem_leave_wait(record);
    if (pushed) {
        (void)zelk_pop_cleanup(result);
    } else {
        if (result != 0) zelk_sem_wait_cleanup(record);
        (void)pthread_setcancelstate(cancel_state, nullptr);
    }
    return result == 0 ? 0 : zelk_sem_fail(result);
}

// sem_timedwait's wait, and the queue wait of a condition variable. With
// `claimed` null the wait pushes a cleanup handler of its own. Otherwise the
// caller's handler, already pushed, speaks for the semaphore: while the wait
// is open *claimed names the record, and that handler withdraws the claim
// (zelk_sem_wait_abandoned) if a cancel unwinds through it.
int zelk_sem_wait_until_in(sem_t *sem, const zelk_deadline *deadline, zelk_thread_t *self,
                           zelk_sem_t_ **claimed) {
    int result = 0;
    zelk_sem_t *record = *sem;
    zelk_sem_testcancel(self);
    // The deadline is converted before the count is touched: the time spent
    // claiming counts against it.
    DWORD timeout_ms = deadline == nullptr ? INFINITE : zelk_deadline_ms(deadline);
    bool must_block = false;
    int error = zelk_sem_claim(sem, record, &must_block);
    if (error != 0) return zelk_sem_fail(error);
    if (!must_block) return 0;

    zelk_sem_timedwait_args args = {record, &result};
    if (claimed != nullptr) {
        *claimed = record;
        result = zelk_cancelable_count_wait(&record->wake, deadline, timeout_ms);
        *claimed = nullptr;
        if (result == 0) {
            zelk_sem_leave_wait(record);
            return 0;
        }
        // What the popped handler would do after a timeout or a failed wait:
        // a wake-up released meanwhile is taken, and the wait succeeds.
        zelk_sem_timedwait_cleanup(&args);
        return result == 0 ? 0 : zelk_sem_fail(result);
    }

    zelk_cleanup_t cleanup;
    bool pushed = zelk_push_cleanup(&cleanup, zelk_sem_timedwait_cleanup, &args) == 0;
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    if (!pushed) (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    result = zelk_cancelable_count_wait(&record->wake, deadline, timeout_ms);
    if (result == 0) zelk_sem_leave_wait(record);
    if (pushed) {
        (void)zelk_pop_cleanup(result);
    } else {
        if (result != 0) zelk_sem_timedwait_cleanup(&args);
        (void)pthread_setcancelstate(cancel_state, nullptr);
    }
    return result == 0 ? 0 : zelk_sem_fail(result);
}

}  // namespace

int zelk_sem_wait_until_owned(sem_t *sem, const zelk_deadline *deadline, zelk_sem_t_ **claimed) {
    if (claimed != nullptr) *claimed = nullptr;
    if (zelk_sem_is_named(sem)) return zelk_named_sem_wait(sem, deadline);
    if (sem == nullptr) return zelk_sem_fail(EINVAL);
    zelk_thread_t *self = zelk_self_record();
    if (self == nullptr) return zelk_sem_wait_until_in(sem, deadline, self, claimed);
    zelk_library_enter(self);
    int result = zelk_sem_wait_until_in(sem, deadline, self, claimed);
    zelk_library_leave(self);
    return result;
}

void zelk_sem_wait_abandoned(zelk_sem_t_ **claimed) {
    zelk_sem_t *record = *claimed;
    if (record == nullptr) return;
    *claimed = nullptr;
    // A cancel: the waiter gets no unit, as in sem_timedwait's handler with
    // no result yet.
    int cancelled = 0;
    zelk_sem_timedwait_args args = {record, &cancelled};
    zelk_sem_timedwait_cleanup(&args);
}

int zelk_sem_wait_until(sem_t *sem, const zelk_deadline *deadline) {
    return zelk_sem_wait_until_owned(sem, deadline, nullptr);
}

namespace {

// Timed and clock waits: the deadline is checked before anything else. A
// null abstime is refused by the clock wait; the timed wait keeps waiting
// without limit for it, as it always has.
int zelk_sem_timed(sem_t *sem, int clock, const zelk_timespec *abstime, bool null_waits) {
    if (!abstime && null_waits) return zelk_sem_wait_until(sem, nullptr);
    zelk_deadline deadline;
    int error = zelk_deadline_read(&deadline, clock, abstime);
    if (error) return zelk_sem_fail(error);
    return zelk_sem_wait_until(sem, &deadline);
}

}  // namespace

extern "C" {

int sem_timedwait(sem_t *sem, const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_SEM, sem, nullptr, zelk_sem_timed(sem, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int __sem_timedwait64(sem_t *sem, const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_SEM, sem, nullptr, zelk_sem_timed(sem, CLOCK_REALTIME, zelk_widen(abstime, &wide), true));
}

int sem_clockwait(sem_t *sem, clockid_t clock_id, const struct timespec *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_SEM, sem, nullptr, zelk_sem_timed(sem, clock_id, zelk_widen(abstime, &wide), false));
}

int __sem_clockwait64(sem_t *sem, clockid_t clock_id, const struct _timespec64 *abstime) {
    zelk_timespec wide;
    return ZELK_CHECKED_WAIT(ZELK_CHECK_SEM, sem, nullptr, zelk_sem_timed(sem, clock_id, zelk_widen(abstime, &wide), false));
}

int sem_post(sem_t *sem) {
    if (zelk_sem_is_named(sem)) return zelk_named_sem_post(sem, 1);
    if (sem == nullptr || *sem == nullptr) return zelk_sem_fail(EINVAL);
    zelk_sem_t *record = *sem;
    int error = zelk_sem_enter(sem, record);
    if (error != 0) return zelk_sem_fail(error);
    if (record->value >= ZELK_SEM_MAXIMUM) {
        (void)pthread_mutex_unlock(&record->lock);
        return zelk_sem_fail(ERANGE);
    }
    if (++record->value <= 0 && !zelk_count_release(&record->wake, 1)) {
        record->value--;
        (void)pthread_mutex_unlock(&record->lock);
        return zelk_sem_fail(EINVAL);
    }
    (void)pthread_mutex_unlock(&record->lock);
    return 0;
}

int sem_post_multiple(sem_t *sem, int count) {
    if (zelk_sem_is_named(sem)) return zelk_named_sem_post(sem, count);
    return zelk_sem_post_relayed(sem, count, count);
}

}  // extern "C"

int zelk_sem_post_relayed(sem_t *sem, int count, int woken) {
    if (sem == nullptr || *sem == nullptr || count <= 0) return zelk_sem_fail(EINVAL);
    zelk_sem_t *record = *sem;
    int error = zelk_sem_enter(sem, record);
    if (error != 0) return zelk_sem_fail(error);
    if (record->value > ZELK_SEM_MAXIMUM - count) {
        (void)pthread_mutex_unlock(&record->lock);
        return zelk_sem_fail(ERANGE);
    }
    int waiters = record->value < 0 ? -record->value : 0;
    record->value += count;
    if (waiters > 0) {
        LONG wakeups = waiters < count ? waiters : count;
        if (!zelk_count_release_relayed(&record->wake, wakeups, woken)) {
            record->value -= count;
            (void)pthread_mutex_unlock(&record->lock);
            return zelk_sem_fail(EINVAL);
        }
    }
    (void)pthread_mutex_unlock(&record->lock);
    return 0;
}

void zelk_sem_wake_next(sem_t *sem) {
    if (sem != nullptr && *sem != nullptr && !zelk_sem_is_named(sem))
        zelk_count_wake_next(&(*sem)->wake);
}

extern "C" {

int sem_getvalue(sem_t *sem, int *sval) {
    if (zelk_sem_is_named(sem)) return zelk_named_sem_getvalue(sem, sval);
    if (sem == nullptr || *sem == nullptr || sval == nullptr) return zelk_sem_fail(EINVAL);
    zelk_sem_t *record = *sem;
    int error = zelk_sem_enter(sem, record);
    if (error != 0) return zelk_sem_fail(error);
    int value = record->value;
    (void)pthread_mutex_unlock(&record->lock);
    *sval = value;
    return 0;
}

}  // extern "C"
