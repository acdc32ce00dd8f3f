// Spin locks: both forms, the sentinel handle and the results that differ
// between the forms. Tests tagged [single-cpu] are hidden from the normal run:
// tests/locks/extra.cmake runs them with the process on one processor.
#include <catch2/catch.hpp>

#include "zelk_test.h"
#include "locks/spin.h"

namespace {

zelk_spinlock_t *record_of(pthread_spinlock_t lock) { return static_cast<zelk_spinlock_t *>(lock); }

// Runs one spin-lock operation on a thread of its own and returns its result.
struct other_thread_call {
    int (*operation)(pthread_spinlock_t *);
    pthread_spinlock_t *lock;
    int result;
};

unsigned __stdcall run_other_thread_call(void *argument) {
    other_thread_call *call = static_cast<other_thread_call *>(argument);
    call->result = call->operation(call->lock);
    return 0;
}

int on_other_thread(int (*operation)(pthread_spinlock_t *), pthread_spinlock_t *lock) {
    other_thread_call call = {operation, lock, -1};
    HANDLE thread = zt_start_foreign_thread(run_other_thread_call, &call);
    if (thread == nullptr || !zt_wait(thread)) return -2;
    CloseHandle(thread);
    return call.result;
}

// A thread that blocks in pthread_spin_lock while the main thread holds the
// lock. It reports that it has started, waits for `go`, locks, reports, and
// stays alive until `may_exit`, so that counts read meanwhile hold only what
// the wait itself cost (a thread's exit runs library code as well).
struct contended_waiter {
    pthread_spinlock_t *lock;
    HANDLE go;
    HANDLE may_exit;
    volatile LONG started;
    volatile LONG acquired;
    int result;
};

unsigned __stdcall run_contended_waiter(void *argument) {
    contended_waiter *waiter = static_cast<contended_waiter *>(argument);
    InterlockedExchange(&waiter->started, 1);
    if (WaitForSingleObject(waiter->go, ZT_PATIENCE_MS) != WAIT_OBJECT_0) return 1;
    waiter->result = pthread_spin_lock(waiter->lock);
    InterlockedExchange(&waiter->acquired, 1);
    WaitForSingleObject(waiter->may_exit, ZT_PATIENCE_MS);
    return 0;
}

struct contention_counts {
    bool waited_while_held;  // the waiter did not get in while the lock was held
    bool acquired_after_unlock;
    int waiter_result;
    long kernel;
    long compare_exchanges;
    long waits;
};

// The main thread holds `lock` while a second thread waits for it for
// hold_ms, then unlocks; the counts cover the wait and the hand-over.
contention_counts measure_contended_wait(pthread_spinlock_t *lock, DWORD hold_ms) {
    contention_counts counts = {};
    contended_waiter waiter = {};
    waiter.lock = lock;
    waiter.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    waiter.may_exit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    waiter.result = -1;

    pthread_spin_lock(lock);
    HANDLE thread = zt_start_foreign_thread(run_contended_waiter, &waiter);
    zt_wait_for_flag(&waiter.started);
    {
        zt_call_window window;
        SetEvent(waiter.go);
        Sleep(hold_ms);
        counts.waited_while_held = InterlockedExchangeAdd(&waiter.acquired, 0) == 0;
        pthread_spin_unlock(lock);
        counts.acquired_after_unlock = zt_wait_for_flag(&waiter.acquired);
        counts.kernel = window.kernel();
        counts.compare_exchanges = window.count(ZELK_OP_CompareExchange);
        counts.waits = window.sleeps();
    }
    SetEvent(waiter.may_exit);
    zt_wait(thread);
    CloseHandle(thread);
    CloseHandle(waiter.go);
    CloseHandle(waiter.may_exit);
    counts.waiter_result = waiter.result;
    pthread_spin_unlock(lock);  // the waiter's hold; no owner is recorded
    return counts;
}

}  // namespace

