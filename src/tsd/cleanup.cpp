// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

void zelk_cleanup_pop_all(int execute) { (void)execute; }

extern "C" {
int zelk_push_cleanup(zelk_cleanup_t *cleanup, void (*routine)(void *), void *arg) { (void)cleanup; (void)routine; (void)arg; return ENOSYS; }
zelk_cleanup_t * zelk_pop_cleanup(int execute) { (void)execute; return nullptr; }
}
