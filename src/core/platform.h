/*
 * The platform layer: the one door from the library to Windows and the C run
 * time. Every kernel, sockets and run-time call the library makes is one of the
 * zelk_os_* routines below, named after the call it makes and taking the same
 * arguments; nothing else in src/ calls Win32 or the C run time directly.
 *
 * In the product build each routine is an inline call of the real thing. In the
 * testing build (ZELK_TESTING) each one also counts itself and consults the
 * fault plan first: a planned failure returns the call's failure value without
 * doing anything. Handles, heap blocks and module references are balanced so
 * that tests can prove that nothing leaks.
 */
#ifndef ZELK_CORE_PLATFORM_H
#define ZELK_CORE_PLATFORM_H

#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <process.h>
#include <setjmp.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timeb.h>
#include <errno.h>
#include <signal.h>

#include "core/testing.h"

#ifdef ZELK_TESTING
// Counts one call of op; true when the fault plan says this call fails.
bool zelk_platform_call(zelk_op op);
void zelk_platform_balance(zelk_resource resource, long delta);
#define ZELK_CALL(op) zelk_platform_call(ZELK_OP_##op)
#define ZELK_BALANCE(resource, delta) zelk_platform_balance(resource, delta)
#else
#define ZELK_CALL(op) false
#define ZELK_BALANCE(resource, delta) ((void)0)
#endif

// The byte the testing build fills freed blocks with.
constexpr int ZELK_FREED_FILL = 0xDD;

// Planned failures report this Windows error, so callers that look see a cause.
constexpr DWORD ZELK_FAULT_ERROR = ERROR_NOT_ENOUGH_MEMORY;

#define ZELK_FAIL_WITH(value)                                                  \
    do {                                                                       \
        SetLastError(ZELK_FAULT_ERROR);                                        \
        return value;                                                          \
    } while (0)

// ------------------------------------------------------------------ events

inline HANDLE zelk_os_CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                                   BOOL initial_state, LPCSTR name) {
    if (ZELK_CALL(CreateEventA)) ZELK_FAIL_WITH(nullptr);
    HANDLE event = CreateEventA(attributes, manual_reset, initial_state, name);
    if (event) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return event;
}
inline BOOL zelk_os_SetEvent(HANDLE event) {
    if (ZELK_CALL(SetEvent)) ZELK_FAIL_WITH(FALSE);
    return SetEvent(event);
}
inline BOOL zelk_os_ResetEvent(HANDLE event) {
    if (ZELK_CALL(ResetEvent)) ZELK_FAIL_WITH(FALSE);
    return ResetEvent(event);
}
inline BOOL zelk_os_CloseHandle(HANDLE handle) {
    if (ZELK_CALL(CloseHandle)) ZELK_FAIL_WITH(FALSE);
    BOOL closed = CloseHandle(handle);
    if (closed) ZELK_BALANCE(ZELK_LIVE_HANDLES, -1);
    return closed;
}

// -------------------------------------------------------------- semaphores

inline HANDLE zelk_os_CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initial,
                                       LONG maximum, LPCSTR name) {
    if (ZELK_CALL(CreateSemaphoreA)) ZELK_FAIL_WITH(nullptr);
    HANDLE semaphore = CreateSemaphoreA(attributes, initial, maximum, name);
    if (semaphore) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return semaphore;
}
inline BOOL zelk_os_ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
    if (ZELK_CALL(ReleaseSemaphore)) ZELK_FAIL_WITH(FALSE);
    return ReleaseSemaphore(semaphore, count, previous);
}

// ------------------------------------------------------------------- waits

inline DWORD zelk_os_WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    if (ZELK_CALL(WaitForSingleObject)) ZELK_FAIL_WITH(WAIT_FAILED);
    return WaitForSingleObject(handle, timeout_ms);
}
inline DWORD zelk_os_WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                                            DWORD timeout_ms) {
    if (ZELK_CALL(WaitForMultipleObjects)) ZELK_FAIL_WITH(WAIT_FAILED);
    return WaitForMultipleObjects(count, handles, wait_all, timeout_ms);
}

// ------------------------------------------------------- critical sections

inline void zelk_os_InitializeCriticalSection(CRITICAL_SECTION *section) {
    (void)ZELK_CALL(InitializeCriticalSection);
    InitializeCriticalSection(section);
}
inline void zelk_os_EnterCriticalSection(CRITICAL_SECTION *section) {
    (void)ZELK_CALL(EnterCriticalSection);
    EnterCriticalSection(section);
}
inline void zelk_os_LeaveCriticalSection(CRITICAL_SECTION *section) {
    (void)ZELK_CALL(LeaveCriticalSection);
    LeaveCriticalSection(section);
}
inline void zelk_os_DeleteCriticalSection(CRITICAL_SECTION *section) {
    (void)ZELK_CALL(DeleteCriticalSection);
    DeleteCriticalSection(section);
}

