// A sleeper queued for a contended mutex (an heir) that sleeps on an address
// looks at its slot and at the lock word, then sleeps. An unlock that wakes
// it between the look and the sleep must change what the sleep compares:
// otherwise the wake is lost, and the heir sleeps out its recheck while the
// mutex may lie free.
//
// The fixture freezes the heir with the testing build's hold right before it
// calls WaitOnAddress (its arguments already worked out), unlocks meanwhile,
// and then lets the heir sleep.
#include <catch2/catch.hpp>

#include "zelk_test.h"

#include "locks/mutex.h"

namespace {

struct heir_run {
    pthread_mutex_t *mutex;
    HANDLE go;
    volatile LONG acquired;
    int result;
    int unlock_result;
};

unsigned __stdcall heir_main(void *argument) {
    heir_run *run = static_cast<heir_run *>(argument);
    if (WaitForSingleObject(run->go, ZT_PATIENCE_MS) != WAIT_OBJECT_0) return 1;
    run->result = pthread_mutex_lock(run->mutex);
    InterlockedExchange(&run->acquired, 1);
    if (run->result == 0) run->unlock_result = pthread_mutex_unlock(run->mutex);
    return 0;
}

}  // namespace

TEST_CASE("an unlock that wakes an heir just before its sleep begins changes what the sleep compares") {
    // Unlocked at once, the heir is younger than its patience and the
    // release wakes it to try the word; unlocked later, the unlock hands it
    // the word. Either wake must reach a sleep that has not begun yet.
    const bool after_patience = GENERATE(false, true);
    CAPTURE(after_patience);
    zt_waits_pinned on_address(true);
    if (!on_address.on_address) {
        WARN("no WaitOnAddress: heirs sleep on the mutex's event, which keeps its signal");
        return;
    }
    // No spin: the heir goes straight to its sleep.
    const long turns = zelk_testing_set_spin_turns(0);

    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    zelk_mutex_t *record = static_cast<zelk_mutex_t *>(mutex);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);

    heir_run heir = {&mutex, CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, -1, -1};
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE heir_thread = zt_start_foreign_thread(heir_main, &heir);
    REQUIRE(heir_thread != nullptr);

    bool held = false, changed = false, acquired = false;
    int unlocked = -1;
    {
        zt_call_window window;
        // The heir's first sleep on an address is its sleep as an heir.
        zelk_testing_hold(ZELK_OP_WaitOnAddress, 1, GetThreadId(heir_thread), reached, release);
        SetEvent(heir.go);
        held = WaitForSingleObject(reached, ZT_PATIENCE_MS) == WAIT_OBJECT_0;
        // Its only ticket is the first: slot 0.
        LONG seen = record->heir_wakes[0];
        if (after_patience) Sleep(2);
        unlocked = pthread_mutex_unlock(&mutex);
        changed = record->heir_wakes[0] != seen;
        SetEvent(release);
        acquired = zt_wait_for_flag(&heir.acquired);
    }
    CHECK(zt_wait(heir_thread));
    zelk_testing_reset();
    (void)zelk_testing_set_spin_turns(turns);

    CHECK(held);
    CHECK(unlocked == 0);
    CHECK(changed);
    CHECK(acquired);
    CHECK(heir.result == 0);
    CHECK(heir.unlock_result == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);

    CloseHandle(heir_thread);
    CloseHandle(heir.go);
    CloseHandle(reached);
    CloseHandle(release);
}
