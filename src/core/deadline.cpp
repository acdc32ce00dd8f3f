/*
 * Conversion of an absolute wall-clock deadline into the relative millisecond
 * timeout that the Windows waits take. Reads only the caller's deadline and the
 * clock; takes no lock.
 *
 * All arithmetic is on signed 64-bit integers, whatever the width of the C run
 * time's time fields (32-bit seconds in struct timespec and struct _timeb with
 * this run time; a 64-bit build of either is widened the same way).
 */
#include "core/internal.h"

#include <stdint.h>

namespace {

constexpr int64_t zelk_ms_per_second = 1000;
constexpr int64_t zelk_ns_per_ms = 1000000;
// The largest timeout the waits read as finite: 0xFFFFFFFF is INFINITE.
constexpr DWORD zelk_longest_finite_ms = INFINITE - 1;
// The largest whole second whose milliseconds, plus a rounded nanosecond
// part, fit in a signed 64-bit integer.
constexpr int64_t zelk_latest_second = INT64_MAX / zelk_ms_per_second - 1;

}  // namespace

DWORD zelk_deadline_to_ms(const struct timespec *deadline) {
    // A 64-bit tv_sec (time_t of the x86-64 run time) may be too large for its
    // milliseconds to fit in 64 bits: such a deadline lies beyond every finite
    // wait, or long past. A 32-bit tv_sec never gets here.
    int64_t seconds = static_cast<int64_t>(deadline->tv_sec);
    if (seconds > zelk_latest_second) return zelk_longest_finite_ms;
    if (seconds < -zelk_latest_second) return 0;

    // Nanoseconds round to the nearest millisecond, a half millisecond up; the
    // division truncates toward zero.
    int64_t deadline_ms = seconds * zelk_ms_per_second +
                          (static_cast<int64_t>(deadline->tv_nsec) + zelk_ns_per_ms / 2) /
                              zelk_ns_per_ms;

    struct _timeb clock;
    zelk_os_ftime(&clock);
    int64_t now_ms = static_cast<int64_t>(clock.time) * zelk_ms_per_second + clock.millitm;

    if (deadline_ms <= now_ms) return 0;
    int64_t ahead_ms = deadline_ms - now_ms;
    // A distance that does not fit in 32 bits, or that would read as INFINITE,
    // becomes the longest finite wait.
    if (ahead_ms >= static_cast<int64_t>(INFINITE)) return zelk_longest_finite_ms;
    return static_cast<DWORD>(ahead_ms);
}

// ------------------------------------------------ deadlines on either clock

namespace {

constexpr int64_t zelk_ns_limit = INT64_MAX;
constexpr int64_t zelk_longest_second = zelk_ns_limit / ZELK_NS_PER_SECOND - 1;

}  // namespace

int64_t zelk_timespec_ns(const zelk_timespec *time) {
    // Beyond about 292 years from the clock's zero the sum would overflow: it
    // is held at the ends, which no wait can tell from later or earlier.
    if (time->tv_sec > zelk_longest_second) return zelk_ns_limit;
    if (time->tv_sec < -zelk_longest_second) return -zelk_ns_limit;
    return time->tv_sec * ZELK_NS_PER_SECOND + time->tv_nsec;
}

int zelk_deadline_make(zelk_deadline *deadline, int clock, const zelk_timespec *abstime) {
    if (!zelk_nsec_valid(abstime->tv_nsec)) return EINVAL;
    deadline->clock = clock;
    deadline->ns = zelk_timespec_ns(abstime);
    return 0;
}

DWORD zelk_deadline_ms(const zelk_deadline *deadline) {
    int64_t now = zelk_clock_now(deadline->clock);
    if (deadline->ns <= now) return 0;
    // now is not negative on either clock, so the difference cannot overflow.
    int64_t ahead_ns = deadline->ns - now;
    int64_t ahead_ms = ahead_ns / zelk_ns_per_ms + (ahead_ns % zelk_ns_per_ms != 0 ? 1 : 0);
    if (ahead_ms >= static_cast<int64_t>(INFINITE)) return zelk_longest_finite_ms;
    return static_cast<DWORD>(ahead_ms);
}