// ---------------------------------------------------- thread-local storage

inline DWORD zelk_os_TlsAlloc() {
    if (ZELK_CALL(TlsAlloc)) ZELK_FAIL_WITH(TLS_OUT_OF_INDEXES);
    return TlsAlloc();
}
inline BOOL zelk_os_TlsFree(DWORD slot) {
    if (ZELK_CALL(TlsFree)) ZELK_FAIL_WITH(FALSE);
    return TlsFree(slot);
}
// A slot read cannot be made to fail: callers could not tell a failure from null.
inline void *zelk_os_TlsGetValue(DWORD slot) {
    (void)ZELK_CALL(TlsGetValue);
    return TlsGetValue(slot);
}
// The first TLS_MINIMUM_AVAILABLE slots live in the thread's own block (the
// TEB's TlsSlots, a fixed part of the Windows ABI on 32 and 64 bits), where
// TlsGetValue itself reads them. Reading them there is one load and, unlike
// TlsGetValue, writes nothing: the thread's Windows and Sockets last-error
// values stay as they were. Counted as the TlsGetValue it stands for; the
// caller takes TlsGetValue itself for a slot beyond the block.
constexpr DWORD ZELK_TEB_SLOTS = TLS_MINIMUM_AVAILABLE;
static_assert(sizeof(reinterpret_cast<TEB *>(0)->TlsSlots) / sizeof(void *) == ZELK_TEB_SLOTS,
              "the thread block holds the first 64 slots");
// The thread's own block, from its segment register (what NtCurrentTeb reads;
// its header form trips GCC 12's array-bounds warning at every use).
inline TEB *zelk_os_teb() {
    TEB *teb;
#if defined(__x86_64__)
    __asm__("movq %%gs:0x30, %0" : "=r"(teb));
#else
    __asm__("movl %%fs:0x18, %0" : "=r"(teb));
#endif
    return teb;
}
inline void *zelk_os_teb_slot(DWORD slot) {
    (void)ZELK_CALL(TlsGetValue);
    return zelk_os_teb()->TlsSlots[slot];
}
inline BOOL zelk_os_TlsSetValue(DWORD slot, void *value) {
    if (ZELK_CALL(TlsSetValue)) ZELK_FAIL_WITH(FALSE);
    return TlsSetValue(slot, value);
}

// ------------------------------------------------------------ interlocked

inline LONG zelk_os_InterlockedExchange(LONG volatile *target, LONG value) {
    (void)ZELK_CALL(InterlockedExchange);
    return InterlockedExchange(target, value);
}
inline LONG zelk_os_InterlockedExchangeAdd(LONG volatile *target, LONG value) {
    (void)ZELK_CALL(InterlockedExchangeAdd);
    return InterlockedExchangeAdd(target, value);
}
inline LONG zelk_os_InterlockedDecrement(LONG volatile *target) {
    (void)ZELK_CALL(InterlockedDecrement);
    return InterlockedDecrement(target);
}
inline LONG zelk_os_InterlockedIncrement(LONG volatile *target) {
    (void)ZELK_CALL(InterlockedIncrement);
    return InterlockedIncrement(target);
}
// One lock cmpxchg, emitted inline (every processor Windows runs on has it, on
// 32 and 64 bits); full barrier; returns the old value.
inline LONG zelk_os_compare_exchange(LONG volatile *target, LONG exchange, LONG comparand) {
    (void)ZELK_CALL(CompareExchange);
    return __sync_val_compare_and_swap(target, comparand, exchange);
}
// Takes a mutex's lock word (0 free, 1 held, -1 held and contended) when it
// is free, by setting its lowest bit with one lock bts: true when it was 0. A
// held word keeps its value (both held values have that bit set), exactly as
// a compare-exchange from 0 to 1 would leave it, and the instruction costs a
// little less than one. Counted as the compare-exchange it stands for.
inline bool zelk_os_take_free_word(LONG volatile *target) {
    (void)ZELK_CALL(CompareExchange);
    bool was_set;
    __asm__ __volatile__("lock btsl $0, %0" : "+m"(*target), "=@ccc"(was_set) : : "memory");
    return !was_set;
}
// The pause instruction of a spinning wait: it yields the core's resources to
// the other hardware thread and keeps the loop from flooding the memory bus.
// Counted, so that tests can prove a wait spun, or did not, and how far.
inline void zelk_os_pause() {
    (void)ZELK_CALL(pause);
    __builtin_ia32_pause();
}
// The processor's time-stamp counter: how long a spinning wait has lasted,
// without a call. Only differences are used, as a rough clock.
inline unsigned long long zelk_os_cycles() { return __builtin_ia32_rdtsc(); }
// An atomic read: adding 0 returns the current value with a full barrier.
inline LONG zelk_os_atomic_read(LONG volatile *target) {
    return zelk_os_InterlockedExchangeAdd(target, 0);
}
// An atomic read that orders only what follows it: one plain load, since x86
// keeps every load ahead of the loads and stores that come after it, and the
// compiler is kept from moving them ahead. It is enough where the reader needs
// to see what was written before a full-barrier write it pairs with (a word
// set once, as a completed pthread_once); counted as the
// InterlockedExchangeAdd it stands for.
inline LONG zelk_os_atomic_read_acquire(LONG volatile *target) {
    (void)ZELK_CALL(InterlockedExchangeAdd);
    return __atomic_load_n(target, __ATOMIC_ACQUIRE);
}
// Pointer-sized forms, counted as the 32-bit operation they are on i686. On
// x86-64 they are the processor's 64-bit instructions (compiler intrinsics: no
// import).
inline void *zelk_os_InterlockedExchangePointer(void *volatile *target, void *value) {
#ifdef _WIN64
    (void)ZELK_CALL(InterlockedExchange);
    return InterlockedExchangePointer(target, value);
#else
    return reinterpret_cast<void *>(zelk_os_InterlockedExchange(
        reinterpret_cast<LONG volatile *>(target), reinterpret_cast<LONG>(value)));
#endif
}
inline void *zelk_os_atomic_read_pointer(void *volatile *target) {
#ifdef _WIN64
    (void)ZELK_CALL(InterlockedExchangeAdd);
    return reinterpret_cast<void *>(
        InterlockedExchangeAdd64(reinterpret_cast<LONG64 volatile *>(target), 0));
#else
    return reinterpret_cast<void *>(zelk_os_atomic_read(reinterpret_cast<LONG volatile *>(target)));
#endif
}

