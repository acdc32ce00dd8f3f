// STUB: placeholder so the DLL links; its owner replaces this file.
#include "core/internal.h"

int zelk_attached = 0;
zelk_key_t *zelk_self_key = nullptr;
zelk_key_t *zelk_cleanup_stack_key = nullptr;
int zelk_multiprocessor = 1;
zelk_compare_exchange_fn zelk_interlocked_compare_exchange = nullptr;
zelk_register_cancellation_fn zelk_register_cancellation = nullptr;
unsigned zelk_features = 0;
int zelk_concurrency = 0;
HMODULE zelk_kernel32_module = nullptr;
HMODULE zelk_quserex_module = nullptr;
zelk_thread_t *zelk_record_pool_head = ZELK_POOL_END;
zelk_thread_t *zelk_record_pool_tail = ZELK_POOL_END;
CRITICAL_SECTION zelk_record_pool_lock;
CRITICAL_SECTION zelk_mutex_init_lock;
CRITICAL_SECTION zelk_cond_registry_lock;
CRITICAL_SECTION zelk_cond_init_lock;
CRITICAL_SECTION zelk_rwlock_init_lock;
CRITICAL_SECTION zelk_spin_init_lock;

LONG WINAPI zelk_compare_exchange_fallback(LONG volatile *target, LONG exchange, LONG comparand) { (void)target; (void)exchange; return comparand; }
int zelk_processor_count(int *count) { *count = 1; return 0; }
int zelk_init_globals() { return 0; }
void zelk_release_globals() {}

extern "C" {
int pthread_zelk_process_attach_np(void) { return ENOSYS; }
int pthread_zelk_process_detach_np(void) { return ENOSYS; }
int pthread_zelk_thread_attach_np(void) { return ENOSYS; }
int pthread_zelk_thread_detach_np(void) { return ENOSYS; }
int pthread_zelk_test_features_np(int mask) { (void)mask; return ENOSYS; }
int pthread_num_processors_np(void) { return ENOSYS; }
int pthread_setconcurrency(int level) { (void)level; return ENOSYS; }
int pthread_getconcurrency(void) { return ENOSYS; }
}

#ifndef ZELK_STATIC
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance; (void)reserved; (void)reason;
    return TRUE;
}
#endif
