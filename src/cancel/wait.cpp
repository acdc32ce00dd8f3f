/*
 * The one cancellable wait behind every blocking cancellation point of the
 * library (joins, semaphore and condition waits, sleeps, the
 * pthreadCancelable* waits), its exported forms, and pthread_delay_np.
 *
 * The wait acts on a pending request of its caller (cancellation enabled) at
 * entry, after every wake, and before it returns a success that came with a
 * request pending. The one rule for "the event and the cancel both
 * happened": the cancel wins, and what the event handed over goes back where
 * it can: a semaphore's wake-up is released again (the semaphore's cleanup
 * then returns the unit, wait/sem.cpp), a condition variable's waiter passes
 * a signal it may have taken on (wait/cond.cpp), a thread joined stays
 * joinable. Only a caller's own handle that its wait consumed (an auto-reset
 * event, a semaphore) cannot be given back.
 *
 * A wait holds no lock while it waits. The caller's own cancel_lock is taken
 * only to act on a request; no other lock is taken here. The caller is inside
 * the library for the length of the wait (zelk_library_enter), so an
 * asynchronous request reaches it as a deferred one.
 */
#include "cancel/cancel.h"
#include "core/time64.h"
#include "core/wake.h"

// The largest finite Windows timeout: INFINITE is one more.
constexpr DWORD ZELK_LONGEST_FINITE_WAIT_MS = INFINITE - 1;

// Acts on the caller's pending request when cancellation is enabled (does
// not return then); false when there is none to act on.
bool zelk_act_on_request(zelk_thread_t *self) {
    if (self->state != ZELK_STATE_CANCEL_PENDING) return false;
    if (pthread_mutex_lock(&self->cancel_lock) != 0) return false;
    if (self->state == ZELK_STATE_CANCEL_PENDING && self->cancel_state == PTHREAD_CANCEL_ENABLE)
        zelk_take_cancel(self, true);
    (void)pthread_mutex_unlock(&self->cancel_lock);
    return false;
}

int zelk_wait_cancellable(const zelk_wait_for *what, const zelk_deadline *deadline,
                          DWORD first_ms) {
    zelk_thread_t *self = zelk_self_record();
    bool cancellable = self && self->cancel_state == PTHREAD_CANCEL_ENABLE && self->cancel_event;
    if (self) zelk_library_enter(self);
    if (cancellable) (void)zelk_act_on_request(self);
    DWORD timeout_ms = first_ms;
    int result;
    for (;;) {
        zelk_woke woke = zelk_waiter_sleep(self, cancellable, what, timeout_ms);
        if (woke == ZELK_WOKE_EVENT) {
            if (cancellable && self->state == ZELK_STATE_CANCEL_PENDING) {
                zelk_waiter_give_back(what);
                (void)zelk_act_on_request(self);
            }
            result = 0;
            break;
        }
        if (woke == ZELK_WOKE_CANCEL) {
            (void)zelk_act_on_request(self);
            // Nothing to act on though the event is set: a thread already
            // cancelling (its handlers may enable cancellation again) keeps
            // its event set; it waits on plainly.
            if (self->state != ZELK_STATE_CANCEL_PENDING) cancellable = false;
        } else if (woke == ZELK_WOKE_TIMEOUT) {
            if (cancellable) (void)zelk_act_on_request(self);
            // A poll (the deadline had passed) is final, read no clock again; a Windows timeout
            // that came before the deadline by its clock waits for the rest.
            if (deadline && timeout_ms != 0) timeout_ms = zelk_deadline_ms(deadline);
            if (!deadline || timeout_ms == 0) {
                result = ETIMEDOUT;
                break;
            }
            continue;
        } else if (woke == ZELK_WOKE_FAILED) {
            result = EINVAL;
            break;
        }
        // Woken early, or by a cancel it did not act on: the time left is
        // worked out afresh (a wait without a deadline waits its span again).
        if (deadline) timeout_ms = zelk_deadline_ms(deadline);
    }
    if (self) zelk_library_leave(self);
    return result;
}

int zelk_cancelable_wait(HANDLE handle, DWORD timeout_ms) {
    zelk_wait_for what = {handle, nullptr, false};
    return zelk_wait_cancellable(&what, nullptr, timeout_ms);
}