// ----------------------------------------------------------------- threads

inline DWORD zelk_os_GetCurrentThreadId() {
    (void)ZELK_CALL(GetCurrentThreadId);
    return GetCurrentThreadId();
}
inline HANDLE zelk_os_GetCurrentThread() {
    (void)ZELK_CALL(GetCurrentThread);
    return GetCurrentThread();
}
inline HANDLE zelk_os_GetCurrentProcess() {
    (void)ZELK_CALL(GetCurrentProcess);
    return GetCurrentProcess();
}
inline BOOL zelk_os_DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                    HANDLE *target, DWORD access, BOOL inherit, DWORD options) {
    if (ZELK_CALL(DuplicateHandle)) ZELK_FAIL_WITH(FALSE);
    BOOL duplicated =
        DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
    if (duplicated) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return duplicated;
}
inline int zelk_os_GetThreadPriority(HANDLE thread) {
    if (ZELK_CALL(GetThreadPriority)) ZELK_FAIL_WITH(THREAD_PRIORITY_ERROR_RETURN);
    return GetThreadPriority(thread);
}
inline BOOL zelk_os_SetThreadPriority(HANDLE thread, int priority) {
    if (ZELK_CALL(SetThreadPriority)) ZELK_FAIL_WITH(FALSE);
    return SetThreadPriority(thread, priority);
}
inline DWORD zelk_os_SuspendThread(HANDLE thread) {
    if (ZELK_CALL(SuspendThread)) ZELK_FAIL_WITH((DWORD)-1);
    return SuspendThread(thread);
}
inline DWORD zelk_os_ResumeThread(HANDLE thread) {
    if (ZELK_CALL(ResumeThread)) ZELK_FAIL_WITH((DWORD)-1);
    return ResumeThread(thread);
}
// Only for a thread that was created suspended and never ran.
inline BOOL zelk_os_TerminateThread(HANDLE thread, DWORD exit_code) {
    if (ZELK_CALL(TerminateThread)) ZELK_FAIL_WITH(FALSE);
    return TerminateThread(thread, exit_code);
}
inline BOOL zelk_os_GetThreadContext(HANDLE thread, CONTEXT *context) {
    if (ZELK_CALL(GetThreadContext)) ZELK_FAIL_WITH(FALSE);
    return GetThreadContext(thread, context);
}
inline BOOL zelk_os_SetThreadContext(HANDLE thread, const CONTEXT *context) {
    if (ZELK_CALL(SetThreadContext)) ZELK_FAIL_WITH(FALSE);
    return SetThreadContext(thread, context);
}

// ----------------------------------------------------------------- process

