// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

zelk_cond_t_ *zelk_cond_registry_head = nullptr;
zelk_cond_t_ *zelk_cond_registry_tail = nullptr;


extern "C" {
int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) { (void)cond; (void)attr; return ENOSYS; }
int pthread_cond_destroy(pthread_cond_t *cond) { (void)cond; return ENOSYS; }
int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) { (void)cond; (void)mutex; return ENOSYS; }
int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime) { (void)cond; (void)mutex; (void)abstime; return ENOSYS; }
int pthread_cond_signal(pthread_cond_t *cond) { (void)cond; return ENOSYS; }
int pthread_cond_broadcast(pthread_cond_t *cond) { (void)cond; return ENOSYS; }
void * pthread_timechange_handler_np(void *unused) { (void)unused; return nullptr; }
}
