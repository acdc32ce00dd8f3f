// One-time initialisation: exactly one run however many threads race, no
// caller back before the routine is, a rerun after a cancelled or exiting
// run, and the cost of the fast path.
#include <catch2/catch.hpp>

#include "zelk_test.h"
#include "locks/once.h"

namespace {

// --------------------------------------------------------------- racing callers

struct race_state {
    pthread_once_t once;
    HANDLE gate;  // manual reset: lets every caller go at the same moment
    volatile LONG runs;
    volatile LONG routine_done;
    volatile LONG returned_early;  // callers that returned before the routine did
    volatile LONG failed_calls;
};
race_state *the_race = nullptr;

void slow_routine() {
    InterlockedIncrement(&the_race->runs);
    Sleep(100);  // long enough for every other caller to queue and sleep
    InterlockedExchange(&the_race->routine_done, 1);
}

unsigned __stdcall race_caller(void *) {
    if (WaitForSingleObject(the_race->gate, ZT_PATIENCE_MS) != WAIT_OBJECT_0) return 1;
    if (pthread_once(&the_race->once, slow_routine) != 0) InterlockedIncrement(&the_race->failed_calls);
    if (InterlockedExchangeAdd(&the_race->routine_done, 0) == 0) {
        InterlockedIncrement(&the_race->returned_early);
    }
    return 0;
}

// ------------------------------------------------ a first run that does not return

enum first_run_end { END_BY_CANCEL, END_BY_EXIT };

struct rerun_state {
    pthread_once_t once;
    first_run_end how;
    HANDLE proceed;  // manual reset: the first run goes on once the cancel is sent
    volatile LONG runs;
    volatile LONG first_entered;
    volatile LONG first_survived;  // the first run came back from its end: a failure
    volatile LONG second_done;
    volatile LONG late_caller_result;
};
rerun_state *the_rerun = nullptr;

void flaky_routine() {
    if (InterlockedIncrement(&the_rerun->runs) == 1) {
        InterlockedExchange(&the_rerun->first_entered, 1);
        WaitForSingleObject(the_rerun->proceed, ZT_PATIENCE_MS);
        if (the_rerun->how == END_BY_EXIT) pthread_exit(nullptr);
        pthread_testcancel();
        InterlockedExchange(&the_rerun->first_survived, 1);
        return;
    }
    InterlockedExchange(&the_rerun->second_done, 1);
}

void *first_caller(void *) {
    pthread_once(&the_rerun->once, flaky_routine);
    return reinterpret_cast<void *>(42);  // not reached: the first run ends the thread
}

unsigned __stdcall late_caller(void *) {
    the_rerun->late_caller_result = pthread_once(&the_rerun->once, flaky_routine);
    return 0;
}

volatile LONG plain_runs = 0;
void counting_routine() { InterlockedIncrement(&plain_runs); }

}  // namespace

TEST_CASE("pthread_once with a null control or routine is EINVAL and runs nothing") {
    pthread_once_t once = PTHREAD_ONCE_INIT;
    plain_runs = 0;
    CHECK(pthread_once(nullptr, counting_routine) == EINVAL);
    CHECK(pthread_once(&once, nullptr) == EINVAL);
    CHECK(plain_runs == 0);
    CHECK(once.completed == 0);
    CHECK(once.queue_tail == nullptr);
}

TEST_CASE("an uncontended pthread_once makes no kernel object, and after completion a call "
          "is one atomic read") {
    pthread_once_t once = PTHREAD_ONCE_INIT;
    plain_runs = 0;
    (void)pthread_self();  // the caller's own record is not the call's cost

    {
        zt_call_window window;
        REQUIRE(pthread_once(&once, counting_routine) == 0);
        CHECK(window.count(ZELK_OP_CreateEventA) == 0);
        CHECK(window.count(ZELK_OP_malloc) + window.count(ZELK_OP_calloc) == 0);
    }
    CHECK(plain_runs == 1);
    CHECK(once.completed == 1);
    CHECK(once.queue_tail == nullptr);

    {
        zt_call_window window;
        REQUIRE(pthread_once(&once, counting_routine) == 0);
        CHECK(window.count(ZELK_OP_InterlockedExchangeAdd) == 1);
        CHECK(zelk_testing_count_kind(ZELK_KIND_I) == 1);
        CHECK(window.kernel() == 0);
        CHECK(zelk_testing_count_kind(ZELK_KIND_C) == 0);
    }
    CHECK(plain_runs == 1);
    CHECK(once.queue_tail == nullptr);
}

TEST_CASE("ten threads racing pthread_once run the routine once, and none returns before the "
          "routine has, also when no event can be made for a sleeper") {
    const bool events_fail = GENERATE(false, true);
    CAPTURE(events_fail);
    constexpr int callers = 10;

    race_state race = {};
    race.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    the_race = &race;
    long handles_before = zt_handles_outside_pool();

    HANDLE threads[callers];
    for (HANDLE &thread : threads) thread = zt_start_foreign_thread(race_caller, nullptr);

    zelk_testing_reset();
    if (events_fail) zelk_testing_fail(ZELK_OP_CreateEventA, 1, 1000000);
    SetEvent(race.gate);
    bool all_ended = WaitForMultipleObjects(callers, threads, TRUE, ZT_PATIENCE_MS) == WAIT_OBJECT_0;
    long events_made = zelk_testing_count(ZELK_OP_CreateEventA);
    long events_refused = zelk_testing_failed();
    zelk_testing_reset();

    REQUIRE(all_ended);
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(race.gate);

    CHECK(race.runs == 1);
    CHECK(race.returned_early == 0);
    CHECK(race.failed_calls == 0);
    CHECK(race.once.completed == 1);
    CHECK(race.once.queue_tail == nullptr);
    CHECK(events_made > 0);  // callers did sleep
    if (events_fail) CHECK(events_refused > 0);  // and those sleeps went without an event
    // Every event closed, but those the callers' records keep in the pool.
    CHECK(zt_handles_outside_pool() == handles_before);
}

TEST_CASE("a routine that is cancelled or exits on its first run is run again by the next "
          "caller") {
    const first_run_end how = GENERATE(END_BY_CANCEL, END_BY_EXIT);
    CAPTURE(how);

    rerun_state rerun = {};
    rerun.how = how;
    rerun.proceed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    rerun.late_caller_result = -1;
    the_rerun = &rerun;

    pthread_t first;
    REQUIRE(pthread_create(&first, nullptr, first_caller, nullptr) == 0);
    REQUIRE(zt_wait_for_flag(&rerun.first_entered));

    // A caller queued behind the first run: it must run the routine itself.
    HANDLE late = zt_start_foreign_thread(late_caller, nullptr);
    Sleep(50);
    if (how == END_BY_CANCEL) CHECK(pthread_cancel(first) == 0);
    SetEvent(rerun.proceed);

    REQUIRE(zt_thread_ended(first));
    void *status = nullptr;
    CHECK(pthread_join(first, &status) == 0);
    CHECK(status == (how == END_BY_CANCEL ? PTHREAD_CANCELED : nullptr));
    REQUIRE(zt_wait(late));
    CloseHandle(late);
    CloseHandle(rerun.proceed);

    CHECK(rerun.first_survived == 0);
    CHECK(rerun.late_caller_result == 0);
    CHECK(rerun.runs == 2);
    CHECK(rerun.second_done == 1);
    CHECK(rerun.once.completed == 1);
    CHECK(rerun.once.queue_tail == nullptr);

    CHECK(pthread_once(&rerun.once, flaky_routine) == 0);
    CHECK(rerun.runs == 2);
}