inline BOOL zelk_os_GetProcessAffinityMask(HANDLE process, DWORD_PTR *process_mask,
                                           DWORD_PTR *system_mask) {
    if (ZELK_CALL(GetProcessAffinityMask)) ZELK_FAIL_WITH(FALSE);
    return GetProcessAffinityMask(process, process_mask, system_mask);
}
inline DWORD zelk_os_GetCurrentProcessId() {
    (void)ZELK_CALL(GetCurrentProcessId);
    return GetCurrentProcessId();
}
inline HANDLE zelk_os_OpenProcess(DWORD access, BOOL inherit, DWORD process_id) {
    if (ZELK_CALL(OpenProcess)) ZELK_FAIL_WITH(nullptr);
    HANDLE process = OpenProcess(access, inherit, process_id);
    if (process) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return process;
}

// ----------------------------------------------------------------- modules

inline HMODULE zelk_os_LoadLibraryA(LPCSTR name) {
    if (ZELK_CALL(LoadLibraryA)) ZELK_FAIL_WITH(nullptr);
    HMODULE module = LoadLibraryA(name);
    if (module) ZELK_BALANCE(ZELK_LIVE_MODULES, 1);
    return module;
}
inline FARPROC zelk_os_GetProcAddress(HMODULE module, LPCSTR name) {
    if (ZELK_CALL(GetProcAddress)) ZELK_FAIL_WITH(nullptr);
    return GetProcAddress(module, name);
}
inline BOOL zelk_os_FreeLibrary(HMODULE module) {
    if (ZELK_CALL(FreeLibrary)) ZELK_FAIL_WITH(FALSE);
    BOOL freed = FreeLibrary(module);
    if (freed) ZELK_BALANCE(ZELK_LIVE_MODULES, -1);
    return freed;
}

// ------------------------------------------- thread names, named semaphores

// A module the process has loaded already; takes no reference.
inline HMODULE zelk_os_GetModuleHandleA(LPCSTR name) {
    if (ZELK_CALL(GetModuleHandleA)) ZELK_FAIL_WITH(nullptr);
    return GetModuleHandleA(name);
}
inline int zelk_os_MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length,
                                       LPWSTR wide, int wide_length) {
    if (ZELK_CALL(MultiByteToWideChar)) ZELK_FAIL_WITH(0);
    return MultiByteToWideChar(code_page, flags, text, length, wide, wide_length);
}
// KERNEL32's SetThreadDescription, looked up at run time (Windows 10 1607 on).
typedef HRESULT(WINAPI *zelk_set_thread_description_fn)(HANDLE thread, PCWSTR description);
inline HRESULT zelk_os_SetThreadDescription(zelk_set_thread_description_fn routine, HANDLE thread,
                                            PCWSTR description) {
    if (ZELK_CALL(SetThreadDescription)) ZELK_FAIL_WITH(E_OUTOFMEMORY);
    return routine(thread, description);
}
inline HANDLE zelk_os_CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCSTR name) {
    if (ZELK_CALL(CreateMutexA)) ZELK_FAIL_WITH(nullptr);
    HANDLE mutex = CreateMutexA(attributes, owned, name);
    if (mutex) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return mutex;
}
inline BOOL zelk_os_ReleaseMutex(HANDLE mutex) {
    if (ZELK_CALL(ReleaseMutex)) ZELK_FAIL_WITH(FALSE);
    return ReleaseMutex(mutex);
}
inline HANDLE zelk_os_OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name) {
    if (ZELK_CALL(OpenSemaphoreA)) ZELK_FAIL_WITH(nullptr);
    HANDLE semaphore = OpenSemaphoreA(access, inherit, name);
    if (semaphore) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return semaphore;
}
// NTDLL's NtQuerySemaphore, looked up at run time: the one way to read a
// Windows semaphore's count without changing it. Class 0 fills
// {current count, maximum count}.
typedef LONG(WINAPI *zelk_query_semaphore_fn)(HANDLE semaphore, int info_class, void *info,
                                              ULONG info_length, ULONG *returned);
inline LONG zelk_os_NtQuerySemaphore(zelk_query_semaphore_fn routine, HANDLE semaphore,
                                     LONG counts[2]) {
    if (ZELK_CALL(NtQuerySemaphore)) ZELK_FAIL_WITH(static_cast<LONG>(0xC0000017));
    return routine(semaphore, 0, counts, 2 * sizeof(LONG), nullptr);
}
inline HANDLE zelk_os_CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes,
                                         DWORD protect, DWORD size_high, DWORD size_low,
                                         LPCSTR name) {
    if (ZELK_CALL(CreateFileMappingA)) ZELK_FAIL_WITH(nullptr);
    HANDLE mapping = CreateFileMappingA(file, attributes, protect, size_high, size_low, name);
    if (mapping) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return mapping;
}
inline void *zelk_os_InterlockedCompareExchangePointer(void *volatile *target, void *exchange,
                                                       void *comparand) {
    (void)ZELK_CALL(InterlockedCompareExchangePointer);
    return InterlockedCompareExchangePointer(target, exchange, comparand);
}
// Views are balanced as handles: each one must be unmapped.
inline void *zelk_os_MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                                   DWORD offset_low, SIZE_T size) {
    if (ZELK_CALL(MapViewOfFile)) ZELK_FAIL_WITH(nullptr);
    void *view = MapViewOfFile(mapping, access, offset_high, offset_low, size);
    if (view) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return view;
}
inline BOOL zelk_os_UnmapViewOfFile(const void *view) {
    if (ZELK_CALL(UnmapViewOfFile)) ZELK_FAIL_WITH(FALSE);
    BOOL unmapped = UnmapViewOfFile(view);
    if (unmapped) ZELK_BALANCE(ZELK_LIVE_HANDLES, -1);
    return unmapped;
}

