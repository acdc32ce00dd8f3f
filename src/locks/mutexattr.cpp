/*
 * The attribute objects of mutexes, condition variables, read-write locks and
 * barriers, and the two built-in mutex attribute objects used by the lazy
 * creation of the recursive and error-checking static initialisers.
 *
 * Every record starts with pshared, so the pshared getter and setter, the
 * shared initialiser and the shared destroyer are each one routine exported
 * under several names (the aliases at the end). No locks are taken: an
 * attribute object belongs to the caller.
 */
#include "core/internal.h"
#include "locks/syncattr.h"

namespace {

zelk_mutexattr_t zelk_recursive_mutexattr_record = {
    PTHREAD_PROCESS_PRIVATE, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_STALLED, 0};
zelk_mutexattr_t zelk_errorcheck_mutexattr_record = {
    PTHREAD_PROCESS_PRIVATE, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_STALLED, 0};

// The shared view of any attribute record: its first word.
inline zelk_syncattr_t *zelk_syncattr_of(const void *attr) {
    return *static_cast<zelk_syncattr_t *const *>(attr);
}

}  // namespace

const pthread_mutexattr_t zelk_recursive_mutexattr = &zelk_recursive_mutexattr_record;
const pthread_mutexattr_t zelk_errorcheck_mutexattr = &zelk_errorcheck_mutexattr_record;

extern "C" {

int pthread_mutexattr_init(pthread_mutexattr_t *attr) {
    zelk_mutexattr_t *record =
        static_cast<zelk_mutexattr_t *>(zelk_os_calloc(1, sizeof(zelk_mutexattr_t)));
    if (!record) {
        *attr = nullptr;
        return ENOMEM;
    }
    record->pshared = PTHREAD_PROCESS_PRIVATE;
    record->kind = PTHREAD_MUTEX_NORMAL;
    record->robust = PTHREAD_MUTEX_STALLED;
    *attr = record;
    return 0;
}

// Also pthread_rwlockattr_destroy and pthread_barrierattr_destroy. The object
// is cleared before its record is freed.
int pthread_mutexattr_destroy(pthread_mutexattr_t *attr) {
    if (!attr || !*attr) return EINVAL;
    zelk_mutexattr_t *record = *attr;
    *attr = nullptr;
    zelk_os_free(record);
    return 0;
}

// Also the getter of condition variable, read-write lock and barrier attributes.
int pthread_mutexattr_getpshared(const pthread_mutexattr_t *attr, int *pshared) {
    if (!attr || !*attr || !pshared) return EINVAL;
    *pshared = zelk_syncattr_of(attr)->pshared;
    return 0;
}

// Also the setter of condition variable, read-write lock and barrier
// attributes. PTHREAD_PROCESS_SHARED is accepted here and refused by the
// initialisers that cannot honour it.
int pthread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared) {
    if (!attr || !*attr) return EINVAL;
    if (pshared != PTHREAD_PROCESS_PRIVATE && pshared != PTHREAD_PROCESS_SHARED) return EINVAL;
    zelk_syncattr_of(attr)->pshared = pshared;
    return 0;
}

// Also pthread_mutexattr_setkind_np.
int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int kind) {
    if (!attr || !*attr) return EINVAL;
    if (kind < PTHREAD_MUTEX_NORMAL || kind > PTHREAD_MUTEX_ERRORCHECK) return EINVAL;
    (*attr)->kind = kind;
    return 0;
}

// Also pthread_mutexattr_getkind_np.
int pthread_mutexattr_gettype(const pthread_mutexattr_t *attr, int *kind) {
    if (!attr || !*attr || !kind) return EINVAL;
    *kind = (*attr)->kind;
    return 0;
}

int pthread_condattr_init(pthread_condattr_t *attr) {
    zelk_syncattr_t *record =
        static_cast<zelk_syncattr_t *>(zelk_os_calloc(1, sizeof(zelk_syncattr_t)));
    *attr = record;
    return record ? 0 : ENOMEM;
}

// The record is freed before the object is cleared.
int pthread_condattr_destroy(pthread_condattr_t *attr) {
    if (!attr || !*attr) return EINVAL;
    zelk_os_free(*attr);
    *attr = nullptr;
    return 0;
}

// The clock of condition variables made with the attribute object: the one
// pthread_cond_timedwait reads deadlines on. CPU-time clocks cannot time a wait.
int pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock_id) {
    if (!attr || !*attr || !zelk_deadline_clock_valid(clock_id)) return EINVAL;
    (*attr)->clock = clock_id;
    return 0;
}

