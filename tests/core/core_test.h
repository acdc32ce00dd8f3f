// Helpers of the core and key tests: threads the library did not start, held
// alive on demand, and a fixture that empties the record pool so that a test
// sees exactly the records it releases.
#ifndef ZELK_CORE_TEST_H
#define ZELK_CORE_TEST_H

#include "zelk_test.h"

#include "core/internal.h"

inline long zt_pool_length() { return zelk_testing_global("pool_length"); }

// Runs routine on a new foreign thread and waits for its end (DLL thread
// detach included). True when it ended in time.
inline bool zt_run_foreign(unsigned(__stdcall *routine)(void *), void *argument) {
    HANDLE thread = zt_start_foreign_thread(routine, argument);
    if (!thread) return false;
    bool ended = zt_wait(thread);
    CloseHandle(thread);
    return ended;
}

// A foreign thread that takes its implicit record with pthread_self and then
// stays alive until finish().
struct zt_held_thread {
    HANDLE go_on = nullptr;
    HANDLE thread = nullptr;
    volatile LONG ready = 0;
    pthread_t self = {nullptr, 0};

    static unsigned __stdcall body(void *argument) {
        zt_held_thread *held = static_cast<zt_held_thread *>(argument);
        held->self = pthread_self();
        InterlockedExchange(&held->ready, 1);
        WaitForSingleObject(held->go_on, ZT_PATIENCE_MS);
        return 0;
    }
    // True when the thread has its record.
    bool start() {
        go_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread = zt_start_foreign_thread(&body, this);
        return thread && zt_wait_for_flag(&ready);
    }
    // True when the thread has ended.
    bool finish() {
        if (!thread) return false;
        SetEvent(go_on);
        bool ended = zt_wait(thread);
        CloseHandle(thread);
        CloseHandle(go_on);
        thread = go_on = nullptr;
        return ended;
    }
    ~zt_held_thread() {
        if (thread) finish();
    }
};

// Takes every record now in the pool onto held threads, so that the pool is
// empty while the fixture lives; the records return behind the test's own.
struct zt_pool_drain {
    static constexpr int most = 64;
    zt_held_thread holders[most];
    int count = 0;
    bool emptied = false;

    zt_pool_drain() {
        long pooled = zt_pool_length();
        while (pooled-- > 0 && count < most)
            if (!holders[count++].start()) return;
        emptied = zt_pool_length() == 0;
    }
};

#endif  // ZELK_CORE_TEST_H