// ------------------------------------------------------- address waits

// Sleeping on an address: WaitOnAddress, WakeByAddressSingle and
// WakeByAddressAll (Windows 8 and later; wine implements them without a
// round trip to its server). Looked up at attach (core/entry.cpp), never
// imported; the pointers are null where the system has none, and then no
// record sleeps this way.
typedef BOOL(WINAPI *zelk_wait_on_address_fn)(volatile void *address, void *compare,
                                              SIZE_T size, DWORD timeout_ms);
typedef void(WINAPI *zelk_wake_by_address_fn)(void *address);
extern zelk_wait_on_address_fn zelk_wait_on_address_routine;
extern zelk_wake_by_address_fn zelk_wake_single_routine;
extern zelk_wake_by_address_fn zelk_wake_all_routine;

// Sleeps while *address still holds the size bytes at compare, at most
// timeout_ms; TRUE when woken (or spuriously), FALSE with ERROR_TIMEOUT
// when the time ran out. A planned failure returns FALSE with another error.
inline BOOL zelk_os_WaitOnAddress(volatile void *address, void *compare, SIZE_T size,
                                  DWORD timeout_ms) {
    if (ZELK_CALL(WaitOnAddress)) ZELK_FAIL_WITH(FALSE);
    return zelk_wait_on_address_routine(address, compare, size, timeout_ms);
}
// The wakes return nothing and cannot fail, so they cannot be made to.
inline void zelk_os_WakeByAddressSingle(void *address) {
    (void)ZELK_CALL(WakeByAddressSingle);
    zelk_wake_single_routine(address);
}
inline void zelk_os_WakeByAddressAll(void *address) {
    (void)ZELK_CALL(WakeByAddressAll);
    zelk_wake_all_routine(address);
}
// 64-bit words of the address waits, on both targets (cmpxchg8b on i686):
// counted as the 32-bit operations they stand for.
inline LONG64 zelk_os_compare_exchange64(LONG64 volatile *target, LONG64 exchange,
                                         LONG64 comparand) {
    (void)ZELK_CALL(CompareExchange);
    return __sync_val_compare_and_swap(target, comparand, exchange);
}
inline LONG64 zelk_os_exchange_add64(LONG64 volatile *target, LONG64 value) {
    (void)ZELK_CALL(InterlockedExchangeAdd);
    return __sync_fetch_and_add(target, value);
}
// An atomic read of a 64-bit word (a plain load is not one on i686).
inline LONG64 zelk_os_atomic_read64(LONG64 volatile *target) {
    return zelk_os_compare_exchange64(target, 0, 0);
}
// Testing build only: the environment variable that picks the default way to sleep.
inline DWORD zelk_os_GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    if (ZELK_CALL(GetEnvironmentVariableA)) ZELK_FAIL_WITH(0);
    return GetEnvironmentVariableA(name, buffer, size);
}

// ----------------------------------------------------------------- signals

// Adds or removes a console control handler; Windows calls the handlers on a
// thread of its own, the last one added first.
inline BOOL zelk_os_SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (ZELK_CALL(SetConsoleCtrlHandler)) ZELK_FAIL_WITH(FALSE);
    return SetConsoleCtrlHandler(routine, add);
}
// The run time's raise: runs the handler signal() gave for sig (or its
// default action) on the calling thread; non-zero for a signal it refuses.
inline int zelk_os_raise(int sig) {
    if (ZELK_CALL(raise)) return -1;
    return raise(sig);
}

// ------------------------------------------------------------------- other

inline void zelk_os_Sleep(DWORD ms) {
    (void)ZELK_CALL(Sleep);
    Sleep(ms);
}
inline DWORD zelk_os_GetLastError() {
    (void)ZELK_CALL(GetLastError);
    return GetLastError();
}
inline void zelk_os_SetLastError(DWORD error) {
    (void)ZELK_CALL(SetLastError);
    SetLastError(error);
}

// Windows Sockets, imported from WSOCK32 by ordinal (111 and 112): used only to
// save and restore the thread's sockets error value around slot reads.
extern "C" int WINAPI WSAGetLastError(void);
extern "C" void WINAPI WSASetLastError(int error);
inline int zelk_os_WSAGetLastError() {
    (void)ZELK_CALL(WSAGetLastError);
    return WSAGetLastError();
}
inline void zelk_os_WSASetLastError(int error) {
    (void)ZELK_CALL(WSASetLastError);
    WSASetLastError(error);
}