int pthread_condattr_getclock(const pthread_condattr_t *attr, clockid_t *clock_id) {
    if (!attr || !*attr || !clock_id) return EINVAL;
    *clock_id = (*attr)->clock;
    return 0;
}

// Also pthread_barrierattr_init.
int pthread_rwlockattr_init(pthread_rwlockattr_t *attr) {
    zelk_syncattr_t *record =
        static_cast<zelk_syncattr_t *>(zelk_os_calloc(1, sizeof(zelk_syncattr_t)));
    if (!record) {
        *attr = nullptr;
        return ENOMEM;
    }
    record->pshared = PTHREAD_PROCESS_PRIVATE;
    *attr = record;
    return 0;
}

// ------------------------------------ priority protocols, rwlock kinds

// Only PTHREAD_PRIO_NONE is carried out: Windows has no priority inheritance
// or ceilings for user-mode locks, so the other two are refused, not pretended.
int pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol) {
    if (!attr || !*attr) return EINVAL;
    if (protocol == PTHREAD_PRIO_NONE) return 0;
    return protocol == PTHREAD_PRIO_INHERIT || protocol == PTHREAD_PRIO_PROTECT ? ENOTSUP : EINVAL;
}

int pthread_mutexattr_getprotocol(const pthread_mutexattr_t *attr, int *protocol) {
    if (!attr || !*attr || !protocol) return EINVAL;
    *protocol = PTHREAD_PRIO_NONE;
    return 0;
}

// The ceiling is kept in the object, as POSIX lets a program set it before the
// protocol; it takes effect nowhere, since no mutex can be PTHREAD_PRIO_PROTECT.
int pthread_mutexattr_setprioceiling(pthread_mutexattr_t *attr, int prioceiling) {
    if (!attr || !*attr) return EINVAL;
    if (prioceiling < sched_get_priority_min(SCHED_FIFO) ||
        prioceiling > sched_get_priority_max(SCHED_FIFO))
        return EINVAL;
    (*attr)->prioceiling = prioceiling;
    return 0;
}

int pthread_mutexattr_getprioceiling(const pthread_mutexattr_t *attr, int *prioceiling) {
    if (!attr || !*attr || !prioceiling) return EINVAL;
    *prioceiling = (*attr)->prioceiling;
    return 0;
}

// A mutex has a ceiling only under PTHREAD_PRIO_PROTECT, which no mutex here
// has: POSIX answers EINVAL for every other mutex.
int pthread_mutex_setprioceiling(pthread_mutex_t *mutex, int prioceiling, int *old_ceiling) {
    (void)mutex;
    (void)prioceiling;
    (void)old_ceiling;
    return EINVAL;
}

int pthread_mutex_getprioceiling(const pthread_mutex_t *mutex, int *prioceiling) {
    (void)mutex;
    (void)prioceiling;
    return EINVAL;
}

// Every read-write lock prefers writers without allowing recursive reads
// past a waiting writer; that kind is accepted, the two others are refused.
int pthread_rwlockattr_setkind_np(pthread_rwlockattr_t *attr, int kind) {
    if (!attr || !*attr) return EINVAL;
    if (kind == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) return 0;
    return kind == PTHREAD_RWLOCK_PREFER_READER_NP || kind == PTHREAD_RWLOCK_PREFER_WRITER_NP
               ? ENOTSUP
               : EINVAL;
}

int pthread_rwlockattr_getkind_np(const pthread_rwlockattr_t *attr, int *kind) {
    if (!attr || !*attr || !kind) return EINVAL;
    *kind = PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP;
    return 0;
}

}  // extern "C"

ZELK_ALIAS(pthread_mutexattr_setkind_np, pthread_mutexattr_settype)
ZELK_ALIAS(pthread_mutexattr_getkind_np, pthread_mutexattr_gettype)
ZELK_ALIAS(pthread_condattr_setpshared, pthread_mutexattr_setpshared)
ZELK_ALIAS(pthread_rwlockattr_setpshared, pthread_mutexattr_setpshared)
ZELK_ALIAS(pthread_barrierattr_setpshared, pthread_mutexattr_setpshared)
ZELK_ALIAS(pthread_condattr_getpshared, pthread_mutexattr_getpshared)
ZELK_ALIAS(pthread_rwlockattr_getpshared, pthread_mutexattr_getpshared)
ZELK_ALIAS(pthread_barrierattr_getpshared, pthread_mutexattr_getpshared)
ZELK_ALIAS(pthread_barrierattr_init, pthread_rwlockattr_init)
ZELK_ALIAS(pthread_rwlockattr_destroy, pthread_mutexattr_destroy)
ZELK_ALIAS(pthread_barrierattr_destroy, pthread_mutexattr_destroy)
