/*
 * Controls of the testing build (zelk-testing.dll), for tests only: per-operation
 * counters of every platform call and a fault plan that makes chosen calls fail.
 * The product DLL exports none of these.
 *
 * Counters and the fault plan are process-wide; a test that uses them runs its
 * measured section on one thread, or accepts what other threads add.
 */
#ifndef ZELK_TESTING_H
#define ZELK_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every platform operation, with its kind: K kernel (KERNEL32, not interlocked),
 * I interlocked, S sockets (WSOCK32), C C run time, T clock reads (KERNEL32
 * queries of the system time and the performance counter, which read shared
 * memory or the processor's counter and wait for nothing). */
#define ZELK_PLATFORM_OPS(X)                                                   \
    X(CreateEventA, K) X(SetEvent, K) X(ResetEvent, K) X(CloseHandle, K)       \
    X(CreateSemaphoreA, K) X(ReleaseSemaphore, K)                              \
    X(WaitForSingleObject, K) X(WaitForMultipleObjects, K)                     \
    X(InitializeCriticalSection, K) X(EnterCriticalSection, K)                 \
    X(LeaveCriticalSection, K) X(DeleteCriticalSection, K)                     \
    X(TlsAlloc, K) X(TlsFree, K) X(TlsGetValue, K) X(TlsSetValue, K)           \
    X(GetCurrentThreadId, K) X(GetCurrentThread, K) X(GetCurrentProcess, K)    \
    X(DuplicateHandle, K) X(GetThreadPriority, K) X(SetThreadPriority, K)      \
    X(SuspendThread, K) X(ResumeThread, K) X(GetThreadContext, K)              \
    X(SetThreadContext, K) X(GetProcessAffinityMask, K)                        \
    X(TerminateThread, K)                                                      \
    X(GetCurrentProcessId, K) X(OpenProcess, K) X(LoadLibraryA, K)             \
    X(GetProcAddress, K) X(FreeLibrary, K) X(Sleep, K) X(GetLastError, K)      \
    X(SetLastError, K)                                                         \
    X(InterlockedExchange, I) X(InterlockedExchangeAdd, I)                     \
    X(InterlockedDecrement, I) X(InterlockedIncrement, I)                      \
    X(CompareExchange, I) X(pause, I)                                          \
    X(WSAGetLastError, S) X(WSASetLastError, S)                                \
    X(malloc, C) X(calloc, C) X(free, C) X(set_errno, C)                       \
    X(beginthreadex, C) X(endthreadex, C) X(setjmp, C) X(longjmp, C)           \
    X(ftime, C) X(exit, C)                                                     \
    ZELK_PLATFORM_OPS_NAMES(X) ZELK_PLATFORM_OPS_CLOCKS(X) ZELK_PLATFORM_OPS_STACKS(X) \
    ZELK_PLATFORM_OPS_PROCESS_END(X) ZELK_PLATFORM_OPS_THREAD_START(X)         \
    ZELK_PLATFORM_OPS_ADDRESS(X) ZELK_PLATFORM_OPS_SIGNALS(X)

/* Thread names and named semaphores. */
#define ZELK_PLATFORM_OPS_NAMES(X)                                             \
    X(GetModuleHandleA, K) X(MultiByteToWideChar, K)                           \
    X(SetThreadDescription, K) X(CreateMutexA, K) X(ReleaseMutex, K)           \
    X(OpenSemaphoreA, K) X(NtQuerySemaphore, K) X(CreateFileMappingA, K)       \
    X(MapViewOfFile, K) X(UnmapViewOfFile, K)           \
    X(InterlockedCompareExchangePointer, I)

/* Clocks and CPU times. */
#define ZELK_PLATFORM_OPS_CLOCKS(X)                                            \
    X(QueryPerformanceCounter, T) X(QueryPerformanceFrequency, T)              \
    X(GetSystemTimeAsFileTime, T) X(GetSystemTimePreciseAsFileTime, T)         \
    X(GetProcessTimes, K) X(GetThreadTimes, K) X(OpenThread, K)                \
    X(GetSystemTimeAdjustment, K)

/* Stacks (with the outermost handler of a thread on a stack of the caller's),
 * affinity and the scheduling queries. */
#define ZELK_PLATFORM_OPS_STACKS(X)                                            \
    X(VirtualQuery, K) X(SetThreadAffinityMask, K)                             \
    X(GetCurrentProcessorNumber, K)                                            \
    X(UnhandledExceptionFilter, K) X(TerminateProcess, K)

/* The start of a thread: its creator publishes the new thread's handle (an
 * exchange of its own, so that a test can hold the creator just before it). */
#define ZELK_PLATFORM_OPS_THREAD_START(X) X(publish, I)

/* The end of the main thread: the process's threads listed, to wait for them. */
#define ZELK_PLATFORM_OPS_PROCESS_END(X)                                       \
    X(CreateToolhelp32Snapshot, K) X(Thread32First, K) X(Thread32Next, K)

/* Sleeping on an address (looked up at run time) and, in the testing build
 * only, the environment variable that picks how the library sleeps. */
#define ZELK_PLATFORM_OPS_ADDRESS(X)                                           \
    X(WaitOnAddress, K) X(WakeByAddressSingle, K) X(WakeByAddressAll, K)       \
    X(GetEnvironmentVariableA, K)

/* Signals: the console's control handler, and the run time's raise for a
 * signal a thread delivers to itself. */
#define ZELK_PLATFORM_OPS_SIGNALS(X) X(SetConsoleCtrlHandler, K) X(raise, C)

enum zelk_op {
#define ZELK_OP_ENUM(name, kind) ZELK_OP_##name,
    ZELK_PLATFORM_OPS(ZELK_OP_ENUM)
#undef ZELK_OP_ENUM
    ZELK_OP_COUNT
};

enum zelk_op_kind { ZELK_KIND_K, ZELK_KIND_I, ZELK_KIND_S, ZELK_KIND_C, ZELK_KIND_T };

/* What the testing build keeps a live balance of. */
enum zelk_resource {
    ZELK_LIVE_MEMORY,  /* blocks from malloc/calloc not yet freed */
    ZELK_LIVE_HANDLES, /* events, semaphores, thread and process handles not yet closed */
    ZELK_LIVE_MODULES  /* LoadLibraryA references not yet freed */
};

#if defined(ZELK_TESTING_IMPORT)
#define ZELK_TESTING_API __declspec(dllimport)
#else
#define ZELK_TESTING_API
#endif

/* Clears every counter and the whole fault plan (live balances are kept). */
ZELK_TESTING_API void zelk_testing_reset(void);
/* Calls of one operation since the last reset, failed ones included. */
ZELK_TESTING_API long zelk_testing_count(int op);
/* Calls of every operation of one kind since the last reset. */
ZELK_TESTING_API long zelk_testing_count_kind(int kind);
/* Fault plan: calls nth .. nth+times-1 of op, counted from now (the next call
 * is 1), fail without doing anything. times 0 clears the plan for op. */
ZELK_TESTING_API void zelk_testing_fail(int op, long nth, long times);
/* Restricts the fault plan to calls made on one thread (0: any thread). */
ZELK_TESTING_API void zelk_testing_fail_only_on_thread(unsigned long thread_id);
/* How many calls the fault plan has failed since the last reset. */
ZELK_TESTING_API long zelk_testing_failed(void);
ZELK_TESTING_API long zelk_testing_live(int resource);
ZELK_TESTING_API const char *zelk_testing_op_name(int op);
/* Reads a process-wide word of the library: "attached", "multiprocessor",
 * "features", "pool_length", "cond_registry_length", "spin_turns",
 * "address_waits" (1 while new records sleep on an address); and what the
 * pooled records keep for their next threads: "pool_handles" (cancel events
 * and their locks' events), "pool_blocks" (the records and their locks'
 * records). -1 for an unknown name. */
ZELK_TESTING_API long zelk_testing_global(const char *name);
/* Moves the wall clock the library reads (CLOCK_REALTIME and every realtime
 * deadline) by ms milliseconds from now on, as a change of the system clock
 * would; the monotonic clock is not moved. Adds to earlier shifts. */
ZELK_TESTING_API void zelk_testing_shift_realtime(long ms);
/* Sets the turns a wait may spin before it sleeps (0: none, as on one
 * processor) and returns the previous value. */
ZELK_TESTING_API long zelk_testing_set_spin_turns(long turns);

/* How mutexes and semaphores made from now on sleep: 1 on an address
 * (WaitOnAddress), 0 on a kernel object. 1 is refused (the setting stays 0)
 * when the system has no WaitOnAddress. Returns the previous setting. Records
 * made earlier keep the way they were made with. The default comes from the
 * environment variable ZELK_TESTING_WAITS at attach ("kernel" or "address");
 * without it the library chooses as the product DLL does. */
ZELK_TESTING_API int zelk_testing_set_address_waits(int on);

/* Hold: call nth of op (counted from now, made on the given thread, 0: any)
 * sets the event `reached`, then waits (at most 60 s) for the event `release`
 * before it goes on. The hold comes after the caller has worked out the
 * call's arguments, so a test can freeze a thread between reading what it
 * will pass and making the call. One hold at a time; reset clears it. */
ZELK_TESTING_API void zelk_testing_hold(int op, long nth, unsigned long thread_id, void *reached,
                                        void *release);
/* A console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT...)
 * handed to the library as its console handler would be, on the calling
 * thread: 1 when the library took it as a signal, 0 when it would pass it on
 * to the next handler. */
ZELK_TESTING_API int zelk_testing_console_event(unsigned long event);
/* Jitter: every `every`-th call of op (counted since the last reset, on any
 * thread) first sleeps for a millisecond, after the caller has worked out the
 * call's arguments; 0 stops it. It widens the moments between a thread's
 * steps, so that stress tests meet rare orders of events often. */
ZELK_TESTING_API void zelk_testing_jitter(int op, long every);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_TESTING_H */