// ------------------------------------------------------------------ clocks

inline BOOL zelk_os_QueryPerformanceCounter(LARGE_INTEGER *counter) {
    if (ZELK_CALL(QueryPerformanceCounter)) ZELK_FAIL_WITH(FALSE);
    return QueryPerformanceCounter(counter);
}
inline BOOL zelk_os_QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
    if (ZELK_CALL(QueryPerformanceFrequency)) ZELK_FAIL_WITH(FALSE);
    return QueryPerformanceFrequency(frequency);
}
// Neither system-time read can fail, so neither can be made to.
inline void zelk_os_GetSystemTimeAsFileTime(FILETIME *now) {
    (void)ZELK_CALL(GetSystemTimeAsFileTime);
    GetSystemTimeAsFileTime(now);
}
// Windows 8 and later; looked up at run time, so called through the pointer found.
typedef void(WINAPI *zelk_precise_time_fn)(FILETIME *now);
inline void zelk_os_GetSystemTimePreciseAsFileTime(zelk_precise_time_fn routine, FILETIME *now) {
    (void)ZELK_CALL(GetSystemTimePreciseAsFileTime);
    routine(now);
}
inline BOOL zelk_os_GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit,
                                    FILETIME *kernel, FILETIME *user) {
    if (ZELK_CALL(GetProcessTimes)) ZELK_FAIL_WITH(FALSE);
    return GetProcessTimes(process, creation, exit, kernel, user);
}
inline BOOL zelk_os_GetThreadTimes(HANDLE thread, FILETIME *creation, FILETIME *exit,
                                   FILETIME *kernel, FILETIME *user) {
    if (ZELK_CALL(GetThreadTimes)) ZELK_FAIL_WITH(FALSE);
    return GetThreadTimes(thread, creation, exit, kernel, user);
}
inline BOOL zelk_os_GetSystemTimeAdjustment(DWORD *adjustment, DWORD *increment, BOOL *disabled) {
    if (ZELK_CALL(GetSystemTimeAdjustment)) ZELK_FAIL_WITH(FALSE);
    return GetSystemTimeAdjustment(adjustment, increment, disabled);
}
inline HANDLE zelk_os_OpenThread(DWORD access, BOOL inherit, DWORD thread_id) {
    if (ZELK_CALL(OpenThread)) ZELK_FAIL_WITH(nullptr);
    HANDLE thread = OpenThread(access, inherit, thread_id);
    if (thread) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return thread;
}

// ------------------------------------------------- the process's threads

inline HANDLE zelk_os_CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
    if (ZELK_CALL(CreateToolhelp32Snapshot)) ZELK_FAIL_WITH(INVALID_HANDLE_VALUE);
    HANDLE snapshot = CreateToolhelp32Snapshot(flags, process_id);
    if (snapshot != INVALID_HANDLE_VALUE) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return snapshot;
}
inline BOOL zelk_os_Thread32First(HANDLE snapshot, THREADENTRY32 *entry) {
    if (ZELK_CALL(Thread32First)) ZELK_FAIL_WITH(FALSE);
    return Thread32First(snapshot, entry);
}
inline BOOL zelk_os_Thread32Next(HANDLE snapshot, THREADENTRY32 *entry) {
    if (ZELK_CALL(Thread32Next)) ZELK_FAIL_WITH(FALSE);
    return Thread32Next(snapshot, entry);
}

// ------------------------------------------------------------ thread start

// Publishes a pointer-sized word to a thread that may already be reading it:
// one xchg, a full barrier on both architectures. Counted as an operation of
// its own (not as InterlockedExchange).
inline void zelk_os_publish(void *volatile *target, void *value) {
    (void)ZELK_CALL(publish);
    (void)InterlockedExchangePointer(target, value);
}

// ------------------------------------------- stacks, affinity, scheduling

inline SIZE_T zelk_os_VirtualQuery(const void *address, MEMORY_BASIC_INFORMATION *info,
                                   SIZE_T length) {
    if (ZELK_CALL(VirtualQuery)) ZELK_FAIL_WITH(0);
    return VirtualQuery(address, info, length);
}
inline DWORD_PTR zelk_os_SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    if (ZELK_CALL(SetThreadAffinityMask)) ZELK_FAIL_WITH(0);
    return SetThreadAffinityMask(thread, mask);
}
// KERNEL32's GetCurrentProcessorNumber, looked up at run time (Vista and later).
typedef DWORD(WINAPI *zelk_current_processor_fn)(void);
inline DWORD zelk_os_GetCurrentProcessorNumber(zelk_current_processor_fn routine) {
    (void)ZELK_CALL(GetCurrentProcessorNumber);
    return routine();
}

