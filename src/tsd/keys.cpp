// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

void *zelk_slot_get(DWORD slot) { (void)slot; return nullptr; }
int zelk_key_assoc_create(zelk_thread_t *thread, zelk_key_t *key) { (void)thread; (void)key; return ENOMEM; }
void zelk_key_assoc_destroy(zelk_key_assoc_t *assoc) { (void)assoc; }
void zelk_run_key_destructors(zelk_thread_t *thread) { (void)thread; }

extern "C" {
int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) { (void)key; (void)destructor; return ENOSYS; }
int pthread_key_delete(pthread_key_t key) { (void)key; return ENOSYS; }
int pthread_setspecific(pthread_key_t key, const void *value) { (void)key; (void)value; return ENOSYS; }
void * pthread_getspecific(pthread_key_t key) { (void)key; return nullptr; }
}
