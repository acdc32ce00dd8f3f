// Asynchronous cancel through QUSEREX.DLL. This program runs beside the
// stand-in DLL of tests/support/quserex, so the library finds it at attach and
// delivers every asynchronous cancel through its QueueUserAPCEx.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

typedef LONG(WINAPI *counter_fn)(void);

LONG quserex_counter(const char *name) {
    HMODULE module = GetModuleHandleA("QUSEREX.DLL");
    if (!module) return -1;
    // Through a routine type of no arguments: FARPROC returns a pointer-sized
    // integer, wider than LONG on x86-64.
    counter_fn counter =
        reinterpret_cast<counter_fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
    return counter ? counter() : -1;
}

TEST_CASE("with QUSEREX.DLL present an asynchronous cancel goes through QueueUserAPCEx and unwinds on the target") {
    REQUIRE(pthread_zelk_test_features_np(ZELK_FEATURE_QUEUE_USER_APC_EX) == 1);
    LONG calls_before = quserex_counter("QueueUserAPCEx_Calls");
    LONG runs_before = quserex_counter("QueueUserAPCEx_Runs");
    REQUIRE(calls_before >= 0);

    bool blocked = GENERATE(false, true);
    INFO((blocked ? "blocked in a cancelable wait" : "spinning"));
    zt_spinner s;
    pthread_t thread;
    REQUIRE(zt_spinner_start(&s, blocked, &thread));

    zt_call_window calls;
    CHECK(pthread_cancel(thread) == 0);
    CHECK(calls.count(ZELK_OP_SuspendThread) == 1);
    CHECK(calls.count(ZELK_OP_ResumeThread) == 1);
    // The library reads the context to see where the thread is, and does not
    // redirect it itself. A thread blocked inside the library's wait is not
    // handed to QueueUserAPCEx: it acts on the request in that wait.
    CHECK(calls.count(ZELK_OP_GetThreadContext) == 1);
    CHECK(calls.count(ZELK_OP_SetThreadContext) == 0);
    const LONG delivered = blocked ? 0 : 1;
    CHECK(quserex_counter("QueueUserAPCEx_Calls") == calls_before + delivered);

    bool ended = zt_spinner_ended(thread, &s);
    CHECK(ended);
    void *value = nullptr;
    REQUIRE(zt_thread_ended(thread));
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(quserex_counter("QueueUserAPCEx_Runs") == runs_before + delivered);
    CHECK(s.handler_runs == 1);
    CHECK(s.handler_thread_id == s.thread_id);
    CHECK(s.handler_thread_id != GetCurrentThreadId());
    if (s.never) CloseHandle(s.never);
}

}  // namespace