// What the system's thread start does with an exception that nothing on the
// thread's stack handled; the outermost frame of a stack of the caller's does
// the same (core/stacks.cpp).
inline LONG zelk_os_UnhandledExceptionFilter(EXCEPTION_POINTERS *exception) {
    (void)ZELK_CALL(UnhandledExceptionFilter);
    return UnhandledExceptionFilter(exception);
}
inline BOOL zelk_os_TerminateProcess(HANDLE process, UINT exit_code) {
    if (ZELK_CALL(TerminateProcess)) ZELK_FAIL_WITH(FALSE);
    return TerminateProcess(process, exit_code);
}

#if defined(__x86_64__)
// Runs body(argument) on the memory [low, low + size), a stack of the caller's,
// and returns on the calling stack when body returns. For that time the thread
// information block describes the caller's stack alone (core/stacks.cpp says
// why); it is restored before the return. Nothing fails: the memory is the
// caller's, committed and writable.
void zelk_os_run_on_stack(char *low, size_t size, void (*body)(void *), void *argument);
#endif

// ------------------------------------------------------------ C run time

inline void *zelk_os_malloc(size_t size) {
    if (ZELK_CALL(malloc)) return nullptr;
    void *block = malloc(size);
    if (block) ZELK_BALANCE(ZELK_LIVE_MEMORY, 1);
    return block;
}
inline void *zelk_os_calloc(size_t count, size_t size) {
    if (ZELK_CALL(calloc)) return nullptr;
    void *block = calloc(count, size);
    if (block) ZELK_BALANCE(ZELK_LIVE_MEMORY, 1);
    return block;
}
inline void zelk_os_free(void *block) {
    (void)ZELK_CALL(free);
    if (block) ZELK_BALANCE(ZELK_LIVE_MEMORY, -1);
#ifdef ZELK_TESTING
    // The testing build fills every block it frees, so that a late read of a
    // freed record gives a wrong value in a test rather than passing by luck.
    if (block) memset(block, ZELK_FREED_FILL, _msize(block));
#endif
    free(block);
}
// sem_ and sched_ functions report through the run time's per-thread errno.
inline void zelk_os_set_errno(int error) {
    (void)ZELK_CALL(set_errno);
    errno = error;
}
inline int zelk_os_get_errno() { return errno; }

typedef unsigned(__stdcall *zelk_os_thread_routine)(void *);
// A non-zero stack_size is the thread's reservation when flags carry
// STACK_SIZE_PARAM_IS_A_RESERVATION, its first commit otherwise.
inline uintptr_t zelk_os_beginthreadex(unsigned stack_size, zelk_os_thread_routine routine,
                                       void *argument, unsigned flags, unsigned *thread_id) {
    if (ZELK_CALL(beginthreadex)) ZELK_FAIL_WITH(0);
    uintptr_t thread = _beginthreadex(nullptr, stack_size, routine, argument, flags, thread_id);
    if (thread) ZELK_BALANCE(ZELK_LIVE_HANDLES, 1);
    return thread;
}
[[noreturn]] static inline void zelk_os_endthreadex(unsigned exit_code) {
    (void)ZELK_CALL(endthreadex);
    _endthreadex(exit_code);
    __builtin_unreachable();
}
// setjmp must run in the frame that longjmp returns to, so it is a macro here.
// On i386 mingw it expands to _setjmp3(buffer, NULL).
//
// On x86-64 mingw's setjmp macro passes the frame address, and msvcrt's longjmp
// then unwinds through the frames in between (RtlUnwindEx, running their
// unwind handlers). The library passes no frame instead: longjmp then only
// restores the saved registers, as on i686. Leaving the frames is safe without
// an unwind, since x64 exception handling is table-based and keeps no
// per-frame chain that could be left pointing into the dead stack; and it is
// the only safe road for an asynchronous cancel, whose redirected frame has no
// return address an unwinder could follow. Destructors of C++ objects in the
// frames left therefore do not run on either architecture.
#ifdef _WIN64
#define zelk_os_setjmp(buffer) ((void)ZELK_CALL(setjmp), _setjmp((buffer), nullptr))
#else
#define zelk_os_setjmp(buffer) ((void)ZELK_CALL(setjmp), setjmp(buffer))
#endif
[[noreturn]] static inline void zelk_os_longjmp(jmp_buf buffer, int code) {
    (void)ZELK_CALL(longjmp);
    longjmp(buffer, code);
}
inline void zelk_os_ftime(struct _timeb *now) {
    (void)ZELK_CALL(ftime);
    _ftime(now);
}
[[noreturn]] static inline void zelk_os_exit(int status) {
    (void)ZELK_CALL(exit);
    exit(status);
}