int zelk_cancelable_wait_until(HANDLE handle, const zelk_deadline *deadline, DWORD first_ms) {
    zelk_wait_for what = {handle, nullptr, false};
    return zelk_wait_cancellable(&what, deadline, deadline ? first_ms : INFINITE);
}

int zelk_cancelable_count_wait(zelk_count_t *count, const zelk_deadline *deadline, DWORD first_ms) {
    zelk_wait_for what = {nullptr, count, false};
    return zelk_wait_cancellable(&what, deadline, deadline ? first_ms : INFINITE);
}

void zelk_cancelable_sleep_until(const zelk_deadline *deadline) {
    DWORD ms = zelk_deadline_ms(deadline);
    if (ms == 0) {
        pthread_testcancel();  // the deadline has passed: only the entry's look
        return;
    }
    zelk_wait_for what = {nullptr, nullptr, true};
    (void)zelk_wait_cancellable(&what, deadline, ms);
}

// Milliseconds of a delay interval, every started millisecond counted as a
// whole one. Computed in 64 bits, so that no field value can overflow into a
// short or negative wait: a negative interval waits for nothing, and one longer
// than the longest finite Windows wait waits for that long (never INFINITE).
static DWORD zelk_interval_to_ms(const zelk_timespec *interval) {
    constexpr long long longest_s = ZELK_LONGEST_FINITE_WAIT_MS / 1000 + 1;
    long long seconds = interval->tv_sec;
    if (seconds > longest_s) seconds = longest_s;
    if (seconds < -longest_s) seconds = -longest_s;
    long long ms = seconds * 1000 + (static_cast<long long>(interval->tv_nsec) + 999999) / 1000000;
    if (ms < 0) return 0;
    if (ms > ZELK_LONGEST_FINITE_WAIT_MS) return ZELK_LONGEST_FINITE_WAIT_MS;
    return static_cast<DWORD>(ms);
}

extern "C" {

int pthreadCancelableWait(void *handle) {
    return zelk_cancelable_wait(static_cast<HANDLE>(handle), INFINITE);
}

int pthreadCancelableTimedWait(void *handle, unsigned long timeout_ms) {
    return zelk_cancelable_wait(static_cast<HANDLE>(handle), timeout_ms);
}

static int zelk_delay(const zelk_timespec *interval) {
    if (!interval) return EINVAL;

    if (interval->tv_sec == 0 && interval->tv_nsec == 0) {
        pthread_testcancel();
        zelk_os_Sleep(0);
        pthread_testcancel();
        return 0;
    }

    DWORD delay_ms = zelk_interval_to_ms(interval);
    zelk_thread_t *self = zelk_self_record();
    if (!self) return ENOMEM;

    if (self->cancel_state == PTHREAD_CANCEL_DISABLE) {
        zelk_os_Sleep(delay_ms);
        return 0;
    }

    DWORD outcome = zelk_os_WaitForSingleObject(self->cancel_event, delay_ms);
    if (outcome == WAIT_TIMEOUT) return 0;
    if (outcome != WAIT_OBJECT_0) return EINVAL;
    // The event stays signalled on this path.
    if (pthread_mutex_lock(&self->cancel_lock) != 0) return EINVAL;
    if (self->state < ZELK_STATE_CANCELING) zelk_take_cancel(self, false);
    (void)pthread_mutex_unlock(&self->cancel_lock);
    return ESRCH;
}

int pthread_delay_np(const struct timespec *interval) {
    zelk_timespec wide;
    return zelk_delay(zelk_widen(interval, &wide));
}

int __pthread_delay_np64(const struct _timespec64 *interval) {
    zelk_timespec wide;
    return zelk_delay(zelk_widen(interval, &wide));
}

#ifdef ZELK_TESTING
// The millisecond count of a delay interval, which no caller can observe
// without timing the delay.
unsigned long zelk_testing_delay_ms(const struct timespec *interval) {
    zelk_timespec wide;
    return zelk_interval_to_ms(zelk_widen(interval, &wide));
}
#endif

}  // extern "C"