TEST_CASE("every spin-lock operation rejects a null lock or a destroyed handle") {
    CHECK(pthread_spin_init(nullptr, PTHREAD_PROCESS_PRIVATE) == EINVAL);
    CHECK(pthread_spin_lock(nullptr) == EINVAL);
    CHECK(pthread_spin_trylock(nullptr) == EINVAL);
    CHECK(pthread_spin_unlock(nullptr) == EINVAL);
    CHECK(pthread_spin_destroy(nullptr) == EINVAL);

    pthread_spinlock_t destroyed = nullptr;
    CHECK(pthread_spin_lock(&destroyed) == EINVAL);
    CHECK(pthread_spin_trylock(&destroyed) == EINVAL);
    CHECK(pthread_spin_unlock(&destroyed) == EINVAL);
    CHECK(pthread_spin_destroy(&destroyed) == EINVAL);
}

TEST_CASE("a statically initialised spin lock gets its record on first use, and a destroy "
          "before that leaves it unusable") {
    long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);

    SECTION("unlock of the sentinel is EPERM and leaves it; the first lock makes the record") {
        pthread_spinlock_t lock = ZELK_SPINLOCK_INITIALIZER;
        CHECK(pthread_spin_unlock(&lock) == EPERM);
        CHECK(lock == ZELK_SPINLOCK_INITIALIZER);
        REQUIRE(pthread_spin_lock(&lock) == 0);
        CHECK(lock != ZELK_SPINLOCK_INITIALIZER);
        CHECK(lock != nullptr);
        CHECK(on_other_thread(pthread_spin_trylock, &lock) == EBUSY);
        CHECK(pthread_spin_unlock(&lock) == 0);
        CHECK(pthread_spin_destroy(&lock) == 0);
        CHECK(lock == nullptr);
    }
    SECTION("a try-lock also makes the record") {
        pthread_spinlock_t lock = ZELK_SPINLOCK_INITIALIZER;
        REQUIRE(pthread_spin_trylock(&lock) == 0);
        CHECK(pthread_spin_unlock(&lock) == 0);
        CHECK(pthread_spin_destroy(&lock) == 0);
    }
    SECTION("destroy of the sentinel clears it; later operations are EINVAL") {
        pthread_spinlock_t lock = ZELK_SPINLOCK_INITIALIZER;
        CHECK(pthread_spin_destroy(&lock) == 0);
        CHECK(lock == nullptr);
        CHECK(pthread_spin_lock(&lock) == EINVAL);
        CHECK(pthread_spin_destroy(&lock) == EINVAL);
    }
    SECTION("a failed record allocation leaves the sentinel, so a later lock tries again") {
        pthread_spinlock_t lock = ZELK_SPINLOCK_INITIALIZER;
        zelk_testing_reset();
        zelk_testing_fail(ZELK_OP_calloc, 1, 1);
        CHECK(pthread_spin_lock(&lock) == ENOMEM);
        zelk_testing_reset();
        CHECK(lock == ZELK_SPINLOCK_INITIALIZER);
        REQUIRE(pthread_spin_lock(&lock) == 0);
        CHECK(pthread_spin_unlock(&lock) == 0);
        CHECK(pthread_spin_destroy(&lock) == 0);
    }
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
}

TEST_CASE("on several processors a spin lock is a word: shared is refused, a held lock "
          "refuses try-lock and destroy, a free one refuses unlock",
          "[multi-cpu]") {
    REQUIRE(pthread_num_processors_np() > 1);

    pthread_spinlock_t untouched = reinterpret_cast<pthread_spinlock_t>(0x1234);
    CHECK(pthread_spin_init(&untouched, PTHREAD_PROCESS_SHARED) == ENOSYS);
    CHECK(untouched == reinterpret_cast<pthread_spinlock_t>(0x1234));

    pthread_spinlock_t lock = nullptr;
    REQUIRE(pthread_spin_init(&lock, 7) == 0);  // any other value is private
    CHECK(record_of(lock)->spin_state == ZELK_SPIN_FREE);

    REQUIRE(pthread_spin_lock(&lock) == 0);
    CHECK(record_of(lock)->spin_state == ZELK_SPIN_HELD);
    CHECK(on_other_thread(pthread_spin_trylock, &lock) == EBUSY);
    CHECK(pthread_spin_destroy(&lock) == EINVAL);
    CHECK(on_other_thread(pthread_spin_trylock, &lock) == EBUSY);  // still held
    CHECK(pthread_spin_unlock(&lock) == 0);
    CHECK(pthread_spin_unlock(&lock) == EPERM);

    // No owner: a lock taken on one thread is released on another.
    CHECK(on_other_thread(pthread_spin_trylock, &lock) == 0);
    CHECK(pthread_spin_unlock(&lock) == 0);

    CHECK(pthread_spin_destroy(&lock) == 0);
    CHECK(lock == nullptr);
    CHECK(pthread_spin_lock(&lock) == EINVAL);
}

