// Thread records and handles: implicit records of threads the library did not
// start, the first-in first-out pool, stale handles, pthread_kill, and the
// failure paths of pthread_self.
#include <catch2/catch.hpp>

#include "core_test.h"

namespace {

struct implicit_seen {
    pthread_t first, second;
    DWORD thread_id;
    int priority;
    DWORD handle_names_thread;
    zelk_thread_t record;  // copy taken while the thread lives
    void *w32_handle;
    long calloc_on_second_call;
};

unsigned __stdcall take_implicit_record(void *argument) {
    implicit_seen *seen = static_cast<implicit_seen *>(argument);
    seen->thread_id = GetCurrentThreadId();
    seen->priority = GetThreadPriority(GetCurrentThread());
    seen->first = pthread_self();
    long calloc_before = zelk_testing_count(ZELK_OP_calloc);
    seen->second = pthread_self();
    seen->calloc_on_second_call = zelk_testing_count(ZELK_OP_calloc) - calloc_before;
    zelk_thread_t *record = zelk_record_of(seen->first);
    if (record) {
        seen->record = *record;
        seen->handle_names_thread = GetThreadId(record->thread_handle);
    }
    seen->w32_handle = pthread_getw32threadhandle_np(seen->first);
    return 0;
}

unsigned __stdcall do_nothing(void *) { return 0; }

}  // namespace

TEST_CASE("pthread_self on a foreign thread makes one implicit detached record and keeps it") {
    implicit_seen seen{};
    REQUIRE(zt_run_foreign(&take_implicit_record, &seen));

    REQUIRE(seen.first.record != nullptr);
    CHECK(pthread_equal(seen.first, seen.second) == 1);
    CHECK(seen.calloc_on_second_call == 0);
    CHECK(seen.record.self.record == seen.first.record);
    CHECK(seen.record.self.reuse_count == seen.first.reuse_count);
    CHECK((seen.record.flags & ZELK_THREAD_IMPLICIT) != 0);
    CHECK(seen.record.detach_state == PTHREAD_CREATE_DETACHED);
    CHECK(seen.record.state == ZELK_STATE_INITIAL);
    CHECK(seen.record.thread_id == seen.thread_id);
    CHECK(seen.handle_names_thread == seen.thread_id);
    CHECK(seen.record.priority == seen.priority);
    CHECK(seen.record.cancel_event != nullptr);
    CHECK(seen.record.cancel_state == PTHREAD_CANCEL_ENABLE);
    CHECK(seen.record.cancel_type == PTHREAD_CANCEL_DEFERRED);
    CHECK(seen.w32_handle == seen.record.thread_handle);

    // The main thread's record is made once too.
    pthread_t main_self = pthread_self();
    CHECK(pthread_equal(main_self, pthread_self()) == 1);
    CHECK(pthread_getw32threadhandle_np(pthread_t{nullptr, 0}) == nullptr);
}

TEST_CASE("a foreign thread's record returns to the pool at its end and the pool is first in, first out") {
    zt_pool_drain drain;
    REQUIRE(drain.emptied);
    long handles_before = zelk_testing_live(ZELK_LIVE_HANDLES);

    zt_held_thread first, second;
    REQUIRE(first.start());
    REQUIRE(second.start());
    REQUIRE(first.finish());
    REQUIRE(second.finish());
    CHECK(zt_pool_length() == 2);
    // Each record's duplicated thread handle was closed; each keeps its cancel
    // event and the cancel lock its thread's end took (with that lock's event)
    // for its next thread. Its thread lock was never taken. A lock that
    // sleeps on an address has no event.
    const long kept = zelk_testing_global("address_waits") == 1 ? 2 : 4;
    CHECK(zt_pool_handles() == kept);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles_before + kept);

    zelk_testing_reset();
    zt_held_thread third, fourth;
    REQUIRE(third.start());
    REQUIRE(fourth.start());
    CHECK(zelk_testing_count(ZELK_OP_calloc) == 0);  // no record came from the heap
    CHECK(third.self.record == first.self.record);
    CHECK(fourth.self.record == second.self.record);
    CHECK(third.self.reuse_count == first.self.reuse_count + 1);
    CHECK(fourth.self.reuse_count == second.self.reuse_count + 1);
    CHECK(zt_pool_length() == 0);
}

