// The stack an asynchronous cancel leaves its target on. The redirection
// enters the unwinding as if by a call from wherever the target was stopped,
// so the cleanup handlers run on a stack aligned as the calling convention
// requires (16 bytes at a call on x86-64, 4 on x86), and the frames the target was in
// are not overwritten before they are left.
#include <catch2/catch.hpp>

#include <stdint.h>

#include "cancel_test.h"

namespace {

struct stack_run {
    HANDLE never;  // set: block in a cancelable wait on it rather than spin
    volatile LONG ready, stop, handler_runs;
    uintptr_t misalignment;    // of a 16-byte aligned local of the handler
    volatile LONG canary_kept;  // the interrupted frame's words were intact in the handler
    volatile uint64_t *canary;
};

constexpr uint64_t canary_value = 0x5A5A0123456789A5ull;

// What the calling convention promises a routine about its stack: 16 bytes on
// x86-64; 32-bit Windows promises 4 (the redirection moves only Eip there, so
// the handlers get the alignment the interrupted code had).
#ifdef _WIN64
constexpr uintptr_t call_alignment = 16;
#else
constexpr uintptr_t call_alignment = 4;
#endif

__attribute__((noinline)) void record_stack(void *arg) {
    stack_run *run = static_cast<stack_run *>(arg);
    alignas(16) volatile unsigned char aligned[16];
    aligned[0] = 1;
    // Through a volatile word: the compiler would otherwise take the address
    // as aligned, which is what it assumes of the stack, and fold this to 0.
    volatile unsigned char *volatile where = &aligned[0];
    run->misalignment = reinterpret_cast<uintptr_t>(where) % call_alignment;
    bool kept = true;
    for (int i = 0; i < 8; ++i) kept = kept && run->canary[i] == canary_value;
    InterlockedExchange(&run->canary_kept, kept ? 1 : 0);
    InterlockedIncrement(&run->handler_runs);
}

void *stopped_somewhere(void *arg) {
    stack_run *run = static_cast<stack_run *>(arg);
    // Words right at the top of the interrupted frame: the redirected entry
    // must not write over them.
    volatile uint64_t canary[8];
    for (int i = 0; i < 8; ++i) canary[i] = canary_value;
    run->canary = canary;
    pthread_cleanup_push(record_stack, run);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    InterlockedExchange(&run->ready, 1);
    if (run->never)
        pthreadCancelableTimedWait(run->never, ZT_PATIENCE_MS);
    else
        while (!run->stop) {
        }
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("an asynchronous cancel runs the handlers on an aligned stack that spares the interrupted frame") {
    bool blocked = GENERATE(false, true);
    INFO((blocked ? "blocked in a cancelable wait" : "spinning"));
    stack_run run;
    memset(&run, 0, sizeof run);
    if (blocked) run.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, stopped_somewhere, &run) == 0);
    REQUIRE(zt_wait_for_flag(&run.ready));
    if (blocked) Sleep(50);  // let it enter the wait
    CHECK(pthread_cancel(thread) == 0);
    bool ended = zt_thread_ended(thread);
    if (!ended) {  // let it go, then report
        InterlockedExchange(&run.stop, 1);
        if (run.never) SetEvent(run.never);
    }
    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    if (run.never) CloseHandle(run.never);

    CHECK(ended);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(run.handler_runs == 1);
    CHECK(run.misalignment == 0);
    CHECK(run.canary_kept == 1);
}
