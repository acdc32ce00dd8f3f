/*
 * The clocks: what CLOCK_REALTIME, CLOCK_MONOTONIC and the CPU-time clocks
 * read, and the exported clock_gettime, clock_getres, clock_settime,
 * clock_getcpuclockid and pthread_getcpuclockid, for both layouts of struct
 * timespec. Takes no lock.
 *
 *   CLOCK_REALTIME   GetSystemTimePreciseAsFileTime where KERNEL32 has it
 *                    (looked up once at attach), else GetSystemTimeAsFileTime
 *   CLOCK_MONOTONIC  QueryPerformanceCounter, at the frequency read at attach
 *   CLOCK_PROCESS_CPUTIME_ID  GetProcessTimes, user plus kernel time
 *   CLOCK_THREAD_CPUTIME_ID   GetThreadTimes of the calling thread
 *   a thread's clock (pthread_getcpuclockid)  GetThreadTimes of that thread,
 *                    opened by its id: the id is minus the Windows thread id
 *
 * The words set at attach (the precise routine, the frequency) are written
 * while no other thread uses the library and only read afterwards.
 */
#include "core/internal.h"
#include "core/time64.h"

namespace {

// 100-nanosecond units between 1601-01-01 (FILETIME's zero) and 1970-01-01.
constexpr int64_t zelk_filetime_unix_epoch = 116444736000000000LL;
constexpr int64_t zelk_ns_per_filetime_unit = 100;

zelk_precise_time_fn zelk_precise_time = nullptr;
int64_t zelk_counter_frequency = 0;

inline int64_t zelk_filetime_value(const FILETIME &time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

int64_t zelk_frequency() {
    if (zelk_counter_frequency > 0) return zelk_counter_frequency;
    // Not attached yet: read it without keeping it, so no other thread can
    // see half of a 64-bit store.
    LARGE_INTEGER frequency;
    if (!zelk_os_QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
    return frequency.QuadPart;
}

// A thread CPU-time clock id names its thread by the negated Windows id.
inline bool zelk_is_thread_clock(clockid_t clock_id) { return clock_id < 0; }

// The CPU time of a thread or the process: user plus kernel time, in ns.
int zelk_cpu_time(clockid_t clock_id, int64_t *ns) {
    FILETIME creation, exit, kernel, user;
    BOOL read = FALSE;
    if (clock_id == CLOCK_PROCESS_CPUTIME_ID) {
        read = zelk_os_GetProcessTimes(zelk_os_GetCurrentProcess(), &creation, &exit, &kernel, &user);
    } else {
        bool own = clock_id == CLOCK_THREAD_CPUTIME_ID;
        DWORD thread_id = static_cast<DWORD>(-static_cast<int64_t>(clock_id));
        if (own || thread_id == zelk_os_GetCurrentThreadId()) {
            read = zelk_os_GetThreadTimes(zelk_os_GetCurrentThread(), &creation, &exit, &kernel, &user);
        } else {
            HANDLE thread = zelk_os_OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id);
            if (!thread) return EINVAL;  // no such thread (any more)
            read = zelk_os_GetThreadTimes(thread, &creation, &exit, &kernel, &user);
            (void)zelk_os_CloseHandle(thread);
        }
    }
    if (!read) return EINVAL;
    *ns = (zelk_filetime_value(kernel) + zelk_filetime_value(user)) * zelk_ns_per_filetime_unit;
    return 0;
}

bool zelk_clock_known(clockid_t clock_id) {
    return (clock_id >= CLOCK_REALTIME && clock_id <= CLOCK_THREAD_CPUTIME_ID) ||
           zelk_is_thread_clock(clock_id);
}

// Writes ns into either layout: EOVERFLOW when the seconds do not fit.
template <typename Timespec>
int zelk_store(Timespec *out, int64_t ns) {
    int64_t seconds = ns / ZELK_NS_PER_SECOND;
    long nsec = static_cast<long>(ns % ZELK_NS_PER_SECOND);
    if (nsec < 0) {
        nsec += ZELK_NS_PER_SECOND;
        seconds -= 1;
    }
    auto narrow = static_cast<decltype(out->tv_sec)>(seconds);
    if (static_cast<int64_t>(narrow) != seconds) return EOVERFLOW;
    out->tv_sec = narrow;
    out->tv_nsec = nsec;
    return 0;
}

inline int zelk_fail(int error) {
    zelk_os_set_errno(error);
    return -1;
}

template <typename Timespec>
int zelk_clock_gettime(clockid_t clock_id, Timespec *now) {
    if (!now) return zelk_fail(EINVAL);
    int64_t ns;
    if (zelk_deadline_clock_valid(clock_id)) {
        ns = zelk_clock_now(clock_id);
    } else if (!zelk_clock_known(clock_id)) {
        return zelk_fail(EINVAL);
    } else {
        int error = zelk_cpu_time(clock_id, &ns);
        if (error) return zelk_fail(error);
    }
    int error = zelk_store(now, ns);
    return error ? zelk_fail(error) : 0;
}

template <typename Timespec>
int zelk_clock_getres(clockid_t clock_id, Timespec *resolution) {
    if (!zelk_clock_known(clock_id)) return zelk_fail(EINVAL);
    int64_t ns = zelk_ns_per_filetime_unit;
    if (clock_id == CLOCK_MONOTONIC) {
        int64_t frequency = zelk_frequency();
        if (frequency <= 0) return zelk_fail(EINVAL);
        ns = (ZELK_NS_PER_SECOND + frequency - 1) / frequency;
    } else if (clock_id != CLOCK_REALTIME || !zelk_precise_time) {
        // The CPU-time clocks and the plain wall clock advance by the system's
        // time increment.
        DWORD adjustment = 0, increment = 0;
        BOOL disabled = FALSE;
        if (zelk_os_GetSystemTimeAdjustment(&adjustment, &increment, &disabled) && increment > 0)
            ns = static_cast<int64_t>(increment) * zelk_ns_per_filetime_unit;
    }
    // POSIX lets a null pointer ask nothing but whether the clock exists.
    if (!resolution) return 0;
    (void)zelk_store(resolution, ns);
    return 0;
}

template <typename Timespec>
int zelk_clock_settime(clockid_t clock_id, const Timespec *value) {
    // Only the wall clock is settable at all, and the library does not set it:
    // a change of the system clock belongs to the system's own tools.
    if (clock_id != CLOCK_REALTIME || !value || !zelk_nsec_valid(value->tv_nsec))
        return zelk_fail(EINVAL);
    return zelk_fail(EPERM);
}

}  // namespace

void zelk_clock_probe() {
    HMODULE kernel = zelk_os_GetModuleHandleA("KERNEL32.DLL");
    FARPROC precise = kernel ? zelk_os_GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    zelk_precise_time = reinterpret_cast<zelk_precise_time_fn>(reinterpret_cast<void (*)()>(precise));
    LARGE_INTEGER frequency;
    zelk_counter_frequency =
        zelk_os_QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 ? frequency.QuadPart : 0;
}

#ifdef ZELK_TESTING
volatile LONG zelk_testing_realtime_shift_ms = 0;
extern "C" void zelk_testing_shift_realtime(long ms) {
    InterlockedExchangeAdd(&zelk_testing_realtime_shift_ms, ms);
}
#endif

int64_t zelk_clock_now(int clock) {
    if (clock == CLOCK_MONOTONIC) {
        LARGE_INTEGER counter;
        int64_t frequency = zelk_frequency();
        if (!zelk_os_QueryPerformanceCounter(&counter) || frequency <= 0) return 0;
        int64_t ticks = counter.QuadPart;
        return ticks / frequency * ZELK_NS_PER_SECOND +
               ticks % frequency * ZELK_NS_PER_SECOND / frequency;
    }
    FILETIME now;
    if (zelk_precise_time) {
        zelk_os_GetSystemTimePreciseAsFileTime(zelk_precise_time, &now);
    } else {
        zelk_os_GetSystemTimeAsFileTime(&now);
    }
    int64_t ns = (zelk_filetime_value(now) - zelk_filetime_unix_epoch) * zelk_ns_per_filetime_unit;
#ifdef ZELK_TESTING
    ns += static_cast<int64_t>(zelk_testing_realtime_shift_ms) * 1000000;
#endif
    return ns;
}

extern "C" {

int clock_gettime(clockid_t clock_id, struct timespec *now) { return zelk_clock_gettime(clock_id, now); }
int __clock_gettime64(clockid_t clock_id, struct _timespec64 *now) {
    return zelk_clock_gettime(clock_id, now);
}

int clock_getres(clockid_t clock_id, struct timespec *resolution) {
    return zelk_clock_getres(clock_id, resolution);
}
int __clock_getres64(clockid_t clock_id, struct _timespec64 *resolution) {
    return zelk_clock_getres(clock_id, resolution);
}

int clock_settime(clockid_t clock_id, const struct timespec *value) {
    return zelk_clock_settime(clock_id, value);
}
int __clock_settime64(clockid_t clock_id, const struct _timespec64 *value) {
    return zelk_clock_settime(clock_id, value);
}

int clock_getcpuclockid(pid_t pid, clockid_t *clock_id) {
    if (!clock_id) return EINVAL;
    if (pid != 0 && static_cast<DWORD>(pid) != zelk_os_GetCurrentProcessId()) return EPERM;
    *clock_id = CLOCK_PROCESS_CPUTIME_ID;
    return 0;
}

int pthread_getcpuclockid(pthread_t thread, clockid_t *clock_id) {
    if (!clock_id) return EINVAL;
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    bool live = zelk_handle_matches(thread, true);
    DWORD thread_id = live ? zelk_record_of(thread)->thread_id : 0;
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
    if (!live) return ESRCH;
    // Windows thread ids are far below 2^31; one that is not has no clock id.
    if (thread_id == 0 || thread_id > 0x7FFFFFFFu) return ENOENT;
    *clock_id = -static_cast<clockid_t>(thread_id);
    return 0;
}

}  // extern "C"
