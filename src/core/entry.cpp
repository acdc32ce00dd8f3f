/*
 * The library's life cycle at process level: the DLL entry point, the four
 * attach/detach entry points it dispatches to, and the process-wide state they
 * build and tear down (attached flag, the two library keys, the six global
 * locks, the compare-exchange primitive, the asynchronous-cancel delivery
 * routine, the feature bits), plus the small queries that live on that state.
 *
 * Locks: attach, process detach and the global release take no lock for the
 * process-wide words themselves; they run at load and unload (or where a
 * statically linking program calls them) while no other thread uses the
 * library. The global release takes zelk_record_pool_lock while it frees the
 * pool. The thread's end (zelk_thread_end: run by the start wrapper of a
 * library thread, by thread detach for any other) holds only the ending
 * thread's cancel_lock, around the changes of its cancel state and state.
 *
 * The six global locks are created in the order of the declarations below and
 * deleted in the reverse order.
 */
#include "core/internal.h"
#include "check/check.h"

int zelk_attached = 0;
zelk_key_t *zelk_self_key = nullptr;
zelk_key_t *zelk_cleanup_stack_key = nullptr;
// 1 until attach has counted the processors, so the built-in compare-exchange
// takes the bus lock until then.
int zelk_multiprocessor = 1;
// 0 until attach has read the process's affinity: no spinning before then.
int zelk_spin_turns = 0;
int zelk_spinners_allowed = 0;
volatile LONG zelk_spinners = 0;
zelk_compare_exchange_fn zelk_interlocked_compare_exchange = nullptr;
zelk_register_cancellation_fn zelk_register_cancellation = nullptr;
unsigned zelk_features = 0;
int zelk_concurrency = 0;
HMODULE zelk_kernel32_module = nullptr;
HMODULE zelk_quserex_module = nullptr;
zelk_wait_on_address_fn zelk_wait_on_address_routine = nullptr;
zelk_wake_by_address_fn zelk_wake_single_routine = nullptr;
zelk_wake_by_address_fn zelk_wake_all_routine = nullptr;
bool zelk_address_waits = false;

DWORD zelk_main_thread_id = 0;

zelk_thread_t *zelk_record_pool_head = ZELK_POOL_END;
zelk_thread_t *zelk_record_pool_tail = ZELK_POOL_END;

CRITICAL_SECTION zelk_record_pool_lock;
CRITICAL_SECTION zelk_mutex_init_lock;
CRITICAL_SECTION zelk_cond_registry_lock;
CRITICAL_SECTION zelk_cond_init_lock;
CRITICAL_SECTION zelk_rwlock_init_lock;
CRITICAL_SECTION zelk_spin_init_lock;

namespace {

typedef BOOL(WINAPI *zelk_quserex_init_fn)(void);
typedef BOOL(WINAPI *zelk_quserex_fini_fn)(void);

// Every bit of the mask: 32 processors on i686, 64 on x86-64.
int zelk_count_bits(DWORD_PTR mask) {
    int bits = 0;
    for (; mask != 0; mask &= mask - 1) ++bits;
    return bits;
}

// Casts between routine pointer types of GetProcAddress results.
template <typename Fn>
Fn zelk_routine(FARPROC routine) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(routine));
}

// Gives up the QUSEREX.DLL reference held in module: its Fini first, then the
// module reference itself.
void zelk_release_quserex(HMODULE module) {
    if (!module) return;
    FARPROC fini = zelk_os_GetProcAddress(module, "QueueUserAPCEx_Fini");
    if (fini) (void)zelk_routine<zelk_quserex_fini_fn>(fini)();
    (void)zelk_os_FreeLibrary(module);
}

// Gives back the DLL references that attach kept.
void zelk_release_modules() {
    if (zelk_quserex_module) {
        zelk_release_quserex(zelk_quserex_module);
        zelk_quserex_module = nullptr;
    }
    if (zelk_kernel32_module) {
        (void)zelk_os_FreeLibrary(zelk_kernel32_module);
        zelk_kernel32_module = nullptr;
    }
}

