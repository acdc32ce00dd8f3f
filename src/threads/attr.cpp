/*
 * Thread attribute objects: pthread_attr_init/destroy and the accessors.
 * Each accessor is a check and one load or store; a failed call changes
 * nothing in the record. Validation runs in one order everywhere: the
 * caller's pointer, the word it points to, the marker, then the other
 * arguments. No locks are taken here.
 *
 * The accessors whose checks POSIX leaves open (stack address, stack size,
 * scope) validate the object and their output pointer like the others, so a
 * bad argument is an EINVAL rather than a fault.
 */
#include "threads/threads.h"

#include <limits.h>
#include <stdint.h>

// A set names processors by bit; Windows masks hold as many as a DWORD_PTR.
// Every processor in the set must be one this process may run on, and the set
// must not be empty.
int zelk_affinity_from_set(size_t cpusetsize, const cpu_set_t *cpuset, DWORD_PTR *mask) {
    if (!cpuset) return EINVAL;
    DWORD_PTR allowed = zelk_process_affinity();
    if (allowed == 0) return EINVAL;
    DWORD_PTR wanted = 0;
    const size_t mask_bits = 8 * sizeof(DWORD_PTR);
    for (size_t cpu = 0; cpu / 8 < cpusetsize && cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET_S(cpu, cpusetsize, cpuset)) continue;
        if (cpu >= mask_bits) return EINVAL;
        wanted |= static_cast<DWORD_PTR>(1) << cpu;
    }
    if (wanted == 0 || (wanted & ~allowed) != 0) return EINVAL;
    *mask = wanted;
    return 0;
}

// Writes mask into a set of cpusetsize bytes: EINVAL when the set is too small
// to hold the highest processor of the mask.
int zelk_affinity_to_set(DWORD_PTR mask, size_t cpusetsize, cpu_set_t *cpuset) {
    if (!cpuset) return EINVAL;
    size_t needed = 0;
    for (size_t cpu = 0; cpu < 8 * sizeof(DWORD_PTR); ++cpu)
        if (mask & (static_cast<DWORD_PTR>(1) << cpu)) needed = cpu / 8 + 1;
    if (cpusetsize < needed) return EINVAL;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(cpuset);
    for (size_t i = 0; i < cpusetsize; ++i) bytes[i] = 0;
    for (size_t cpu = 0; cpu < 8 * sizeof(DWORD_PTR); ++cpu)
        if (mask & (static_cast<DWORD_PTR>(1) << cpu)) CPU_SET_S(cpu, cpusetsize, cpuset);
    return 0;
}

extern "C" {

int pthread_attr_init(pthread_attr_t *attr) {
    if (!attr) return EINVAL;
    zelk_attr_t *record = static_cast<zelk_attr_t *>(zelk_os_malloc(sizeof(zelk_attr_t)));
    if (!record) return ENOMEM;
    record->stackaddr = nullptr;
    record->stacksize = 0;
    record->detachstate = PTHREAD_CREATE_JOINABLE;
    record->param.sched_priority = 0;
    record->inheritsched = PTHREAD_EXPLICIT_SCHED;
    record->contentionscope = PTHREAD_SCOPE_SYSTEM;
    record->guardsize = ZELK_PAGE_SIZE;
    record->affinity = 0;
    record->reported_stack = nullptr;
    record->stack_given = 0;
    record->valid = ZELK_ATTR_VALID;  // last: the object is live only when complete
    *attr = record;
    return 0;
}

int pthread_attr_destroy(pthread_attr_t *attr) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    record->valid = 0;  // before the free, so a stale copy of the word is refused
    zelk_os_free(record);
    *attr = nullptr;
    return 0;
}

int pthread_attr_getdetachstate(const pthread_attr_t *attr, int *detachstate) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !detachstate) {
        // A caller that ignores the error must not go on believing it may join.
        if (detachstate) *detachstate = PTHREAD_CREATE_DETACHED;
        return EINVAL;
    }
    *detachstate = record->detachstate;
    return 0;
}

