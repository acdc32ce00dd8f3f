/*
 * Scheduling: POSIX priorities over Windows thread priorities, and the
 * process-level sched_ calls. SCHED_OTHER is the only policy in force; the
 * process's priority class is never changed.
 *
 * A POSIX priority (-15..15) maps onto one of the seven Windows levels; the
 * record keeps the POSIX value that was asked for, so reading it back returns
 * exactly what was set.
 *
 * Locks: handle validation holds zelk_record_pool_lock only for the test and
 * releases it before the record's thread_lock is taken; the priority change
 * runs under thread_lock alone, so concurrent changes of one thread apply one
 * after the other and the record matches the last one applied.
 * pthread_getschedparam reads the priority without a lock.
 */
#include "threads/threads.h"

namespace {

bool zelk_policy_valid(int policy) { return policy >= SCHED_OTHER && policy <= SCHED_RR; }

// Between the ends of the range only the five middle Windows levels exist:
// everything strictly inside (-15, -2) or (2, 15) is clamped to the nearer of
// LOWEST and HIGHEST, while IDLE and TIME_CRITICAL need the exact end values.
int zelk_windows_priority(int priority) {
    if (priority > ZELK_PRIORITY_MIN && priority < THREAD_PRIORITY_LOWEST)
        return THREAD_PRIORITY_LOWEST;
    if (priority > THREAD_PRIORITY_HIGHEST && priority < ZELK_PRIORITY_MAX)
        return THREAD_PRIORITY_HIGHEST;
    return priority;
}

// 0 when pid names this process, or one that can be opened with access;
// otherwise -1 with errno EPERM (access denied) or ESRCH.
int zelk_process_test(int pid, DWORD access) {
    if (pid == 0 || static_cast<DWORD>(pid) == zelk_os_GetCurrentProcessId()) return 0;
    HANDLE process = zelk_os_OpenProcess(access, FALSE, static_cast<DWORD>(pid));
    if (process) {
        (void)zelk_os_CloseHandle(process);
        return 0;
    }
    zelk_os_set_errno(zelk_os_GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH);
    return -1;
}

// Either layout of struct timespec (see core/time64.h).
template <typename Timespec>
int zelk_rr_interval(int pid, Timespec *interval) {
    if (zelk_process_test(pid, PROCESS_QUERY_INFORMATION) != 0) return -1;
    if (!interval) {
        zelk_os_set_errno(EINVAL);
        return -1;
    }
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!zelk_os_GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0) {
        zelk_os_set_errno(EAGAIN);
        return -1;
    }
    long long nanoseconds = 2LL * increment * 100;  // the increment is in 100 ns units
    interval->tv_sec = static_cast<decltype(interval->tv_sec)>(nanoseconds / 1000000000);
    interval->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return 0;
}

}  // namespace

extern "C" ZELK_API int __sched_rr_get_interval64(int pid, struct _timespec64 *interval);

// The reuse count is not examined: pthread_create calls this for a record it
// has just taken, pthread_setschedparam after validating the handle.
int zelk_set_thread_priority(pthread_t thread, int policy, int priority) {
    // An invalid policy has no range (min and max would both read -1).
    if (!zelk_policy_valid(policy)) return EINVAL;
    if (priority < sched_get_priority_min(policy) || priority > sched_get_priority_max(policy))
        return EINVAL;
    int mapped = zelk_windows_priority(priority);

    zelk_thread_t *record = zelk_record_of(thread);
    int locked = pthread_mutex_lock(&record->thread_lock);
    if (locked != 0) return locked;
    int result = 0;
    if (zelk_os_SetThreadPriority(record->thread_handle, mapped))
        record->priority = priority;
    else
        result = EINVAL;
    (void)pthread_mutex_unlock(&record->thread_lock);
    return result;
}

extern "C" {

int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    if (!zelk_policy_valid(policy)) return EINVAL;
    if (policy != SCHED_OTHER) return ENOTSUP;
    if (!param) return EINVAL;
    return zelk_set_thread_priority(thread, SCHED_OTHER, param->sched_priority);
}

int pthread_getschedparam(pthread_t thread, int *policy, struct sched_param *param) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    if (!policy || !param) return EINVAL;
    *policy = SCHED_OTHER;
    param->sched_priority = zelk_record_of(thread)->priority;
    return 0;
}

int sched_get_priority_max(int policy) {
    if (!zelk_policy_valid(policy)) {
        zelk_os_set_errno(EINVAL);
        return -1;
    }
    return ZELK_PRIORITY_MAX;
}

int sched_get_priority_min(int policy) {
    if (!zelk_policy_valid(policy)) {
        zelk_os_set_errno(EINVAL);
        return -1;
    }
    return ZELK_PRIORITY_MIN;
}

// Changes nothing: the process test runs first, then the policy and the
// parameters are checked as POSIX asks (EINVAL), and only SCHED_OTHER is
// accepted; SCHED_FIFO and SCHED_RR, valid but not run, stay ENOSYS.
int sched_setscheduler(int pid, int policy, const struct sched_param *param) {
    if (zelk_process_test(pid, PROCESS_SET_INFORMATION) != 0) return -1;
    if (!zelk_policy_valid(policy) || !param || param->sched_priority < ZELK_PRIORITY_MIN ||
        param->sched_priority > ZELK_PRIORITY_MAX) {
        zelk_os_set_errno(EINVAL);
        return -1;
    }
    if (policy != SCHED_OTHER) {
        zelk_os_set_errno(ENOSYS);
        return -1;
    }
    return 0;
}

int sched_getscheduler(int pid) {
    if (zelk_process_test(pid, PROCESS_QUERY_INFORMATION) != 0) return -1;
    return SCHED_OTHER;
}

int sched_yield(void) {
    zelk_os_Sleep(0);
    return 0;
}

// ------------------------------------------------ scheduling queries

// A process runs under SCHED_OTHER at priority 0 in the POSIX range: the
// library never changes a process's priority class.
int sched_getparam(int pid, struct sched_param *param) {
    if (zelk_process_test(pid, PROCESS_QUERY_INFORMATION) != 0) return -1;
    if (!param) {
        zelk_os_set_errno(EINVAL);
        return -1;
    }
    param->sched_priority = 0;
    return 0;
}

// Priority 0 is what the process has; any other priority in the range would
// mean changing the process's priority class, which the library does not do.
int sched_setparam(int pid, const struct sched_param *param) {
    if (zelk_process_test(pid, PROCESS_SET_INFORMATION) != 0) return -1;
    if (!param || param->sched_priority < ZELK_PRIORITY_MIN ||
        param->sched_priority > ZELK_PRIORITY_MAX) {
        zelk_os_set_errno(EINVAL);
        return -1;
    }
    if (param->sched_priority != 0) {
        zelk_os_set_errno(EPERM);
        return -1;
    }
    return 0;
}

// Windows gives a thread of a client system a quantum of two clock
// intervals; the interval is the one the system clock advances by.
int sched_rr_get_interval(int pid, struct timespec *interval) {
    return zelk_rr_interval(pid, interval);
}
int __sched_rr_get_interval64(int pid, struct _timespec64 *interval) {
    return zelk_rr_interval(pid, interval);
}

int pthread_setschedprio(pthread_t thread, int prio) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    return zelk_set_thread_priority(thread, SCHED_OTHER, prio);
}

}  // extern "C"
