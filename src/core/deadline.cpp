/*
 * Deadlines: an absolute time on CLOCK_REALTIME or CLOCK_MONOTONIC, read from
 * a caller's timespec of either layout, and its conversion into the relative
 * millisecond timeout that the Windows waits take. Reads only the caller's
 * deadline and the clock; takes no lock.
 *
 * All arithmetic is on signed 64-bit integers, whatever the width of the
 * caller's time_t. The distance is rounded up to the next millisecond, so a
 * Windows wait of that length does not end before the deadline; a wait that
 * still does (the Windows timeout runs on another clock than the deadline's)
 * reads the clock again and waits for the rest.
 */
#include "core/internal.h"

#include <stdint.h>

namespace {

constexpr int64_t zelk_ns_per_ms = 1000000;
// The largest timeout the waits read as finite: 0xFFFFFFFF is INFINITE.
constexpr DWORD zelk_longest_finite_ms = INFINITE - 1;

}  // namespace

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

int zelk_deadline_read(zelk_deadline *deadline, int clock, const zelk_timespec *abstime) {
    if (!abstime || !zelk_deadline_clock_valid(clock)) return EINVAL;
    return zelk_deadline_make(deadline, clock, abstime);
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
