// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_mutexattr_init(pthread_mutexattr_t *attr) { (void)attr; return ENOSYS; }
int pthread_mutexattr_destroy(pthread_mutexattr_t *attr) { (void)attr; return ENOSYS; }
int pthread_mutexattr_getpshared(const pthread_mutexattr_t *attr, int *pshared) { (void)attr; (void)pshared; return ENOSYS; }
int pthread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared) { (void)attr; (void)pshared; return ENOSYS; }
int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int kind) { (void)attr; (void)kind; return ENOSYS; }
int pthread_mutexattr_gettype(const pthread_mutexattr_t *attr, int *kind) { (void)attr; (void)kind; return ENOSYS; }
int pthread_condattr_init(pthread_condattr_t *attr) { (void)attr; return ENOSYS; }
int pthread_condattr_destroy(pthread_condattr_t *attr) { (void)attr; return ENOSYS; }
int pthread_rwlockattr_init(pthread_rwlockattr_t *attr) { (void)attr; return ENOSYS; }
}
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
