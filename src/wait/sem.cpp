// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

int zelk_sem_wait_plain(sem_t *sem) { (void)sem; return EINVAL; }

extern "C" {
int sem_init(sem_t *sem, int pshared, unsigned int value) { (void)sem; (void)pshared; (void)value; return ENOSYS; }
int sem_destroy(sem_t *sem) { (void)sem; return ENOSYS; }
int sem_wait(sem_t *sem) { (void)sem; return ENOSYS; }
int sem_timedwait(sem_t *sem, const struct timespec *abstime) { (void)sem; (void)abstime; return ENOSYS; }
int sem_trywait(sem_t *sem) { (void)sem; return ENOSYS; }
int sem_post(sem_t *sem) { (void)sem; return ENOSYS; }
int sem_post_multiple(sem_t *sem, int count) { (void)sem; (void)count; return ENOSYS; }
int sem_getvalue(sem_t *sem, int *sval) { (void)sem; (void)sval; return ENOSYS; }
sem_t * sem_open(const char *name, int oflag, ...) { (void)name; (void)oflag; return nullptr; }
}
ZELK_ALIAS(sem_close, sem_open)
ZELK_ALIAS(sem_unlink, sem_open)
