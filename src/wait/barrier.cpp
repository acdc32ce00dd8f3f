// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr, unsigned int count) { (void)barrier; (void)attr; (void)count; return ENOSYS; }
int pthread_barrier_destroy(pthread_barrier_t *barrier) { (void)barrier; return ENOSYS; }
int pthread_barrier_wait(pthread_barrier_t *barrier) { (void)barrier; return ENOSYS; }
}