// The address waits, looked up in modules the process has loaded already
// (attach may run under the loader lock, so nothing is loaded here): the API
// set first, then KERNELBASE, which implements it on Windows and wine alike.
// All three routines or none. The testing build reads ZELK_TESTING_WAITS
// ("kernel" or "address") for its default; without it, or in the product
// build, records sleep on an address whenever the routines are there.
void zelk_probe_address_waits() {
    zelk_wait_on_address_routine = nullptr;
    zelk_wake_single_routine = nullptr;
    zelk_wake_all_routine = nullptr;
    zelk_address_waits = false;
    const char *const modules[] = {"api-ms-win-core-synch-l1-2-0.dll", "kernelbase.dll"};
    for (const char *name : modules) {
        HMODULE module = zelk_os_GetModuleHandleA(name);
        if (!module) continue;
        FARPROC wait = zelk_os_GetProcAddress(module, "WaitOnAddress");
        FARPROC single = wait ? zelk_os_GetProcAddress(module, "WakeByAddressSingle") : nullptr;
        FARPROC all = single ? zelk_os_GetProcAddress(module, "WakeByAddressAll") : nullptr;
        if (!all) continue;
        zelk_wait_on_address_routine = zelk_routine<zelk_wait_on_address_fn>(wait);
        zelk_wake_single_routine = zelk_routine<zelk_wake_by_address_fn>(single);
        zelk_wake_all_routine = zelk_routine<zelk_wake_by_address_fn>(all);
        zelk_address_waits = true;
        break;
    }
#ifdef ZELK_TESTING
    char chosen[16] = "";
    DWORD length = zelk_os_GetEnvironmentVariableA("ZELK_TESTING_WAITS", chosen, sizeof chosen);
    if (length > 0 && length < sizeof chosen && strcmp(chosen, "kernel") == 0)
        zelk_address_waits = false;
#endif
}

// Steps of attach that run on every call, attached already or not: count the
// processors, choose the compare-exchange and the delivery routine, set the
// feature bits.
void zelk_probe_machine() {
    zelk_features = 0;

    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (zelk_os_GetProcessAffinityMask(zelk_os_GetCurrentProcess(), &process_mask, &system_mask)) {
        zelk_multiprocessor = zelk_count_bits(system_mask) > 1 ? 1 : 0;
        // Spinning before a sleep pays only when the thread being waited for
        // can run meanwhile: never with one usable processor.
        int usable = zelk_count_bits(process_mask);
        zelk_spin_turns = usable > 1 ? ZELK_SPIN_TURNS : 0;
        zelk_spinners_allowed = usable > 3 ? usable / 2 : 1;
    } else {
        zelk_multiprocessor = 0;
        zelk_spin_turns = 0;
    }

    // A second attach while attached probes afresh: the references of the
    // earlier attach are given back first (QUSEREX.DLL's Fini included), so
    // that at most one reference per kept DLL is held and every Init is
    // paired with one Fini. Attach runs while no other thread uses the
    // library, so nothing calls through the routine pointers meanwhile.
    zelk_release_modules();

    // 64-bit KERNEL32 exports no InterlockedCompareExchange (it is a compiler
    // intrinsic there): on x86-64 the lookup fails, the built-in cmpxchg is
    // used and ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE reads 0. The lookup is made
    // all the same, so that attach makes the same calls on both targets.
    zelk_kernel32_module = zelk_os_LoadLibraryA("KERNEL32.DLL");
    FARPROC kernel_compare_exchange =
        zelk_kernel32_module
            ? zelk_os_GetProcAddress(zelk_kernel32_module, "InterlockedCompareExchange")
            : nullptr;
    if (kernel_compare_exchange) {
        zelk_interlocked_compare_exchange =
            zelk_routine<zelk_compare_exchange_fn>(kernel_compare_exchange);
        zelk_features |= ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE;
    } else {
        zelk_interlocked_compare_exchange = &zelk_compare_exchange_fallback;
        if (zelk_kernel32_module) (void)zelk_os_FreeLibrary(zelk_kernel32_module);
        zelk_kernel32_module = nullptr;
    }

    zelk_quserex_module = zelk_os_LoadLibraryA("QUSEREX.DLL");
    FARPROC queue_apc =
        zelk_quserex_module ? zelk_os_GetProcAddress(zelk_quserex_module, "QueueUserAPCEx")
                            : nullptr;
    bool keep_quserex = false;
    if (queue_apc) {
        zelk_register_cancellation = zelk_routine<zelk_register_cancellation_fn>(queue_apc);
        FARPROC init = zelk_os_GetProcAddress(zelk_quserex_module, "QueueUserAPCEx_Init");
        keep_quserex = init && zelk_routine<zelk_quserex_init_fn>(init)() != 0;
    }
    if (keep_quserex) {
        zelk_features |= ZELK_FEATURE_QUEUE_USER_APC_EX;
    } else {
        // Asynchronous cancellation is then delivered by redirecting the
        // suspended target's instruction pointer (src/cancel/cancel.cpp).
        zelk_register_cancellation = &zelk_redirect_cancellation;
        if (zelk_quserex_module) (void)zelk_os_FreeLibrary(zelk_quserex_module);
        zelk_quserex_module = nullptr;
    }

    zelk_clock_probe();
    zelk_probe_address_waits();
}

