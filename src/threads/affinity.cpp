/*
 * Processor affinity: pthread_setaffinity_np, pthread_getaffinity_np and
 * sched_getcpu, over Windows affinity masks (one processor group: as many
 * processors as a DWORD_PTR has bits).
 *
 * Windows can set a thread's mask but has no call that only reads it; the
 * read sets the mask the record expects and puts back whatever the set
 * returns as the previous one, so in the usual case nothing changes at all.
 * Both run under the record's thread_lock, so that a read never undoes a
 * concurrent set.
 *
 * A joinable thread that has ended is still named by its handle until it is
 * joined, but Windows may refuse its mask: then a set is kept in the record
 * (nothing is left to run elsewhere) and a read reports the mask the thread
 * ended with, as the scheduling calls keep and report its priority.
 */
#include "threads/threads.h"

namespace {

// Looked up once; 1 marks a lookup that found nothing.
zelk_current_processor_fn volatile zelk_current_processor = nullptr;
const zelk_current_processor_fn zelk_no_current_processor =
    reinterpret_cast<zelk_current_processor_fn>(1);

}  // namespace

namespace {

// True when the thread behind the handle has ended: asked only after Windows
// refused its mask.
bool zelk_thread_has_ended(HANDLE handle) {
    return zelk_os_WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

}  // namespace

DWORD_PTR zelk_process_affinity() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!zelk_os_GetProcessAffinityMask(zelk_os_GetCurrentProcess(), &process_mask, &system_mask))
        return 0;
    return process_mask;
}

extern "C" {

int pthread_setaffinity_np(pthread_t thread, size_t cpusetsize, const cpu_set_t *cpuset) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    DWORD_PTR mask = 0;
    int result = zelk_affinity_from_set(cpusetsize, cpuset, &mask);
    if (result != 0) return result;

    zelk_thread_t *record = zelk_record_of(thread);
    result = pthread_mutex_lock(&record->thread_lock);
    if (result != 0) return result;
    if (zelk_os_SetThreadAffinityMask(record->thread_handle, mask) ||
        zelk_thread_has_ended(record->thread_handle))
        record->affinity = mask;
    else
        result = EINVAL;
    (void)pthread_mutex_unlock(&record->thread_lock);
    return result;
}

int pthread_getaffinity_np(pthread_t thread, size_t cpusetsize, cpu_set_t *cpuset) {
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    if (!cpuset) return EINVAL;

    zelk_thread_t *record = zelk_record_of(thread);
    int result = pthread_mutex_lock(&record->thread_lock);
    if (result != 0) return result;
    DWORD_PTR expected = record->affinity ? record->affinity : zelk_process_affinity();
    DWORD_PTR previous = expected ? zelk_os_SetThreadAffinityMask(record->thread_handle, expected)
                                  : 0;
    if (previous != 0 && previous != expected)
        (void)zelk_os_SetThreadAffinityMask(record->thread_handle, previous);
    else if (previous == 0 && expected != 0 && zelk_thread_has_ended(record->thread_handle))
        previous = expected;
    (void)pthread_mutex_unlock(&record->thread_lock);
    if (previous == 0) return EINVAL;
    return zelk_affinity_to_set(previous, cpusetsize, cpuset);
}

// The processor the caller runs on now (within its processor group), or -1
// with ENOSYS where KERNEL32 has no GetCurrentProcessorNumber.
int sched_getcpu(void) {
    zelk_current_processor_fn routine = zelk_current_processor;
    if (!routine) {
        HMODULE kernel32 = zelk_os_GetModuleHandleA("KERNEL32.DLL");
        FARPROC found =
            kernel32 ? zelk_os_GetProcAddress(kernel32, "GetCurrentProcessorNumber") : nullptr;
        routine = found ? reinterpret_cast<zelk_current_processor_fn>(
                              reinterpret_cast<void (*)()>(found))
                        : zelk_no_current_processor;
        // A failed lookup is not kept: it may have been a passing failure.
        if (found) zelk_current_processor = routine;
    }
    if (routine == zelk_no_current_processor) {
        zelk_os_set_errno(ENOSYS);
        return -1;
    }
    return static_cast<int>(zelk_os_GetCurrentProcessorNumber(routine));
}

}  // extern "C"

// ------------------------------------ the calling thread's, by pid (glibc)
//
// On Linux pid names a thread; here 0 and the process's own id name the
// calling thread, and any other id names no thread of this process (ESRCH).

namespace {

int zelk_affinity_pid_test(int pid) {
    if (pid == 0 || static_cast<DWORD>(pid) == zelk_os_GetCurrentProcessId()) return 0;
    zelk_os_set_errno(ESRCH);
    return -1;
}

int zelk_errno_result(int result) {
    if (result == 0) return 0;
    zelk_os_set_errno(result);
    return -1;
}

}  // namespace

extern "C" {

int sched_setaffinity(int pid, size_t cpusetsize, const cpu_set_t *cpuset) {
    if (zelk_affinity_pid_test(pid) != 0) return -1;
    return zelk_errno_result(pthread_setaffinity_np(pthread_self(), cpusetsize, cpuset));
}

int sched_getaffinity(int pid, size_t cpusetsize, cpu_set_t *cpuset) {
    if (zelk_affinity_pid_test(pid) != 0) return -1;
    return zelk_errno_result(pthread_getaffinity_np(pthread_self(), cpusetsize, cpuset));
}

// A set of count processors, zeroed; null with ENOMEM when there is no memory.
cpu_set_t *__sched_cpualloc(size_t count) {
    size_t size = CPU_ALLOC_SIZE(count);
    if (size == 0) size = sizeof(unsigned long);
    cpu_set_t *set = static_cast<cpu_set_t *>(zelk_os_malloc(size));
    if (!set) {
        zelk_os_set_errno(ENOMEM);
        return nullptr;
    }
    CPU_ZERO_S(size, set);
    return set;
}

void __sched_cpufree(cpu_set_t *set) { zelk_os_free(set); }

}  // extern "C"
