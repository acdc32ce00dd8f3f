// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
void pthread_exit(void *value) { (void)value; zelk_os_endthreadex(0); }
int pthread_join(pthread_t thread, void **value) { (void)thread; (void)value; return ENOSYS; }
int pthread_detach(pthread_t thread) { (void)thread; return ENOSYS; }
}
