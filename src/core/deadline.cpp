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

}  // namespace

DWORD zelk_deadline_to_ms(const struct timespec *deadline) {
    // Nanoseconds round to the nearest millisecond, a half millisecond up; the
    // division truncates toward zero.
    int64_t deadline_ms = static_cast<int64_t>(deadline->tv_sec) * zelk_ms_per_second +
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
