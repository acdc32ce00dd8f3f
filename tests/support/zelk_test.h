// Shared helpers of the test programs. Catch2 assertions are not thread-safe:
// worker threads record what they saw in plain fields, and the main thread
// asserts after joining. Every wait here is bounded, so a hang becomes a failure.
#ifndef ZELK_TEST_H
#define ZELK_TEST_H

#include <windows.h>
#include <process.h>
#include <string.h>
#include <sys/timeb.h>

#include <string>

#include <pthread.h>

#define ZELK_TESTING_IMPORT
#include "core/testing.h"

// The longest any test waits for something that should happen at once.
constexpr DWORD ZT_PATIENCE_MS = 10000;

// What attach finds in KERNEL32 on this architecture. 32-bit KERNEL32 exports
// InterlockedCompareExchange: the library uses it, sets feature bit 1 and keeps
// one reference on KERNEL32. 64-bit KERNEL32 has no such export (an intrinsic
// there): the library uses its built-in cmpxchg, the bit reads 0 and no
// reference is kept.
#ifdef _WIN64
constexpr long ZT_KERNEL_CAS_FEATURE = 0;
constexpr long ZT_KERNEL_CAS_MODULES = 0;
#else
constexpr long ZT_KERNEL_CAS_FEATURE = ZELK_FEATURE_KERNEL_COMPARE_EXCHANGE;
constexpr long ZT_KERNEL_CAS_MODULES = 1;
#endif

// An absolute deadline ms milliseconds from now on the wall clock.
inline struct timespec zt_deadline_in_ms(long long ms) {
    struct __timeb64 now;
    _ftime64(&now);
    long long total = (long long)now.time * 1000 + now.millitm + ms;
    struct timespec deadline;
    deadline.tv_sec = (time_t)(total / 1000);
    deadline.tv_nsec = (long)((total % 1000) * 1000000);
    if (deadline.tv_nsec < 0) {
        deadline.tv_nsec += 1000000000;
        deadline.tv_sec -= 1;
    }
    return deadline;
}

inline long long zt_now_ms() {
    struct __timeb64 now;
    _ftime64(&now);
    return (long long)now.time * 1000 + now.millitm;
}

// Nanoseconds of a struct timespec and back, and a clock read in nanoseconds.
inline long long zt_ns_of(const struct timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }

inline struct timespec zt_timespec_of(long long ns) {
    struct timespec t;
    t.tv_sec = (time_t)(ns / 1000000000LL);
    t.tv_nsec = (long)(ns % 1000000000LL);
    return t;
}

inline long long zt_now_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return zt_ns_of(t);
}

// A thread the library did not start (like the main thread or one started by
// other code). Returns its Windows handle; close it with CloseHandle.
inline HANDLE zt_start_foreign_thread(unsigned(__stdcall *routine)(void *), void *argument) {
    return (HANDLE)_beginthreadex(nullptr, 0, routine, argument, 0, nullptr);
}

// The path of the program called name in this test program's folder, where
// the build puts a test's child programs; "" when it cannot be formed.
inline std::string zt_program_beside(const char *name) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    char *slash = strrchr(path, '\\');
    if (!slash) return "";
    slash[1] = 0;
    return std::string(path) + name;
}

// CreateProcessA for a child program of a test, tried again when it fails:
// under heavy load wine now and then cannot start a process at all (the same
// failure that wine-run retries for the test programs themselves). At most
// three more tries, a little later each time; the result is the last try's,
// and a child that started and then failed or hung is never started again.
inline BOOL zt_create_process(const char *path, char *command, BOOL inherit_handles, DWORD flags,
                              STARTUPINFOA *startup, PROCESS_INFORMATION *process) {
    for (DWORD attempt = 0;; ++attempt) {
        if (CreateProcessA(path, command, nullptr, nullptr, inherit_handles, flags, nullptr, nullptr,
                           startup, process))
            return TRUE;
        if (attempt == 3) return FALSE;
        Sleep(500 * (attempt + 1));
    }
}