int pthread_attr_setdetachstate(pthread_attr_t *attr, int detachstate) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    if (detachstate != PTHREAD_CREATE_JOINABLE && detachstate != PTHREAD_CREATE_DETACHED)
        return EINVAL;
    record->detachstate = detachstate;
    return 0;
}

int pthread_attr_getstackaddr(const pthread_attr_t *attr, void **stackaddr) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !stackaddr) return EINVAL;
    *stackaddr = record->stackaddr;
    return 0;
}

// Which end of the stack the address names is not settled for this older
// call, so pthread_create refuses an object that has one (ENOTSUP); an address
// given with pthread_attr_setstack is its lowest byte and is used.
int pthread_attr_setstackaddr(pthread_attr_t *attr, void *stackaddr) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    record->stackaddr = stackaddr;
    record->stack_given = 0;
    return 0;
}

int pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !stacksize) return EINVAL;
    *stacksize = record->stacksize;
    return 0;
}

// 0 leaves the platform's default in force; any other size must be at least
// PTHREAD_STACK_MIN. The thread's reservation is the size rounded up to the
// 64 KiB unit Windows reserves address space in.
// On x86-64 a size of 4 GiB or more cannot be passed on to the C run time,
// which takes it in 32 bits: EINVAL.
int pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    if (stacksize != 0 && stacksize < PTHREAD_STACK_MIN) return EINVAL;
#if SIZE_MAX > UINT_MAX
    if (stacksize > UINT_MAX) return EINVAL;
#endif
    record->stacksize = static_cast<unsigned>(stacksize);
    record->reported_stack = nullptr;
    return 0;
}

int pthread_attr_getscope(const pthread_attr_t *attr, int *contentionscope) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !contentionscope) return EINVAL;
    *contentionscope = record->contentionscope;
    return 0;
}

int pthread_attr_setscope(pthread_attr_t *attr, int contentionscope) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    if (contentionscope == PTHREAD_SCOPE_PROCESS) return ENOTSUP;
    if (contentionscope != PTHREAD_SCOPE_SYSTEM) return EINVAL;
    record->contentionscope = contentionscope;
    return 0;
}

// SCHED_OTHER is the only policy threads run under, so there is nothing to
// store; SCHED_FIFO and SCHED_RR are policies the library does not run, and
// any other value is no policy at all.
int pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy) {
    if (!zelk_attr_of(attr)) return EINVAL;
    if (policy == SCHED_OTHER) return 0;
    return policy == SCHED_FIFO || policy == SCHED_RR ? ENOTSUP : EINVAL;
}

int pthread_attr_getschedpolicy(const pthread_attr_t *attr, int *policy) {
    if (!zelk_attr_of(attr) || !policy) return EINVAL;
    *policy = SCHED_OTHER;
    return 0;
}

int pthread_attr_getschedparam(const pthread_attr_t *attr, struct sched_param *param) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !param) return EINVAL;
    param->sched_priority = record->param.sched_priority;
    return 0;
}

// The range is the one sched_get_priority_min/max report; pthread_create
// relies on it and does not test the stored priority again.
int pthread_attr_setschedparam(pthread_attr_t *attr, const struct sched_param *param) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !param) return EINVAL;
    int priority = param->sched_priority;
    if (priority < ZELK_PRIORITY_MIN || priority > ZELK_PRIORITY_MAX) return EINVAL;
    record->param.sched_priority = priority;
    return 0;
}

int pthread_attr_setinheritsched(pthread_attr_t *attr, int inheritsched) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    if (inheritsched != PTHREAD_INHERIT_SCHED && inheritsched != PTHREAD_EXPLICIT_SCHED)
        return EINVAL;
    record->inheritsched = inheritsched;
    return 0;
}

int pthread_attr_getinheritsched(const pthread_attr_t *attr, int *inheritsched) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !inheritsched) return EINVAL;
    *inheritsched = record->inheritsched;
    return 0;
}

// ------------------------------------------------ stacks and affinity

