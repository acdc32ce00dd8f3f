// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) { (void)mutex; (void)attr; return ENOSYS; }
int pthread_mutex_destroy(pthread_mutex_t *mutex) { (void)mutex; return ENOSYS; }
int pthread_mutex_lock(pthread_mutex_t *mutex) { (void)mutex; return ENOSYS; }
int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime) { (void)mutex; (void)abstime; return ENOSYS; }
int pthread_mutex_trylock(pthread_mutex_t *mutex) { (void)mutex; return ENOSYS; }
int pthread_mutex_unlock(pthread_mutex_t *mutex) { (void)mutex; return ENOSYS; }
}