// True when the handle is signalled within ms.
inline bool zt_wait(HANDLE handle, DWORD ms = ZT_PATIENCE_MS) {
    return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0;
}

// True when the thread ended within ms (its Windows handle became signalled).
inline bool zt_thread_ended(pthread_t thread, DWORD ms = ZT_PATIENCE_MS) {
    HANDLE handle = (HANDLE)pthread_getw32threadhandle_np(thread);
    return handle != nullptr && zt_wait(handle, ms);
}

// Joins a thread that should end at once; false when it did not end in time
// (it is then reported, not waited for).
inline bool zt_join(pthread_t thread, void **value = nullptr) {
    if (!zt_thread_ended(thread)) return false;
    return pthread_join(thread, value) == 0;
}

// Spins with Sleep(1) until flag becomes non-zero or ms pass; true when it did.
inline bool zt_wait_for_flag(volatile LONG *flag, DWORD ms = ZT_PATIENCE_MS) {
    long long until = zt_now_ms() + ms;
    while (InterlockedExchangeAdd(flag, 0) == 0) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

// Sets the testing DLL's bound on spinning while it lives (0: every wait that
// finds nothing sleeps at once, as on one processor), then restores the bound
// it found.
struct zt_spin_turns {
    long previous;
    explicit zt_spin_turns(long turns) : previous(zelk_testing_set_spin_turns(turns)) {}
    ~zt_spin_turns() { zelk_testing_set_spin_turns(previous); }
};

// Polls with Sleep(1) until ready() holds or the patience runs out; true when
// it held.
template <typename Ready>
bool zt_wait_until(Ready ready) {
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    while (!ready()) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

// What the library holds outside its record pool (testing DLL only). A pooled
// record keeps its cancel event and its two locks for its next thread, so a
// record that has gone to the pool is no leak; tests that check that nothing
// leaks compare these, measured before the records they make exist.
inline long zt_pool_handles() { return zelk_testing_global("pool_handles"); }
inline long zt_pool_blocks() { return zelk_testing_global("pool_blocks"); }
inline long zt_handles_outside_pool() { return zelk_testing_live(ZELK_LIVE_HANDLES) - zt_pool_handles(); }
inline long zt_memory_outside_pool() { return zelk_testing_live(ZELK_LIVE_MEMORY) - zt_pool_blocks(); }

// Counts of platform calls over one section of a test (testing DLL only).
struct zt_call_window {
    zt_call_window() { zelk_testing_reset(); }
    long count(int op) const { return zelk_testing_count(op); }
    long kernel() const { return zelk_testing_count_kind(ZELK_KIND_K); }
    // Every sleep of a hand-off, on a kernel object or on an address.
    long sleeps() const {
        return count(ZELK_OP_WaitForSingleObject) + count(ZELK_OP_WaitForMultipleObjects) +
               count(ZELK_OP_WaitOnAddress);
    }
    // Every wake of a hand-off: an event set, a semaphore released, an address woken.
    long wakes() const {
        return count(ZELK_OP_SetEvent) + count(ZELK_OP_ReleaseSemaphore) +
               count(ZELK_OP_WakeByAddressSingle) + count(ZELK_OP_WakeByAddressAll);
    }
};

// Pins how the mutexes and semaphores made while it lives sleep: on kernel
// objects (events, Windows semaphores) or on an address (WaitOnAddress), and
// gives the earlier choice back at its end. Tests that count or fail the
// kernel-object calls of hand-offs hold one pinned to kernel objects.
struct zt_waits_pinned {
    explicit zt_waits_pinned(bool on_address = false)
        : previous(zelk_testing_set_address_waits(on_address ? 1 : 0)),
          on_address(zelk_testing_global("address_waits") == 1) {}
    ~zt_waits_pinned() { zelk_testing_set_address_waits(previous); }
    zt_waits_pinned(const zt_waits_pinned &) = delete;
    zt_waits_pinned &operator=(const zt_waits_pinned &) = delete;
    int previous;
    bool on_address;  // false when asked for and the system has no WaitOnAddress
};

#endif  // ZELK_TEST_H
