// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

pthread_t zelk_record_obtain() { pthread_t none = {nullptr, 0}; return none; }
void zelk_record_recycle(pthread_t thread) { (void)thread; }
void zelk_record_release(pthread_t thread) { (void)thread; }
bool zelk_handle_matches(pthread_t thread, bool need_thread_handle) { (void)thread; (void)need_thread_handle; return false; }
int zelk_validate_live_thread(pthread_t thread) { (void)thread; return ESRCH; }

extern "C" {
pthread_t pthread_self(void) { pthread_t none = {nullptr, 0}; return none; }
int pthread_equal(pthread_t t1, pthread_t t2) { (void)t1; (void)t2; return ENOSYS; }
void * pthread_getw32threadhandle_np(pthread_t thread) { (void)thread; return nullptr; }
int pthread_kill(pthread_t thread, int sig) { (void)thread; (void)sig; return ENOSYS; }
}
