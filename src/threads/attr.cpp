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

int pthread_attr_setstackaddr(pthread_attr_t *attr, void *stackaddr) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    record->stackaddr = stackaddr;
    return 0;
}

int pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record || !stacksize) return EINVAL;
    *stacksize = record->stacksize;
    return 0;
}

// Every size is accepted: 0 leaves the platform's default in force, and the
// C run time rounds any other value as it creates the thread.
int pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize) {
    zelk_attr_t *record = zelk_attr_of(attr);
    if (!record) return EINVAL;
    record->stacksize = static_cast<unsigned>(stacksize);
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

}  // extern "C"