// Makes the self key by hand: pthread_key_create cannot be used for it, since
// every key operation may need the caller's record, which lives in this key.
int zelk_make_self_key() {
    zelk_key_t *key = static_cast<zelk_key_t *>(zelk_os_calloc(1, sizeof(zelk_key_t)));
    if (!key) return ENOMEM;
    key->slot = zelk_os_TlsAlloc();
    if (key->slot == TLS_OUT_OF_INDEXES) {
        zelk_os_free(key);
        return EAGAIN;
    }
    zelk_self_key = key;
    if (key->slot < ZELK_TEB_SLOTS) zelk_self_slot = key->slot;
    return 0;
}

}  // namespace

// ------------------------------------------------------------ compare-exchange

// One cmpxchg on the target word. With a single processor no other processor
// can touch the word between the read and the write of the instruction, and a
// thread switch cannot split one instruction, so the bus lock is paid only
// where it buys something.
LONG WINAPI zelk_compare_exchange_fallback(LONG volatile *target, LONG exchange, LONG comparand) {
    LONG previous = comparand;
    if (zelk_multiprocessor) {
        __asm__ __volatile__("lock cmpxchgl %2, %1"
                             : "+a"(previous), "+m"(*target)
                             : "r"(exchange)
                             : "memory", "cc");
    } else {
        __asm__ __volatile__("cmpxchgl %2, %1"
                             : "+a"(previous), "+m"(*target)
                             : "r"(exchange)
                             : "memory", "cc");
    }
    return previous;
}

#ifdef _WIN64
// The same for a pointer-sized word: cmpxchgq.
void *zelk_compare_exchange_pointer_builtin(void *volatile *target, void *exchange,
                                            void *comparand) {
    void *previous = comparand;
    if (zelk_multiprocessor) {
        __asm__ __volatile__("lock cmpxchgq %2, %1"
                             : "+a"(previous), "+m"(*target)
                             : "r"(exchange)
                             : "memory", "cc");
    } else {
        __asm__ __volatile__("cmpxchgq %2, %1"
                             : "+a"(previous), "+m"(*target)
                             : "r"(exchange)
                             : "memory", "cc");
    }
    return previous;
}
#endif

// ----------------------------------------------------------------- globals

int zelk_processor_count(int *count) {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!zelk_os_GetProcessAffinityMask(zelk_os_GetCurrentProcess(), &process_mask, &system_mask))
        return EAGAIN;
    *count = zelk_count_bits(process_mask);
    return 0;
}

int zelk_init_globals() {
    if (zelk_attached) return 1;
    zelk_attached = 1;

    int made = zelk_make_self_key();
    if (made == 0) made = zelk_key_create(&zelk_cleanup_stack_key, nullptr);

    zelk_os_InitializeCriticalSection(&zelk_record_pool_lock);
    zelk_os_InitializeCriticalSection(&zelk_mutex_init_lock);
    zelk_os_InitializeCriticalSection(&zelk_cond_registry_lock);
    zelk_os_InitializeCriticalSection(&zelk_cond_init_lock);
    zelk_os_InitializeCriticalSection(&zelk_rwlock_init_lock);
    zelk_os_InitializeCriticalSection(&zelk_spin_init_lock);

    if (made != 0) zelk_release_globals();
    return zelk_attached;
}

void zelk_release_globals() {
    if (!zelk_attached) return;

    if (zelk_self_key) {
        zelk_self_slot = ZELK_SELF_SLOT_NONE;
        zelk_key_delete(zelk_self_key);
        zelk_self_key = nullptr;
    }
    if (zelk_cleanup_stack_key) {
        zelk_key_delete(zelk_cleanup_stack_key);
        zelk_cleanup_stack_key = nullptr;
    }

    // Only pooled records are freed: records of threads still running, or
    // ended and not yet joined or detached, are out of the pool and untouched.
    // The pool is emptied under its lock and the records (their events and
    // locks too) freed after, so that no other lock is taken under it.
    zelk_os_EnterCriticalSection(&zelk_record_pool_lock);
    zelk_thread_t *record = zelk_record_pool_head;
    zelk_record_pool_head = ZELK_POOL_END;
    zelk_record_pool_tail = ZELK_POOL_END;
    zelk_os_LeaveCriticalSection(&zelk_record_pool_lock);
    while (record != ZELK_POOL_END) {
        zelk_thread_t *next = record->pool_next;
        zelk_record_free(record);
        record = next;
    }

    zelk_signal_release();
    zelk_os_DeleteCriticalSection(&zelk_spin_init_lock);
    zelk_os_DeleteCriticalSection(&zelk_rwlock_init_lock);
    zelk_os_DeleteCriticalSection(&zelk_cond_init_lock);
    zelk_os_DeleteCriticalSection(&zelk_cond_registry_lock);
    zelk_os_DeleteCriticalSection(&zelk_mutex_init_lock);
    zelk_os_DeleteCriticalSection(&zelk_record_pool_lock);

    zelk_attached = 0;
}

// ------------------------------------------------------------- thread end