TEST_CASE("a handle whose record was recycled is stale while the new one is live") {
    zt_pool_drain drain;
    REQUIRE(drain.emptied);

    zt_held_thread first;
    REQUIRE(first.start());
    pthread_t old_handle = first.self;

    // 15 is made pending for the thread; 9 (SIGKILL) and numbers outside
    // 1..22 are refused.
    struct { int sig, result; } live_cases[] = {{0, 0}, {15, 0}, {9, EINVAL}, {-1, EINVAL}, {23, EINVAL}};
    for (auto &c : live_cases) {
        INFO("signal " << c.sig);
        CHECK(pthread_kill(old_handle, c.sig) == c.result);
    }
    REQUIRE(first.finish());
    CHECK(pthread_kill(old_handle, 0) == ESRCH);

    zt_held_thread second;
    REQUIRE(second.start());
    pthread_t new_handle = second.self;
    CHECK(new_handle.record == old_handle.record);
    CHECK(new_handle.reuse_count == old_handle.reuse_count + 1);
    CHECK(pthread_equal(old_handle, new_handle) == 0);
    CHECK(pthread_equal(new_handle, new_handle) == 1);
    for (auto &c : live_cases) {
        INFO("signal " << c.sig);
        CHECK(pthread_kill(old_handle, c.sig) == ESRCH);
        CHECK(pthread_kill(new_handle, c.sig) == c.result);
    }
    REQUIRE(second.finish());

    // A second reuse changes the second word only, once more.
    zt_held_thread third;
    REQUIRE(third.start());
    CHECK(third.self.record == old_handle.record);
    CHECK(third.self.reuse_count == old_handle.reuse_count + 2);
    CHECK(pthread_kill(new_handle, 0) == ESRCH);
    CHECK(pthread_kill(third.self, 0) == 0);

    CHECK(pthread_kill(pthread_t{nullptr, 0}, 0) == ESRCH);
}

TEST_CASE("a thread that never needs a record leaves nothing behind") {
    zt_pool_drain drain;
    REQUIRE(drain.emptied);
    long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles_before = zelk_testing_live(ZELK_LIVE_HANDLES);

    zt_call_window window;
    REQUIRE(zt_run_foreign(&do_nothing, nullptr));
    CHECK(window.count(ZELK_OP_calloc) == 0);
    CHECK(window.count(ZELK_OP_CreateEventA) == 0);
    CHECK(window.count(ZELK_OP_DuplicateHandle) == 0);
    CHECK(zt_pool_length() == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles_before);
}

namespace {

struct failing_self {
    int op;
    pthread_t failed, retried;
    long pool_after_failure;
    long handles_leaked;
    long failures;
};

unsigned __stdcall self_under_fault(void *argument) {
    failing_self *run = static_cast<failing_self *>(argument);
    long handles_before = zt_handles_outside_pool();
    zelk_testing_reset();
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(run->op, 1, 1);
    run->failed = pthread_self();
    run->failures = zelk_testing_failed();
    zelk_testing_reset();
    run->handles_leaked = zt_handles_outside_pool() - handles_before;
    run->pool_after_failure = zt_pool_length();
    run->retried = pthread_self();
    return 0;
}

}  // namespace

TEST_CASE("pthread_self that cannot finish a record returns the null handle and loses nothing") {
    struct { int op; long pooled; } cases[] = {
        {ZELK_OP_DuplicateHandle, 1},  // record released back to the pool
        {ZELK_OP_TlsSetValue, 1},      // not kept in the slot: released likewise
        {ZELK_OP_CreateEventA, 1},     // record recycled, count advanced
        {ZELK_OP_calloc, 0},           // no record was ever made
    };
    for (auto &c : cases) {
        INFO("failing " << zelk_testing_op_name(c.op));
        zt_pool_drain drain;
        REQUIRE(drain.emptied);
        failing_self run{};
        run.op = c.op;
        REQUIRE(zt_run_foreign(&self_under_fault, &run));
        CHECK(run.failures == 1);
        CHECK(run.failed.record == nullptr);
        CHECK(run.failed.reuse_count == 0);
        CHECK(run.handles_leaked == 0);
        CHECK(run.pool_after_failure == c.pooled);
        REQUIRE(run.retried.record != nullptr);
        // The recycled record is the one taken again, with its count advanced.
        CHECK(run.retried.reuse_count == (c.pooled ? 1u : 0u));
    }
}

namespace {

void *return_at_once(void *) { return nullptr; }

}  // namespace

TEST_CASE("an ended joinable thread keeps its record until joined; a detached one releases its own") {
    zt_pool_drain drain;
    REQUIRE(drain.emptied);

    pthread_t joinable;
    REQUIRE(pthread_create(&joinable, nullptr, &return_at_once, nullptr) == 0);
    REQUIRE(zt_thread_ended(joinable));
    zelk_thread_t *record = zelk_record_of(joinable);
    CHECK(record->state == ZELK_STATE_LAST);
    CHECK(record->pool_next == nullptr);  // out of the pool
    CHECK(zt_pool_length() == 0);
    CHECK(pthread_kill(joinable, 0) == 0);  // the handle still names it
    REQUIRE(pthread_join(joinable, nullptr) == 0);
    CHECK(pthread_kill(joinable, 0) == ESRCH);
    CHECK(zt_pool_length() == 1);

    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    pthread_t detached;
    REQUIRE(pthread_create(&detached, &attr, &return_at_once, nullptr) == 0);
    CHECK(pthread_attr_destroy(&attr) == 0);
    // The joined record is taken again, its count advanced.
    CHECK(detached.record == joinable.record);
    CHECK(detached.reuse_count == joinable.reuse_count + 1);
    // Its own thread detach puts it back in the pool.
    bool released = false;
    for (int waited = 0; waited < 10000 && !released; ++waited) {
        released = zt_pool_length() == 1;
        if (!released) Sleep(1);
    }
    CHECK(released);
    CHECK(pthread_kill(detached, 0) == ESRCH);
}