// ------------------------------------------------- the checked build's own

// What the checker of the checked build (src/check) calls. These calls are
// the checker's, not the library's: the testing build neither counts them nor
// fails them, so that a checked testing build counts and fails exactly what
// the release build does. Nothing else calls them.
#ifdef ZELK_CHECKED
inline DWORD zelk_os_check_GetCurrentThreadId() { return GetCurrentThreadId(); }
inline DWORD zelk_os_check_TlsAlloc() { return TlsAlloc(); }
inline void *zelk_os_check_TlsGetValue(DWORD slot) {
    if (slot < ZELK_TEB_SLOTS) return zelk_os_teb()->TlsSlots[slot];
    DWORD error = GetLastError();  // TlsGetValue clears it
    void *value = TlsGetValue(slot);
    SetLastError(error);
    return value;
}
inline BOOL zelk_os_check_TlsSetValue(DWORD slot, void *value) { return TlsSetValue(slot, value); }
inline void zelk_os_check_InitializeCriticalSection(CRITICAL_SECTION *section) {
    InitializeCriticalSection(section);
}
inline void zelk_os_check_EnterCriticalSection(CRITICAL_SECTION *section) {
    EnterCriticalSection(section);
}
inline void zelk_os_check_LeaveCriticalSection(CRITICAL_SECTION *section) {
    LeaveCriticalSection(section);
}
inline USHORT zelk_os_check_RtlCaptureStackBackTrace(ULONG skip, ULONG count, void **frames) {
    return RtlCaptureStackBackTrace(skip, count, frames, nullptr);
}
// The module an address lies in, without a reference; null when none.
inline HMODULE zelk_os_check_module_of(const void *address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return nullptr;
    return module;
}
// Keeps the module of an address loaded until the process ends.
inline void zelk_os_check_pin_module(const void *address) {
    HMODULE module = nullptr;
    (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             static_cast<LPCSTR>(address), &module);
}
inline DWORD zelk_os_check_GetModuleFileNameA(HMODULE module, char *name, DWORD size) {
    return GetModuleFileNameA(module, name, size);
}
// Standard error as the process has it; null or INVALID_HANDLE_VALUE when none.
inline HANDLE zelk_os_check_standard_error() { return GetStdHandle(STD_ERROR_HANDLE); }
inline BOOL zelk_os_check_WriteFile(HANDLE file, const void *bytes, DWORD length) {
    DWORD written = 0;
    return WriteFile(file, bytes, length, &written, nullptr);
}
inline void zelk_os_check_OutputDebugStringA(const char *text) { OutputDebugStringA(text); }
inline DWORD zelk_os_check_GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    return GetEnvironmentVariableA(name, buffer, size);
}
inline BOOL zelk_os_check_QueryPerformanceCounter(LARGE_INTEGER *counter) {
    return QueryPerformanceCounter(counter);
}
inline BOOL zelk_os_check_QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
    return QueryPerformanceFrequency(frequency);
}
inline void zelk_os_check_Sleep(DWORD ms) { Sleep(ms); }
inline HANDLE zelk_os_check_CreateThread(LPTHREAD_START_ROUTINE routine, void *argument,
                                         DWORD *thread_id) {
    return CreateThread(nullptr, 64 * 1024, routine, argument, STACK_SIZE_PARAM_IS_A_RESERVATION,
                        thread_id);
}
inline BOOL zelk_os_check_CloseHandle(HANDLE handle) { return CloseHandle(handle); }
// A manual-reset event, not signalled.
inline HANDLE zelk_os_check_CreateEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }
inline BOOL zelk_os_check_SetEvent(HANDLE event) { return SetEvent(event); }
inline DWORD zelk_os_check_WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return WaitForSingleObject(handle, timeout_ms);
}
// True while the calling thread holds the loader lock (it runs a DllMain, a
// TLS callback or what they call): no new thread runs before it lets go. The
// lock is the one the process block's LoaderLock field points at (offset 0xA0
// on x86, 0x110 on x86-64, fixed by the Windows ABI; wine keeps it there too).
inline bool zelk_os_check_in_loader() {
    const char *peb = reinterpret_cast<const char *>(zelk_os_teb()->ProcessEnvironmentBlock);
#if defined(__x86_64__)
    constexpr size_t loader_lock_at = 0x110;
#else
    constexpr size_t loader_lock_at = 0xA0;
#endif
    const RTL_CRITICAL_SECTION *lock = *reinterpret_cast<RTL_CRITICAL_SECTION *const *>(peb + loader_lock_at);
    return lock && static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(lock->OwningThread)) == GetCurrentThreadId();
}
inline int zelk_os_check_atexit(void (*routine)()) { return atexit(routine); }
#endif

#endif // ZELK_CORE_PLATFORM_H
