// The fast paths the README names make no call that enters the kernel: an
// uncontended mutex of each kind, a spin lock, pthread_once after completion,
// pthread_getspecific, and semaphore waits and posts that need not block. Only
// user-mode routines (thread-local storage, last-error values, an uncontended
// critical section) may be called.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

// Every counted operation that can enter the kernel.
const int kernel_entering[] = {
    ZELK_OP_CreateEventA, ZELK_OP_SetEvent, ZELK_OP_ResetEvent, ZELK_OP_CloseHandle,
    ZELK_OP_CreateSemaphoreA, ZELK_OP_ReleaseSemaphore, ZELK_OP_WaitForSingleObject,
    ZELK_OP_WaitForMultipleObjects, ZELK_OP_DuplicateHandle, ZELK_OP_GetThreadPriority,
    ZELK_OP_SetThreadPriority, ZELK_OP_SuspendThread, ZELK_OP_ResumeThread,
    ZELK_OP_GetThreadContext, ZELK_OP_SetThreadContext, ZELK_OP_GetProcessAffinityMask,
    ZELK_OP_TerminateThread, ZELK_OP_OpenProcess, ZELK_OP_LoadLibraryA, ZELK_OP_FreeLibrary,
    ZELK_OP_Sleep, ZELK_OP_beginthreadex,
};

// Sums the window's count for each operation in the table above. An operation left out of that
// table goes unnoticed, so a newly counted kernel call has to be added there.
long kernel_entering_calls(const zt_call_window &window) {
    long calls = 0;
    for (int op : kernel_entering) calls += window.count(op);
    return calls;
}

struct objects {
    pthread_mutex_t normal, recursive, errorcheck;
    pthread_spinlock_t spin;
    pthread_once_t once;
    pthread_key_t key;
    sem_t sem;
};

// At namespace scope because the paths are captureless lambdas, which convert to plain function
// pointers and so cannot reach a test's locals.
objects o;
void run_once() {}

struct fast_path {
    const char *name;
    // Paths of several calls OR the results together, which keeps any nonzero one: 0 | EBUSY | 0
    // gives 16. Only the test against zero means anything, as two merged codes are no real error
    // number.
    int (*run)();  // 0 when every call succeeded
};

}  // namespace

// First-use costs are paid before any window opens. The pthread_self call matters here: making a
// thread's record duplicates a handle and creates an event, which would otherwise be charged to
// whichever path first needed the record.
TEST_CASE("the documented fast paths make no call that enters the kernel") {
    (void)pthread_self();
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutex_init(&o.normal, nullptr) == 0);
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);
    REQUIRE(pthread_mutex_init(&o.recursive, &attr) == 0);
    // Changing the attribute leaves the recursive mutex as it is, since the type is taken when a
    // mutex is initialised.
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0);
    REQUIRE(pthread_mutex_init(&o.errorcheck, &attr) == 0);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    REQUIRE(pthread_spin_init(&o.spin, PTHREAD_PROCESS_PRIVATE) == 0);
    o.once = PTHREAD_ONCE_INIT;
    // Completes the once control now, so the measured call finds the routine already run.
    REQUIRE(pthread_once(&o.once, run_once) == 0);
    REQUIRE(pthread_key_create(&o.key, nullptr) == 0);
    REQUIRE(pthread_setspecific(o.key, &o) == 0);
    // One unit lets each semaphore path go from 1 to 0 and back to 1 without blocking.
    REQUIRE(sem_init(&o.sem, 0, 1) == 0);

    static const fast_path paths[] = {
        {"normal mutex lock, unlock, trylock", [] {
             return pthread_mutex_lock(&o.normal) | pthread_mutex_unlock(&o.normal) |
                    pthread_mutex_trylock(&o.normal) | pthread_mutex_unlock(&o.normal); }},
        {"recursive mutex lock twice, unlock twice", [] {
             return pthread_mutex_lock(&o.recursive) | pthread_mutex_lock(&o.recursive) |
                    pthread_mutex_unlock(&o.recursive) | pthread_mutex_unlock(&o.recursive); }},
        {"errorcheck mutex lock, unlock", [] {
             return pthread_mutex_lock(&o.errorcheck) | pthread_mutex_unlock(&o.errorcheck); }},
        {"spin lock, unlock, trylock", [] {
             return pthread_spin_lock(&o.spin) | pthread_spin_unlock(&o.spin) |
                    pthread_spin_trylock(&o.spin) | pthread_spin_unlock(&o.spin); }},
        {"pthread_once after completion", [] { return pthread_once(&o.once, run_once); }},
        {"pthread_getspecific", [] { return pthread_getspecific(o.key) == &o ? 0 : -1; }},
        {"sem_wait with a unit, sem_post with no waiter", [] {
             return sem_wait(&o.sem) | sem_post(&o.sem); }},
        {"sem_trywait with a unit, sem_post with no waiter", [] {
             return sem_trywait(&o.sem) | sem_post(&o.sem); }},
    };
    for (const fast_path &path : paths) {
        INFO(path.name);
        // A new window for each path keeps one path's calls from being counted against the next.
        zt_call_window window;
        int failed = path.run();
        // Read before the assertions, so only the path itself lies between opening the window and
        // taking the count.
        long calls = kernel_entering_calls(window);
        // Without this check, a path whose calls failed early could pass simply by never reaching
        // the kernel.
        CHECK(failed == 0);
        CHECK(calls == 0);
    }

    CHECK(sem_destroy(&o.sem) == 0);
    CHECK(pthread_key_delete(o.key) == 0);
    CHECK(pthread_spin_destroy(&o.spin) == 0);
    CHECK(pthread_mutex_destroy(&o.errorcheck) == 0);
    CHECK(pthread_mutex_destroy(&o.recursive) == 0);
    CHECK(pthread_mutex_destroy(&o.normal) == 0);
}