TEST_CASE("on several processors neither a spin lock's fast path nor a spinning waiter "
          "enters the kernel",
          "[multi-cpu]") {
    REQUIRE(pthread_num_processors_np() > 1);
    pthread_spinlock_t lock = nullptr;
    REQUIRE(pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE) == 0);

    {
        zt_call_window window;
        REQUIRE(pthread_spin_lock(&lock) == 0);
        REQUIRE(pthread_spin_unlock(&lock) == 0);
        REQUIRE(pthread_spin_trylock(&lock) == 0);
        REQUIRE(pthread_spin_unlock(&lock) == 0);
        CHECK(window.count(ZELK_OP_CompareExchange) == 4);  // one each, nothing else
        CHECK(window.kernel() == 0);
    }

    contention_counts counts = measure_contended_wait(&lock, 50);
    CHECK(counts.waited_while_held);
    CHECK(counts.acquired_after_unlock);
    CHECK(counts.waiter_result == 0);
    CHECK(counts.kernel == 0);
    CHECK(counts.compare_exchanges > 100);  // it spun
    CHECK(pthread_spin_destroy(&lock) == 0);
}

TEST_CASE("on one processor a spin lock is a mutex: shared is refused with a 0 handle, a "
          "held lock refuses destroy with EBUSY",
          "[.][single-cpu]") {
    REQUIRE(pthread_num_processors_np() == 1);

    pthread_spinlock_t refused = reinterpret_cast<pthread_spinlock_t>(0x1234);
    CHECK(pthread_spin_init(&refused, PTHREAD_PROCESS_SHARED) == ENOSYS);
    CHECK(refused == nullptr);

    pthread_spinlock_t lock = nullptr;
    REQUIRE(pthread_spin_init(&lock, 7) == 0);
    CHECK(record_of(lock)->spin_state == ZELK_SPIN_BY_MUTEX);

    {
        // Uncontended, the mutex form costs what its mutex's word does.
        zt_call_window window;
        int locked = pthread_spin_lock(&lock);
        int unlocked = pthread_spin_unlock(&lock);
        long kernel = window.kernel();
        long atomics = window.count(ZELK_OP_CompareExchange) +
                       window.count(ZELK_OP_InterlockedExchange);
        CHECK(locked == 0);
        CHECK(unlocked == 0);
        CHECK(kernel == 0);
        CHECK(atomics == 2);
    }

    REQUIRE(pthread_spin_lock(&lock) == 0);
    CHECK(on_other_thread(pthread_spin_trylock, &lock) == EBUSY);
    CHECK(pthread_spin_destroy(&lock) == EBUSY);
    CHECK(lock != nullptr);
    CHECK(on_other_thread(pthread_spin_trylock, &lock) == EBUSY);  // still held
    CHECK(pthread_spin_unlock(&lock) == 0);

    CHECK(on_other_thread(pthread_spin_trylock, &lock) == 0);
    CHECK(pthread_spin_unlock(&lock) == 0);

    CHECK(pthread_spin_destroy(&lock) == 0);
    CHECK(lock == nullptr);
    CHECK(pthread_spin_lock(&lock) == EINVAL);
}

TEST_CASE("on one processor a spin-lock waiter sleeps instead of spinning", "[.][single-cpu]") {
    REQUIRE(pthread_num_processors_np() == 1);
    pthread_spinlock_t lock = ZELK_SPINLOCK_INITIALIZER;  // the lazy path picks the form too
    REQUIRE(pthread_spin_trylock(&lock) == 0);
    REQUIRE(pthread_spin_unlock(&lock) == 0);
    CHECK(record_of(lock)->spin_state == ZELK_SPIN_BY_MUTEX);

    contention_counts counts = measure_contended_wait(&lock, 100);
    CHECK(counts.waited_while_held);
    CHECK(counts.acquired_after_unlock);
    CHECK(counts.waiter_result == 0);
    CHECK(counts.waits >= 1);                // it slept on the mutex's event or flag
    CHECK(counts.compare_exchanges < 100);   // and did not spin meanwhile
    CHECK(pthread_spin_destroy(&lock) == 0);
}
