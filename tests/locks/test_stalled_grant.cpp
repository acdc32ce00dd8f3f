// An unlock that hands a contended mutex to a queued heir claims the heir's
// slot first and names the heir in `granted` a few instructions later. An heir
// that finds its slot claimed waits for that name. When the unlocking thread
// is preempted in between, spinning cannot bring the name sooner: the heir
// pauses only a bounded number of turns, and none with spinning off (one
// processor usable), and then gives the processor up.
//
// The fixture holds the unlocking thread (the testing build's hold) right
// before it stores the name, for far longer than any spin, and counts what
// the heir does meanwhile.
#include <catch2/catch.hpp>

#include "zelk_test.h"

#include "locks/mutex.h"

namespace {

struct heir_run {
    pthread_mutex_t *mutex;
    volatile LONG acquired;
    int result;
    int unlock_result;
};

unsigned __stdcall heir_main(void *argument) {
    heir_run *run = static_cast<heir_run *>(argument);
    run->result = pthread_mutex_lock(run->mutex);
    InterlockedExchange(&run->acquired, 1);
    if (run->result == 0) run->unlock_result = pthread_mutex_unlock(run->mutex);
    return 0;
}

// Lets the held unlock go on once it has been held for hold_ms.
struct releaser {
    HANDLE reached;
    HANDLE release;
    DWORD hold_ms;
    volatile LONG was_reached;
};

unsigned __stdcall releaser_main(void *argument) {
    releaser *r = static_cast<releaser *>(argument);
    if (WaitForSingleObject(r->reached, ZT_PATIENCE_MS) == WAIT_OBJECT_0) {
        InterlockedExchange(&r->was_reached, 1);
        Sleep(r->hold_ms);
    }
    SetEvent(r->release);
    return 0;
}

}  // namespace

TEST_CASE("an heir whose unlocker stalls between claim and grant pauses a bounded number of "
          "turns, none with spinning off, and then gives up the processor") {
    const bool spinning = GENERATE(true, false);
    CAPTURE(spinning);
    const long attached_turns = zelk_testing_global("spin_turns");
    const long turns = zelk_testing_set_spin_turns(spinning ? attached_turns : 0);
    const bool spins = spinning && attached_turns != 0;

    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    zelk_mutex_t *record = static_cast<zelk_mutex_t *>(mutex);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);

    heir_run heir = {&mutex, 0, -1, -1};
    HANDLE heir_thread = zt_start_foreign_thread(heir_main, &heir);
    REQUIRE(heir_thread != nullptr);
    // Queued: its ticket taken and its id written in the slot.
    bool queued = zt_wait_until([record] { return record->heir != 0 && record->heir_ids[0] != 0; });

    releaser r = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  200, 0};
    HANDLE releaser_thread = zt_start_foreign_thread(releaser_main, &r);
    REQUIRE(releaser_thread != nullptr);

    long pauses = -1, yields = -1;
    int unlocked = -1;
    {
        zt_call_window window;
        // The hand-off's exchanges on this thread: the word marked contended,
        // then the heir named in `granted`, where the hold stops it.
        zelk_testing_hold(ZELK_OP_InterlockedExchange, 2, GetCurrentThreadId(), r.reached, r.release);
        unlocked = pthread_mutex_unlock(&mutex);
        bool acquired = zt_wait_for_flag(&heir.acquired);
        CHECK(acquired);
        CHECK(zt_wait(heir_thread));
        pauses = window.count(ZELK_OP_pause);
        yields = window.count(ZELK_OP_Sleep);
    }
    CHECK(zt_wait(releaser_thread));
    zelk_testing_reset();
    (void)zelk_testing_set_spin_turns(turns);

    CHECK(queued);
    CHECK(r.was_reached == 1);  // the unlock was held after its claim
    CHECK(unlocked == 0);
    CHECK(heir.result == 0);
    CHECK(heir.unlock_result == 0);
    if (spins)
        CHECK(pauses <= ZELK_PEER_PAUSES);
    else
        CHECK(pauses == 0);
    CHECK(yields >= 1);  // it gave the processor up while the unlock stalled
    CHECK(pthread_mutex_destroy(&mutex) == 0);

    CloseHandle(releaser_thread);
    CloseHandle(heir_thread);
    CloseHandle(r.reached);
    CloseHandle(r.release);
}