void zelk_note_main_thread() { zelk_main_thread_id = zelk_os_GetCurrentThreadId(); }


void zelk_thread_end(zelk_thread_t *record) {
    // The thread has ended as far as its code is concerned: a cancel acted on
    // in a destructor (a cancellation point there, or an asynchronous request)
    // would unwind out of the thread's end. A request that comes now is only
    // recorded.
    (void)pthread_mutex_lock(&record->cancel_lock);
    record->cancel_state = PTHREAD_CANCEL_DISABLE;
    (void)pthread_mutex_unlock(&record->cancel_lock);

    zelk_run_key_destructors(record);
    // After the destructors, which may still lock and unlock: what the thread
    // holds now it holds as it ends.
    ZELK_CHECK_THREAD_ENDING(record);
    zelk_robust_owner_ended(record);

    (void)pthread_mutex_lock(&record->cancel_lock);
    record->state = ZELK_STATE_LAST;
    (void)pthread_mutex_unlock(&record->cancel_lock);
    zelk_signal_thread_ends(record);

    // Read after the unlock: pthread_detach sets detach_state only under
    // cancel_lock while the state is not yet ZELK_STATE_LAST, and otherwise
    // reclaims the record itself, so exactly one side releases it.
    if (record->detach_state == PTHREAD_CREATE_DETACHED) {
        zelk_record_release(record->self);
        (void)zelk_os_TlsSetValue(zelk_self_key->slot, nullptr);
    }
}

// ------------------------------------------------------------------ exports

extern "C" {

int pthread_zelk_process_attach_np(void) {
    int attached = zelk_init_globals();
    zelk_probe_machine();
    ZELK_CHECK_ATTACH();
    return attached ? TRUE : FALSE;
}

int pthread_zelk_process_detach_np(void) {
    // An attach that failed has probed all the same: the references it took
    // are given back here too, so that a failed DLL load leaves none behind.
    if (!zelk_attached) {
        zelk_release_modules();
        return TRUE;
    }

    if (zelk_self_key) {
        zelk_thread_t *record = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
        // A joinable record of the calling thread is left for join or detach.
        if (record && record->detach_state == PTHREAD_CREATE_DETACHED) {
            zelk_signal_thread_ends(record);
            zelk_record_release(record->self);
            (void)zelk_os_TlsSetValue(zelk_self_key->slot, nullptr);
        }
    }

    zelk_release_globals();
    zelk_release_modules();
    return TRUE;
}

int pthread_zelk_thread_attach_np(void) { return TRUE; }

int pthread_zelk_thread_detach_np(void) {
    if (!zelk_attached || !zelk_self_key) return TRUE;

    zelk_thread_t *record = static_cast<zelk_thread_t *>(zelk_slot_get(zelk_self_key->slot));
    if (!record) ZELK_CHECK_THREAD_ENDING(nullptr);
    if (!record) return TRUE;  // the thread never needed a record

    // A thread the library started has run its end in its start wrapper: a
    // joinable record waits in ZELK_STATE_LAST for join or detach (which wait
    // for the Windows thread, so the record cannot be recycled meanwhile), a
    // detached one is gone and the slot empty. Only this thread sets LAST.
    if (record->state == ZELK_STATE_LAST) return TRUE;

    zelk_thread_end(record);
    return TRUE;
}

int pthread_zelk_test_features_np(int mask) {
    unsigned wanted = static_cast<unsigned>(mask);
    return (zelk_features & wanted) == wanted ? TRUE : FALSE;
}

int pthread_num_processors_np(void) {
    int count = 1;
    if (zelk_processor_count(&count) != 0) return 1;
    return count;
}

int pthread_setconcurrency(int level) {
    if (level < 0) return EINVAL;
    zelk_concurrency = level;
    return 0;
}

int pthread_getconcurrency(void) { return zelk_concurrency; }

}  // extern "C"

// ------------------------------------------------------------- entry point

#ifndef ZELK_STATIC
// The reserved argument is non-null for a DLL loaded with the process (so the
// attaching thread is the process's first thread) and for a detach because the
// process ends; null for LoadLibrary and FreeLibrary.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (reserved) zelk_note_main_thread();
        return pthread_zelk_process_attach_np();
    case DLL_THREAD_ATTACH:
        return TRUE;
    case DLL_THREAD_DETACH:
        return pthread_zelk_thread_detach_np();
    case DLL_PROCESS_DETACH:
        // The process is ending: every other thread has been killed wherever
        // it was, maybe holding a library lock or a lock a key destructor
        // wants. Nothing is done then (no key destructors run at exit, as with
        // exit() elsewhere); the system takes back memory, handles and slots.
        if (reserved) return TRUE;
        (void)pthread_zelk_thread_detach_np();
        return pthread_zelk_process_detach_np();
    default:
        return TRUE;
    }
}
#endif
