// Runs the C uses of pthread_cleanup_push/pop and checks what they did; the
// same macros are used here once more as C++.
#include <catch2/catch.hpp>

#include <string.h>

#include "zelk_test.h"

#include "cleanup_macros.h"

// Handlers report through a pointer into the test's own stack frame, and the checks read that
// memory only after the C call, thread or macro pairs have finished.
TEST_CASE("the cleanup macros pair up in C and pop with and without execution") {
    macro_trace trace;
    memset(&trace, 0, sizeof trace);
    c_cleanup_macros(&trace);
    REQUIRE(trace.runs == 2);
    CHECK(trace.order[0] == 2);
    CHECK(trace.order[1] == 1);
    CHECK(trace.depth == 2);
    CHECK(trace.empty_after == 1);
}

TEST_CASE("pthread_exit inside C macro pairs runs both handlers, inner first") {
    macro_trace trace;
    memset(&trace, 0, sizeof trace);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, c_exit_inside_macros, &trace) == 0);
    void *value = nullptr;
    // The join must come before the checks: it keeps trace alive while the thread uses it and
    // makes its writes visible here.
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == &trace);
    REQUIRE(trace.runs == 2);
    CHECK(trace.order[0] == 2);
    CHECK(trace.order[1] == 1);
}

namespace {
void bump(void *arg) { ++*static_cast<int *>(arg); }
}  // namespace

TEST_CASE("the cleanup macros pair up in C++") {
    int runs = 0;
    pthread_cleanup_push(bump, &runs);
    pthread_cleanup_push(bump, &runs);
    pthread_cleanup_pop(0);
    // The inner pop(0) dropped its record without a call, so runs goes from 0 to 1 here.
    pthread_cleanup_pop(1);
    CHECK(runs == 1);
    // Null means both records are off the stack, none left pointing into a closed block.
    CHECK(zelk_pop_cleanup(1) == nullptr);
}
