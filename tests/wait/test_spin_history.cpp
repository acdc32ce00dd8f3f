// How long a wait spins before it sleeps is learnt per object: a waiter whose
// hand-offs keep coming long after its spin has given up soon stops spinning
// and sleeps at once. Seen from outside as the pause calls counted in the
// testing build, round by round, for a contended mutex and for a semaphore.
//
// The waiting thread is one the library did not start; it records what it
// saw, and the main thread asserts after it has ended.
#include <catch2/catch.hpp>

#include <semaphore.h>

#include <iterator>

#include "zelk_test.h"

#include "locks/mutex.h"

namespace {

constexpr int kRounds = 48;
constexpr int kEarlyRounds = 4;  // the first rounds, before the history has learnt
constexpr int kLateRounds = 16;  // the last rounds, long after it has
constexpr DWORD kLateMs = 5;     // far beyond any spin's bound
constexpr int kMaxRounds = 288;

// One late hand-off per round: the waiter starts waiting when `go` is set,
// and the main thread hands over kLateMs later.
struct late_rounds {
    int rounds;
    pthread_mutex_t mutex;
    sem_t sem;
    bool on_semaphore;
    HANDLE go;     // auto-reset: one round begins
    HANDLE done;   // auto-reset: the waiter has its hand-off
    volatile LONG errors;
};

unsigned __stdcall late_waiter(void *argument) {
    late_rounds *r = static_cast<late_rounds *>(argument);
    for (int round = 0; round < r->rounds; round++) {
        if (WaitForSingleObject(r->go, ZT_PATIENCE_MS) != WAIT_OBJECT_0) {
            InterlockedIncrement(&r->errors);
            return 0;
        }
        int result;
        if (r->on_semaphore) {
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            result = sem_timedwait(&r->sem, &deadline);
        } else {
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            result = pthread_mutex_timedlock(&r->mutex, &deadline);
            if (result == 0) result = pthread_mutex_unlock(&r->mutex);
        }
        if (result != 0) InterlockedIncrement(&r->errors);
        SetEvent(r->done);
    }
    return 0;
}

struct late_case {
    const char *name;
    bool on_semaphore;
};

const late_case kLateCases[] = {
    {"a contended mutex", false},
    {"a semaphore", true},
};

// Runs r->rounds rounds, each handed over late_ms after the waiter began to
// wait, and records the pauses each round made. False when a round failed.
bool run_late_rounds(late_rounds *r, DWORD late_ms, long *pauses) {
    REQUIRE(pthread_mutex_init(&r->mutex, nullptr) == 0);
    REQUIRE(sem_init(&r->sem, 0, 0) == 0);
    r->go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    r->done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = zt_start_foreign_thread(late_waiter, r);
    REQUIRE(thread != nullptr);
    bool handed = true;
    for (int round = 0; round < r->rounds && handed; round++) {
        if (!r->on_semaphore) handed = pthread_mutex_lock(&r->mutex) == 0;
        zt_call_window window;
        SetEvent(r->go);
        Sleep(late_ms);
        if (r->on_semaphore)
            handed = handed && sem_post(&r->sem) == 0;
        else
            handed = handed && pthread_mutex_unlock(&r->mutex) == 0;
        handed = handed && WaitForSingleObject(r->done, ZT_PATIENCE_MS) == WAIT_OBJECT_0;
        pauses[round] = window.count(ZELK_OP_pause);
    }
    if (!handed) {
        // Let the waiter out of its next wait for a round.
        SetEvent(r->go);
        (void)sem_post(&r->sem);
    }
    bool ended = zt_wait(thread);
    CloseHandle(thread);
    CloseHandle(r->go);
    CloseHandle(r->done);
    CHECK(sem_destroy(&r->sem) == 0);
    CHECK(pthread_mutex_destroy(&r->mutex) == 0);
    return handed && ended && r->errors == 0;
}

// Late rounds of one case, on the mutex or on the semaphore.
late_rounds late_rounds_of(const late_case &which, int rounds) {
    late_rounds r = {};
    r.rounds = rounds;
    r.on_semaphore = which.on_semaphore;
    return r;
}

}  // namespace

TEST_CASE("a waiter whose hand-offs keep coming too late for its spin soon sleeps without spinning") {
    const long bound = zelk_testing_global("spin_turns");
    if (bound == 0) {
        WARN("one processor: waits do not spin");
        return;
    }
    const late_case which = GENERATE(from_range(std::begin(kLateCases), std::end(kLateCases)));
    CAPTURE(which.name);

    late_rounds r = late_rounds_of(which, kRounds);
    long pauses[kRounds] = {};
    bool handed = run_late_rounds(&r, kLateMs, pauses);

    // A round whose waiter the load kept off its processor until the hand-off
    // had come does not spin at all, so the early rounds are taken together.
    long early_pauses = 0;
    for (int round = 0; round < kEarlyRounds; round++) early_pauses += pauses[round];
    long late_pauses = 0;
    for (int round = kRounds - kLateRounds; round < kRounds; round++) late_pauses += pauses[round];
    CHECK(handed);
    // The first waits know nothing yet and spin; once the spins have kept
    // failing, a whole run of late rounds spins at most an occasional probe
    // (room is left for one more, for a round the load delayed), where
    // spinning every time would make kLateRounds bounds' worth.
    const long spin_bound = r.on_semaphore ? bound : ZELK_MUTEX_SPIN_TURNS;
    CHECK(early_pauses >= 1);
    CHECK(late_pauses <= 2 * spin_bound);
}

// Once stopped, an object probes now and then whether its hand-offs have
// become quick again; while they have not, each probe that fails puts the
// next one twice as far off. Probing at a fixed rate, the probes alone would
// spin in a long run of late rounds about as often as the first stop's
// interval allows (here some fifteen of them); backing off, a handful.
TEST_CASE("a waiter whose hand-offs stay too late for its spin probes less and less often") {
    const long bound = zelk_testing_global("spin_turns");
    if (bound == 0) {
        WARN("one processor: waits do not spin");
        return;
    }
    const late_case which = GENERATE(from_range(std::begin(kLateCases), std::end(kLateCases)));
    CAPTURE(which.name);

    late_rounds r = late_rounds_of(which, kMaxRounds);
    static long pauses[kMaxRounds];
    bool handed = run_late_rounds(&r, 2, pauses);

    // The history stops within the first kLearningRounds (a full spin that
    // fails loses a quarter each time); what comes after is probes only.
    constexpr int kLearningRounds = 32;
    long probes_pauses = 0;
    for (int round = kLearningRounds; round < kMaxRounds; round++) probes_pauses += pauses[round];
    const long spin_bound = r.on_semaphore ? bound : ZELK_MUTEX_SPIN_TURNS;
    const long probe = spin_bound / 4 < ZELK_SPIN_FLOOR_TURNS ? spin_bound : spin_bound / 4;
    CAPTURE(probes_pauses, probe);
    CHECK(handed);
    // Three probes fall in this window when each failure doubles the wait
    // for the next; room is left for two more, for rounds the load delayed.
    CHECK(probes_pauses <= 5 * probe);
}
