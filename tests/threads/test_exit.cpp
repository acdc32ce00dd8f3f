// Thread exit, join and detach: the values join reports, the refusals, stale
// handles after a join, detach before and after the end, and threads the
// library did not start.
#include <catch2/catch.hpp>

#include <string.h>

#include "zelk_test.h"

namespace {

// ------------------------------------------------------- what join reports

enum ending { BY_RETURN, BY_EXIT, BY_CANCEL };

// runs is both the number of handler calls so far and the index of the next free slot in order, so
// it has to start at 0. order has one slot for each of the two handlers that end_somehow pushes.
struct ender {
    ending how;
    volatile LONG runs;
    int order[2];
};

// InterlockedIncrement returns the new count, so subtracting 1 gives this call its own slot: the
// first call gets 1 and writes order[0], the second gets 2 and writes order[1].
void note(ender *e, int id) { e->order[InterlockedIncrement(&e->runs) - 1] = id; }
void handler_1(void *arg) { note(static_cast<ender *>(arg), 1); }
void handler_2(void *arg) { note(static_cast<ender *>(arg), 2); }

void *end_somehow(void *arg) {
    ender *e = static_cast<ender *>(arg);
    // Push and pop may be macros that open and close a block, so they must stay paired within this
    // function. handler_1 is pushed first and therefore has to run last.
    pthread_cleanup_push(handler_1, e);
    pthread_cleanup_push(handler_2, e);
    if (e->how == BY_EXIT) pthread_exit(reinterpret_cast<void *>(7));
    if (e->how == BY_CANCEL) {
        // With the default deferred type, cancelling itself only leaves a request pending;
        // pthread_testcancel is the point that acts on it and ends the thread.
        pthread_cancel(pthread_self());
        pthread_testcancel();
    }
    // A pop with 0 removes the handler without running it, which is why the row for a plain return
    // expects 0 handler runs.
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    return reinterpret_cast<void *>(42);
}

TEST_CASE("join reports the start routine's result, the value of pthread_exit or PTHREAD_CANCELED") {
    struct row {
        ending how;
        void *value;
        LONG handler_runs;
    };
    row r = GENERATE(row{BY_RETURN, reinterpret_cast<void *>(42), 0},
                     row{BY_EXIT, reinterpret_cast<void *>(7), 2},
                     row{BY_CANCEL, PTHREAD_CANCELED, 2});
    INFO("ending " << r.how);
    ender e;
    memset(&e, 0, sizeof e);
    e.how = r.how;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, end_somehow, &e) == 0);
    REQUIRE(zt_thread_ended(thread));
    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == r.value);
    // This has to stop the test on a wrong count, because order is only meaningful once both slots
    // are known to be filled.
    REQUIRE(e.runs == r.handler_runs);
    if (r.handler_runs == 2) {
        CHECK(e.order[0] == 2);  // newest first
        CHECK(e.order[1] == 1);
    }
}

void *return_argument(void *arg) { return arg; }

void *wait_for_event(void *event) {
    // The timeout lets the thread end by itself after a minute if a failed test never sets the
    // event.
    WaitForSingleObject(static_cast<HANDLE>(event), 60000);
    return nullptr;
}

TEST_CASE("join with a null value pointer reclaims the record and stores nothing") {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_argument, reinterpret_cast<void *>(5)) == 0);
    REQUIRE(zt_thread_ended(thread));
    // Measured after the thread has ended but before the join, so the increase of one can only
    // come from the join.
    long pooled = zelk_testing_global("pool_length");
    CHECK(pthread_join(thread, nullptr) == 0);
    CHECK(zelk_testing_global("pool_length") == pooled + 1);
}

TEST_CASE("join waits for the thread's end once and reclaims the record without a second wait") {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_argument, reinterpret_cast<void *>(5)) == 0);
    REQUIRE(zt_thread_ended(thread));
    zt_call_window window;
    void *value = nullptr;
    int joined = pthread_join(thread, &value);
    // Both kinds of wait are added up, so the test does not depend on which one the join uses,
    // only on there being exactly one. The sum is taken before the checks.
    long waits = window.count(ZELK_OP_WaitForSingleObject) +
                 window.count(ZELK_OP_WaitForMultipleObjects);
    CHECK(joined == 0);
    CHECK(value == reinterpret_cast<void *>(5));
    CHECK(waits == 1);
}

// ---------------------------------------------------------- refusals

struct own_join {
    int result;
};

