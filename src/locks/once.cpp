// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"


extern "C" {
int pthread_once(pthread_once_t *once_control, void (*init_routine)(void)) { (void)once_control; (void)init_routine; return ENOSYS; }
}
