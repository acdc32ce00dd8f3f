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
    PTHREAD_PROCESS_PRIVATE, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_STALLED};
zelk_mutexattr_t zelk_errorcheck_mutexattr_record = {
    PTHREAD_PROCESS_PRIVATE, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_STALLED};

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
