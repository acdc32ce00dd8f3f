// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_rwlock_init(pthread_rwlock_t *rwlock, const pthread_rwlockattr_t *attr) { (void)rwlock; (void)attr; return ENOSYS; }
int pthread_rwlock_destroy(pthread_rwlock_t *rwlock) { (void)rwlock; return ENOSYS; }
int pthread_rwlock_rdlock(pthread_rwlock_t *rwlock) { (void)rwlock; return ENOSYS; }
int pthread_rwlock_timedrdlock(pthread_rwlock_t *rwlock, const struct timespec *abstime) { (void)rwlock; (void)abstime; return ENOSYS; }
int pthread_rwlock_tryrdlock(pthread_rwlock_t *rwlock) { (void)rwlock; return ENOSYS; }
int pthread_rwlock_wrlock(pthread_rwlock_t *rwlock) { (void)rwlock; return ENOSYS; }
int pthread_rwlock_timedwrlock(pthread_rwlock_t *rwlock, const struct timespec *abstime) { (void)rwlock; (void)abstime; return ENOSYS; }
int pthread_rwlock_trywrlock(pthread_rwlock_t *rwlock) { (void)rwlock; return ENOSYS; }
int pthread_rwlock_unlock(pthread_rwlock_t *rwlock) { (void)rwlock; return ENOSYS; }
}