void *join_myself(void *arg) {
    // The result is handed back through the struct and checked on the test's thread, as Catch2
    // assertions are not meant for use from several threads.
    static_cast<own_join *>(arg)->result = pthread_join(pthread_self(), nullptr);
    return nullptr;
}

TEST_CASE("join refuses its own thread, a detached thread, a joined thread and a null handle") {
    SECTION("own thread: EDEADLK") {
        own_join j = {-1};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, join_myself, &j) == 0);
        REQUIRE(zt_thread_ended(thread));
        // The refused self-join must leave the thread joinable, so an ordinary join from outside
        // still succeeds.
        CHECK(pthread_join(thread, nullptr) == 0);
        CHECK(j.result == EDEADLK);
    }
    SECTION("created detached: EINVAL for join and detach") {
        // The unset event keeps the detached thread running during the checks. If it could end,
        // its record might already be released and the answer would be ESRCH instead of EINVAL.
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        pthread_attr_t attr;
        REQUIRE(pthread_attr_init(&attr) == 0);
        REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
        pthread_t thread;
        REQUIRE(pthread_create(&thread, &attr, wait_for_event, release) == 0);
        pthread_attr_destroy(&attr);
        CHECK(pthread_join(thread, nullptr) == EINVAL);
        CHECK(pthread_detach(thread) == EINVAL);
        SetEvent(release);
        CloseHandle(release);
    }
    SECTION("joined twice: ESRCH the second time") {
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, return_argument, nullptr) == 0);
        REQUIRE(zt_thread_ended(thread));
        CHECK(pthread_join(thread, nullptr) == 0);
        // A marker value that no thread here returns: a refused join must leave the caller's
        // variable as it was.
        void *value = reinterpret_cast<void *>(99);
        CHECK(pthread_join(thread, &value) == ESRCH);
        CHECK(value == reinterpret_cast<void *>(99));
    }
    SECTION("null handle: ESRCH") {
        pthread_t null_thread = {nullptr, 0};
        CHECK(pthread_join(null_thread, nullptr) == ESRCH);
        CHECK(pthread_detach(null_thread) == ESRCH);
    }
}

TEST_CASE("after a join the old handle is stale everywhere, even once its record is reused") {
    pthread_t old_thread;
    REQUIRE(pthread_create(&old_thread, nullptr, return_argument, nullptr) == 0);
    REQUIRE(zt_thread_ended(old_thread));
    REQUIRE(pthread_join(old_thread, nullptr) == 0);

    // Take records until the old one comes back from the pool (first in, first out).
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // These threads block on release so that they hold on to their records; each further create
    // then has to take another one from the pool, until the old record comes round or 16 are
    // running.
    pthread_t newer[16];
    int started = 0;
    bool reused = false;
    while (started < 16 && !reused) {
        // started counts only successful creates, so after a failure the joins below still touch
        // valid handles, and the check on reused reports the problem.
        if (pthread_create(&newer[started], nullptr, wait_for_event, release) != 0) break;
        reused = newer[started].record == old_thread.record;
        ++started;
    }
    CHECK(reused);

    struct sched_param param;
    param.sched_priority = 0;
    // The record now belongs to a running thread, so the record pointer alone would match. The old
    // handle has to be told apart by its reuse count, or these calls would act on the wrong
    // thread.
    CHECK(pthread_kill(old_thread, 0) == ESRCH);
    CHECK(pthread_cancel(old_thread) == ESRCH);
    CHECK(pthread_setschedparam(old_thread, SCHED_OTHER, &param) == ESRCH);
    CHECK(pthread_join(old_thread, nullptr) == ESRCH);
    CHECK(pthread_detach(old_thread) == ESRCH);
    // The loop stops right after counting the thread that got the old record, so that thread is
    // the last one: if the third create reuses it, started is 3 and the handle is newer[2].
    if (reused) CHECK(pthread_equal(old_thread, newer[started - 1]) == 0);

    SetEvent(release);
    for (int i = 0; i < started; ++i) CHECK(pthread_join(newer[i], nullptr) == 0);
    CloseHandle(release);
}

// -------------------------------------------------------------- detach

