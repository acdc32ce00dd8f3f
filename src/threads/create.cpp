// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

unsigned __stdcall zelk_thread_start(void *start_params) { (void)start_params; return 0; }

extern "C" {
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start_routine)(void *), void *arg) { (void)thread; (void)attr; (void)start_routine; (void)arg; return ENOSYS; }
}
