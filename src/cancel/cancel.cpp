// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

[[noreturn]] void zelk_unwind(int code) { zelk_os_exit(code); }
[[noreturn]] void WINAPI zelk_cancel_self(ULONG_PTR ignored) { (void)ignored; zelk_unwind(ZELK_UNWIND_CANCEL); }
DWORD WINAPI zelk_redirect_cancellation(PAPCFUNC routine, HANDLE thread, DWORD data) { (void)routine; (void)thread; (void)data; return 0; }

extern "C" {
int pthread_setcancelstate(int state, int *oldstate) { (void)state; (void)oldstate; return ENOSYS; }
int pthread_setcanceltype(int type, int *oldtype) { (void)type; (void)oldtype; return ENOSYS; }
void pthread_testcancel(void) { }
int pthread_cancel(pthread_t thread) { (void)thread; return ENOSYS; }
int zelk_get_exception_services_code(void) { return ENOSYS; }
}
