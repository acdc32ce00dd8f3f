/*
 * Cancelable waits and the cancelable delay: the one wait behind every
 * blocking cancellation point of the library (zelk_cancelable_wait), its two
 * exported forms, and pthread_delay_np.
 *
 * A wait holds no lock while it waits. The caller's own cancel_lock is taken
 * only after its cancel_event has fired, to test the state and take the cancel;
 * no other lock is taken here.
 */
#include "cancel/cancel.h"
#include "core/time64.h"
#include "core/wake.h"

// The largest finite Windows timeout: INFINITE is one more.
constexpr DWORD ZELK_LONGEST_FINITE_WAIT_MS = INFINITE - 1;

int zelk_cancelable_wait(HANDLE handle, DWORD timeout_ms) {
    // The handle comes first, so that when it and the cancel event are both
    // signalled the handle is reported and the cancel stays pending.
    HANDLE handles[2] = {handle, nullptr};
    DWORD count = 1;
    zelk_thread_t *self = zelk_self_record();
    if (self && self->cancel_state == PTHREAD_CANCEL_ENABLE && self->cancel_event) {
        handles[1] = self->cancel_event;
        count = 2;
    }

    DWORD outcome = zelk_os_WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
    if (outcome == WAIT_OBJECT_0) return 0;
    if (outcome == WAIT_TIMEOUT) return ETIMEDOUT;
    if (count == 2 && outcome == WAIT_OBJECT_0 + 1) {
        (void)zelk_os_ResetEvent(self->cancel_event);
        if (pthread_mutex_lock(&self->cancel_lock) != 0) return EINVAL;
        if (self->state < ZELK_STATE_CANCELING) zelk_take_cancel(self, false);
        (void)pthread_mutex_unlock(&self->cancel_lock);
    }
    return EINVAL;
}

int zelk_cancelable_wait_until(HANDLE handle, const zelk_deadline *deadline, DWORD first_ms) {
    if (!deadline) return zelk_cancelable_wait(handle, INFINITE);
    DWORD timeout_ms = first_ms;
    for (;;) {
        int result = zelk_cancelable_wait(handle, timeout_ms);
        // A poll (the deadline had passed) is final; so is every other result.
        if (result != ETIMEDOUT || timeout_ms == 0) return result;
        timeout_ms = zelk_deadline_ms(deadline);
        if (timeout_ms == 0) return ETIMEDOUT;
    }
}

// Withdraws the caller's published address: a canceller that has claimed it
// is waking this thread through it, and the semaphore must outlive that, so
// the caller waits (a few instructions) until the claim is given back.
static void zelk_unpublish(zelk_thread_t *self, volatile void *address) {
    void *was = zelk_os_InterlockedCompareExchangePointer(&self->wait_address, nullptr,
                                                          const_cast<void *>(address));
    if (was != ZELK_POKING) return;
    while (zelk_os_atomic_read_pointer(&self->wait_address) == ZELK_POKING) zelk_os_pause();
}

// The address form of zelk_cancelable_wait_until. A cancellable waiter
// publishes its word's address in its record, then looks at its cancel
// state, then sleeps comparing the whole word with the snapshot taken before
// that look; pthread_cancel records the request, then pokes the published word
// (cancel.cpp): either this look sees the request, or the poke changes the
// word before or during the sleep. A wake-up that is there wins over a
// pending cancel, as the handle comes first in the kernel wait.
int zelk_cancelable_count_wait(LONG64 volatile *count, const zelk_deadline *deadline,
                               DWORD first_ms) {
    zelk_thread_t *self = zelk_self_record();
    bool cancellable = self && self->cancel_state == PTHREAD_CANCEL_ENABLE && self->cancel_event;
    DWORD timeout_ms = deadline ? first_ms : INFINITE;
    for (;;) {
        LONG64 seen;
        if (zelk_count_take(count, &seen)) return 0;
        if (timeout_ms == 0) return ETIMEDOUT;
        if (cancellable) {
            (void)zelk_os_InterlockedExchangePointer(&self->wait_address,
                                                     const_cast<LONG64 *>(count));
            if (self->state == ZELK_STATE_CANCEL_PENDING) {
                zelk_unpublish(self, count);
                if (pthread_mutex_lock(&self->cancel_lock) != 0) return EINVAL;
                if (self->state == ZELK_STATE_CANCEL_PENDING &&
                    self->cancel_state == PTHREAD_CANCEL_ENABLE)
                    zelk_take_cancel(self, true);
                cancellable = self->cancel_state == PTHREAD_CANCEL_ENABLE &&
                              self->state != ZELK_STATE_CANCEL_PENDING;
                (void)pthread_mutex_unlock(&self->cancel_lock);
                continue;
            }
        }
        DWORD error = zelk_address_sleep(self, count, &seen, sizeof seen, timeout_ms);
        if (cancellable) zelk_unpublish(self, count);
        if (error != 0 && error != ERROR_TIMEOUT) return EINVAL;
        // Woken, timed out or early: the time left is worked out afresh.
        if (deadline) timeout_ms = zelk_deadline_ms(deadline);
    }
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