TEST_CASE("detach before the end marks the thread, which releases itself, and detach after the end reclaims at once") {
    bool before_end = GENERATE(true, false);
    INFO((before_end ? "detached while running" : "detached after the end"));
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Taken after the event is created and before the thread is, so the event counts on both sides
    // of the final comparison and only the thread's handles can make a difference.
    long handles = zt_handles_outside_pool();
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_for_event, release) == 0);
    // The thread is still blocked and holds its record, so pooled + 1 later means that exactly
    // this record went back.
    long pooled = zelk_testing_global("pool_length");

    if (before_end) {
        // A detached thread closes its own handle as it ends, possibly before
        // this thread looks: the end is watched on a handle of the test's own.
        HANDLE own = nullptr;
        REQUIRE(DuplicateHandle(GetCurrentProcess(), (HANDLE)pthread_getw32threadhandle_np(thread),
                                GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0));
        CHECK(pthread_detach(thread) == 0);
        // The thread still runs and has its record, hence EINVAL for being detached already; ESRCH
        // comes only after the record is released.
        CHECK(pthread_detach(thread) == EINVAL);
        CHECK(pthread_join(thread, nullptr) == EINVAL);
        SetEvent(release);
        bool ended = zt_wait(own);
        CloseHandle(own);
        REQUIRE(ended);
        // Thread detach on the ending thread released the record.
        CHECK(zelk_testing_global("pool_length") == pooled + 1);
    } else {
        SetEvent(release);
        REQUIRE(zt_thread_ended(thread));
        // Ending alone does not return a joinable thread's record; the detach below does.
        CHECK(zelk_testing_global("pool_length") == pooled);
        CHECK(pthread_detach(thread) == 0);
        CHECK(zelk_testing_global("pool_length") == pooled + 1);
        CHECK(pthread_join(thread, nullptr) == ESRCH);
    }
    CHECK(pthread_detach(thread) == ESRCH);
    // The thread's handle is closed; the record keeps its cancel event and
    // locks in the pool for its next thread.
    CHECK(zt_handles_outside_pool() == handles);
    CloseHandle(release);
}

// ------------------------------------------- threads the library did not start

struct foreign_join {
    pthread_t target;
    int result;
    void *value;
};

unsigned __stdcall join_from_foreign_thread(void *arg) {
    foreign_join *f = static_cast<foreign_join *>(arg);
    f->result = pthread_join(f->target, &f->value);
    return 0;
}

TEST_CASE("a thread the library did not start may join a library thread") {
    foreign_join f;
    memset(&f, 0, sizeof f);
    f.result = -1;
    REQUIRE(pthread_create(&f.target, nullptr, return_argument, reinterpret_cast<void *>(3)) == 0);
    HANDLE joiner = zt_start_foreign_thread(join_from_foreign_thread, &f);
    REQUIRE(joiner != nullptr);
    // The joiner writes into f on this stack, so it must have finished before f is read or goes
    // out of scope.
    REQUIRE(zt_wait(joiner));
    CloseHandle(joiner);
    CHECK(f.result == 0);
    CHECK(f.value == reinterpret_cast<void *>(3));
}

struct foreign_exit {
    pthread_key_t key;
    volatile LONG handler_runs, after_exit, destructor_runs;
};

// count_destructor ignores its argument and reaches the counters through this pointer, so the test
// sets it before starting the thread.
foreign_exit *current_foreign_exit;

void count_destructor(void *) { InterlockedIncrement(&current_foreign_exit->destructor_runs); }
void count_handler(void *arg) { InterlockedIncrement(&static_cast<foreign_exit *>(arg)->handler_runs); }

unsigned __stdcall exit_from_foreign_thread(void *arg) {
    foreign_exit *f = static_cast<foreign_exit *>(arg);
    // Key destructors run only for values that are not null, so a real pointer is stored.
    pthread_setspecific(f->key, f);
    pthread_cleanup_push(count_handler, f);
    pthread_exit(reinterpret_cast<void *>(5));
    // Reached only if pthread_exit returned; the test expects after_exit to stay 0.
    InterlockedExchange(&f->after_exit, 1);
    pthread_cleanup_pop(0);
    return 0;
}

TEST_CASE("pthread_exit on a thread the library did not start ends it with the value after its handlers, and runs key destructors") {
    foreign_exit f;
    memset(&f, 0, sizeof f);
    current_foreign_exit = &f;
    REQUIRE(pthread_key_create(&f.key, count_destructor) == 0);
    HANDLE thread = zt_start_foreign_thread(exit_from_foreign_thread, &f);
    REQUIRE(thread != nullptr);
    REQUIRE(zt_wait(thread));
    DWORD exit_code = 0;
    CHECK(GetExitCodeThread(thread, &exit_code));
    CloseHandle(thread);
    CHECK(exit_code == 5);
    CHECK(f.after_exit == 0);
    CHECK(f.handler_runs == 1);
    CHECK(f.destructor_runs == 1);
    pthread_key_delete(f.key);
}

}  // namespace