// The memory must lie wholly inside the address space: a range that wraps is
// no stack. The thread runs on it (see create.cpp); it must stay the caller's
// until the thread has been joined, or has ended when it is detached.
int pthread_attr_setstack(pthread_attr_t *attr, void *stackaddr, size_t stacksize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    if (!stackaddr || stacksize < PTHREAD_STACK_MIN) return EINVAL;
    if (reinterpret_cast<uintptr_t>(stackaddr) + stacksize < reinterpret_cast<uintptr_t>(stackaddr))
        return EINVAL;
#if SIZE_MAX > UINT_MAX
    if (stacksize > UINT_MAX) return EINVAL;  // held in 32 bits, as for setstacksize
#endif
    record->stackaddr = stackaddr;
    record->stacksize = static_cast<unsigned>(stacksize);
    record->reported_stack = nullptr;
    record->stack_given = 1;
    return 0;
}

int pthread_attr_getstack(const pthread_attr_t *attr, void **stackaddr, size_t *stacksize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !stackaddr || !stacksize) return EINVAL;
    *stackaddr = record->stackaddr ? record->stackaddr : record->reported_stack;
    *stacksize = record->stacksize;
    return 0;
}

int pthread_attr_setguardsize(pthread_attr_t *attr, size_t guardsize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    record->guardsize = guardsize;
    return 0;
}

int pthread_attr_getguardsize(const pthread_attr_t *attr, size_t *guardsize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !guardsize) return EINVAL;
    *guardsize = record->guardsize;
    return 0;
}

int pthread_attr_setaffinity_np(pthread_attr_t *attr, size_t cpusetsize, const cpu_set_t *cpuset) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    DWORD_PTR mask = 0;
    int result = zelk_affinity_from_set(cpusetsize, cpuset, &mask);
    if (result == 0) record->affinity = mask;
    return result;
}

// An object that names no processors reports the process's: the ones a new
// thread would run on.
int pthread_attr_getaffinity_np(const pthread_attr_t *attr, size_t cpusetsize, cpu_set_t *cpuset) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    DWORD_PTR mask = record->affinity ? record->affinity : zelk_process_affinity();
    if (mask == 0) return EINVAL;
    return zelk_affinity_to_set(mask, cpusetsize, cpuset);
}

// The attributes of a running thread: its detach state, its priority, its
// real stack (the reservation it runs on, noted by the thread itself), the
// one guard page Windows keeps below the committed stack, and the processors
// it may run on. The object is made here; the caller destroys it.
// Written once by the thread itself, read here by another.
static bool stack_noted(zelk_thread_t *record) {
    return *static_cast<void *volatile *>(&record->stack_low) != nullptr;
}

int pthread_getattr_np(pthread_t thread, pthread_attr_t *attr) {
    if (!attr) return EINVAL;
    if (zelk_validate_live_thread(thread) != 0) return ESRCH;
    zelk_thread_t *thread_record = zelk_record_of(thread);
    if (!thread_record->stack_low && pthread_equal(thread, pthread_self()))
        zelk_record_note_stack(thread_record);
    // A thread just created notes its own stack as its first step; until it
    // has run that far there is nothing to report, so wait for it (bounded:
    // a thread that cannot be scheduled for seconds gets EAGAIN).
    for (int turn = 0; turn < 2000 && !stack_noted(thread_record); turn++) zelk_os_Sleep(1);
    if (!stack_noted(thread_record)) return EAGAIN;

    pthread_attr_t made = nullptr;
    int result = pthread_attr_init(&made);
    if (result != 0) return result;
    zelk_attr_t *record = made;
    record->detachstate = thread_record->detach_state;
    record->param.sched_priority = thread_record->priority;
    record->inheritsched = PTHREAD_EXPLICIT_SCHED;
    record->stacksize = static_cast<unsigned>(thread_record->stack_size);
    record->guardsize = ZELK_PAGE_SIZE;
    record->affinity = thread_record->affinity;
    // Reported by pthread_attr_getstack only: in stackaddr it would make the
    // object one that pthread_create refuses.
    record->reported_stack = thread_record->stack_low;
    *attr = made;
    return 0;
}

}  // extern "C"
