// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

int zelk_cancelable_wait(HANDLE handle, DWORD timeout_ms) { (void)handle; (void)timeout_ms; return EINVAL; }

extern "C" {
int pthreadCancelableWait(void *handle) { (void)handle; return ENOSYS; }
int pthreadCancelableTimedWait(void *handle, unsigned long timeout_ms) { (void)handle; (void)timeout_ms; return ENOSYS; }
int pthread_delay_np(const struct timespec *interval) { (void)interval; return ENOSYS; }
}
