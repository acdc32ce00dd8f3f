// Calls on a thread the library did not start, for which no record can be
// made: each one that needs the caller's record refuses with its own error
// number and changes nothing (the target of a refused join or cancel is
// untouched, a refused push or store leaves nothing behind).
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

struct target_state {
    HANDLE release;
};

void *wait_for_release(void *arg) {
    WaitForSingleObject(static_cast<target_state *>(arg)->release, ZT_PATIENCE_MS);
    return reinterpret_cast<void *>(5);
}

struct recordless {
    pthread_t target;
    pthread_key_t key;
    bool has_record;
    int join, cancel, setspecific, push, delay;
    void *value_after_store;
    zelk_cleanup_t *pop_after_push;
};

unsigned __stdcall recordless_main(void *argument) {
    recordless *run = static_cast<recordless *>(argument);
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(ZELK_OP_DuplicateHandle, 1, 1000);
    run->has_record = pthread_self().record != nullptr;
    run->join = pthread_join(run->target, nullptr);
    run->cancel = pthread_cancel(run->target);
    run->setspecific = pthread_setspecific(run->key, run);
    run->value_after_store = pthread_getspecific(run->key);
    zelk_cleanup_t cleanup;
    run->push = zelk_push_cleanup(&cleanup, nullptr, nullptr);
    run->pop_after_push = zelk_pop_cleanup(0);
    struct timespec one_ms = {0, 1000000};
    run->delay = pthread_delay_np(&one_ms);
    zelk_testing_reset();
    return 0;
}

}  // namespace

TEST_CASE("a caller that cannot get a record is refused by join, cancel, setspecific, push and delay") {
    target_state state = {CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    REQUIRE(state.release != nullptr);
    recordless run;
    memset(&run, 0, sizeof run);
    REQUIRE(pthread_create(&run.target, nullptr, wait_for_release, &state) == 0);
    REQUIRE(pthread_key_create(&run.key, nullptr) == 0);

    HANDLE thread = zt_start_foreign_thread(recordless_main, &run);
    REQUIRE(thread != nullptr);
    bool ended = zt_wait(thread);
    CloseHandle(thread);
    zelk_testing_reset();
    SetEvent(state.release);
    REQUIRE(ended);
    REQUIRE_FALSE(run.has_record);

    CHECK(run.join == ENOENT);
    CHECK(run.cancel == ENOMEM);
    CHECK(run.setspecific == ENOENT);
    CHECK(run.value_after_store == nullptr);
    CHECK(run.push == ENOENT);
    CHECK(run.pop_after_push == nullptr);
    CHECK(run.delay == ENOMEM);

    // The target was neither joined nor cancelled.
    void *value = nullptr;
    REQUIRE(zt_join(run.target, &value));
    CHECK(value == reinterpret_cast<void *>(5));
    CHECK(pthread_key_delete(run.key) == 0);
    CloseHandle(state.release);
}
