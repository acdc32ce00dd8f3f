// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_spin_init(pthread_spinlock_t *lock, int pshared) { (void)lock; (void)pshared; return ENOSYS; }
int pthread_spin_destroy(pthread_spinlock_t *lock) { (void)lock; return ENOSYS; }
int pthread_spin_lock(pthread_spinlock_t *lock) { (void)lock; return ENOSYS; }
int pthread_spin_trylock(pthread_spinlock_t *lock) { (void)lock; return ENOSYS; }
int pthread_spin_unlock(pthread_spinlock_t *lock) { (void)lock; return ENOSYS; }
}
