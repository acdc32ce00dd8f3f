// pthread_atfork on a system without fork: every combination of handlers is
// accepted, nothing is kept, and no handler ever runs.
#include <catch2/catch.hpp>

#include "threads_test.h"

namespace {

volatile LONG prepare_runs, parent_runs, child_runs;
void on_prepare() { InterlockedIncrement(&prepare_runs); }
void on_parent() { InterlockedIncrement(&parent_runs); }
void on_child() { InterlockedIncrement(&child_runs); }

long handler_runs() { return prepare_runs + parent_runs + child_runs; }

void *return_argument(void *arg) { return arg; }

}  // namespace

TEST_CASE("pthread_atfork takes every mix of null and real handlers, returns 0 and keeps nothing") {
    prepare_runs = parent_runs = child_runs = 0;
    const long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
    const long handles_before = zelk_testing_live(ZELK_LIVE_HANDLES);
    zelk_testing_reset();
    // Bit 0 gives a prepare handler, bit 1 a parent one, bit 2 a child one.
    for (int mix = 0; mix < 8; ++mix) {
        INFO("handlers " << mix);
        CHECK(pthread_atfork((mix & 1) ? on_prepare : nullptr, (mix & 2) ? on_parent : nullptr,
                             (mix & 4) ? on_child : nullptr) == 0);
    }
    // The same handlers many times over: still nothing to run out of.
    for (int i = 0; i < 10000; ++i) REQUIRE(pthread_atfork(on_prepare, on_parent, on_child) == 0);
    long platform_calls = 0;
    for (int kind : {ZELK_KIND_K, ZELK_KIND_I, ZELK_KIND_S, ZELK_KIND_C, ZELK_KIND_T})
        platform_calls += zelk_testing_count_kind(kind);
    CHECK(platform_calls == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles_before);
    CHECK(handler_runs() == 0);
}

TEST_CASE("registered fork handlers never run as threads start, end and are joined") {
    prepare_runs = parent_runs = child_runs = 0;
    REQUIRE(pthread_atfork(on_prepare, on_parent, on_child) == 0);
    int marker = 0;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_argument, &marker) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == &marker);
    CHECK(handler_runs() == 0);
}
