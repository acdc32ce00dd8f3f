/*
 * Sleeping on a clock: nanosleep and clock_nanosleep, for both layouts of
 * struct timespec. Both are cancellation points.
 *
 * A sleep waits through the one cancellable wait with nothing but its
 * deadline: for the rounded-up distance to the deadline, reading the clock
 * again when a wait ends, so that it never ends before the deadline on the
 * clock it measures. The caller's cancel_lock is taken only to act on a
 * request; no other lock is taken.
 */
#include "cancel/cancel.h"
#include "core/time64.h"

namespace {

// Sleeps until the deadline has passed, through the one cancellable wait
// (cancel/wait.cpp), which acts on a request at entry and while sleeping; a
// thread already cancelling (its event stays set) sleeps on plainly.
void zelk_sleep_until(const zelk_deadline *deadline) { zelk_cancelable_sleep_until(deadline); }

// The checks and the sleep of clock_nanosleep: 0 or an error number.
int zelk_clock_sleep(clockid_t clock_id, int flags, const zelk_timespec *request) {
    if (clock_id == CLOCK_THREAD_CPUTIME_ID) return EINVAL;  // the caller's own CPU time
    if (clock_id == CLOCK_PROCESS_CPUTIME_ID || clock_id < 0) return ENOTSUP;
    if (!zelk_deadline_clock_valid(clock_id)) return EINVAL;
    if (!request || !zelk_nsec_valid(request->tv_nsec) || request->tv_sec < 0) return EINVAL;

    zelk_deadline deadline;
    if (flags & TIMER_ABSTIME) {
        (void)zelk_deadline_make(&deadline, clock_id, request);
    } else {
        // A relative sleep is not moved by changes of the wall clock, so it
        // is measured on the monotonic clock whichever clock was named.
        deadline.clock = CLOCK_MONOTONIC;
        int64_t length = zelk_timespec_ns(request);
        int64_t now = zelk_clock_now(CLOCK_MONOTONIC);
        deadline.ns = length > INT64_MAX - now ? INT64_MAX : now + length;
    }
    zelk_sleep_until(&deadline);
    return 0;
}

template <typename Timespec>
int zelk_clock_nanosleep(clockid_t clock_id, int flags, const Timespec *request) {
    zelk_timespec wide;
    return zelk_clock_sleep(clock_id, flags, zelk_widen(request, &wide));
}

template <typename Timespec>
int zelk_nanosleep(const Timespec *request) {
    zelk_timespec wide;
    int error = zelk_clock_sleep(CLOCK_MONOTONIC, 0, zelk_widen(request, &wide));
    if (error == 0) return 0;
    zelk_os_set_errno(error);
    return -1;
}

}  // namespace

extern "C" {

// remain is written only when a sleep ends early, which nothing here makes happen.
int nanosleep(const struct timespec *request, struct timespec *remain) {
    (void)remain;
    return zelk_nanosleep(request);
}
int __nanosleep64(const struct _timespec64 *request, struct _timespec64 *remain) {
    (void)remain;
    return zelk_nanosleep(request);
}

int clock_nanosleep(clockid_t clock_id, int flags, const struct timespec *request,
                    struct timespec *remain) {
    (void)remain;
    return zelk_clock_nanosleep(clock_id, flags, request);
}
int __clock_nanosleep64(clockid_t clock_id, int flags, const struct _timespec64 *request,
                        struct _timespec64 *remain) {
    (void)remain;
    return zelk_clock_nanosleep(clock_id, flags, request);
}

}  // extern "C"
