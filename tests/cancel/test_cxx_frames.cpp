// C++ frames left by exit and cancellation. Both unwind with longjmp, which
// restores the start wrapper's registers and follows no frame: the cleanup
// handlers run, destructors of C++ objects in the frames left do not, no
// catch block in between sees anything, and the program's own exceptions
// work as before afterwards. The same holds on i686 and on x86-64, where the
// C run time's longjmp could unwind but the library asks it not to.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

volatile LONG destructor_runs;

struct counted_object {
    ~counted_object() { InterlockedIncrement(&destructor_runs); }
};

enum leave_how { by_exit, by_deferred_cancel, by_asynchronous_cancel };

struct frames_run : zt_handler_note {
    leave_how how;
    volatile LONG ready, stop, caught, returned;
};

// Holds an object with a destructor in each of a few frames, then leaves
// them as run->how says. Every loop is bounded by run->stop.
__attribute__((noinline)) void leave_from_deep(frames_run *run, int depth) {
    counted_object object;
    (void)object;
    if (depth > 0) {
        leave_from_deep(run, depth - 1);
        return;
    }
    switch (run->how) {
    case by_exit:
        pthread_exit(reinterpret_cast<void *>(11));
    case by_deferred_cancel:
        InterlockedExchange(&run->ready, 1);
        while (!run->stop) {
            pthread_testcancel();
            Sleep(1);
        }
        break;
    case by_asynchronous_cancel:
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        InterlockedExchange(&run->ready, 1);
        while (!run->stop) {
        }
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
        break;
    }
}

void *frames_thread(void *arg) {
    frames_run *run = static_cast<frames_run *>(arg);
    run->thread_id = GetCurrentThreadId();
    pthread_cleanup_push(zt_note_handler, static_cast<zt_handler_note *>(run));
    counted_object outer;
    (void)outer;
    try {
        leave_from_deep(run, 3);
    } catch (...) {
        InterlockedExchange(&run->caught, 1);
    }
    InterlockedExchange(&run->returned, 1);
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("exit and cancellation run the cleanup handlers and leave C++ frames without their destructors") {
    struct {
        leave_how how;
        const char *what;
        void *value;
    } cases[] = {
        {by_exit, "pthread_exit", reinterpret_cast<void *>(11)},
        {by_deferred_cancel, "a deferred cancel", PTHREAD_CANCELED},
        {by_asynchronous_cancel, "an asynchronous cancel", PTHREAD_CANCELED},
    };
    for (auto &c : cases) {
        INFO(c.what);
        InterlockedExchange(&destructor_runs, 0);
        frames_run run;
        memset(&run, 0, sizeof run);
        run.how = c.how;
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, frames_thread, &run) == 0);
        if (c.how != by_exit) {
            REQUIRE(zt_wait_for_flag(&run.ready));
            CHECK(pthread_cancel(thread) == 0);
        }
        bool ended = zt_thread_ended(thread);
        if (!ended) InterlockedExchange(&run.stop, 1);  // let it go, then report
        void *value = nullptr;
        REQUIRE(pthread_join(thread, &value) == 0);

        CHECK(ended);
        CHECK(value == c.value);
        CHECK(run.handler_runs == 1);
        CHECK(run.handler_thread_id == run.thread_id);
        CHECK(destructor_runs == 0);
        CHECK(run.caught == 0);
        CHECK(run.returned == 0);
    }

#if defined(__clang__) && defined(__i386__)
    // Not here: a program clang builds for i686 against this GCC run time
    // cannot throw at all (the first throw ends it, checked with a program
    // that only throws and catches), whatever the library does.
#else
    // The program's own exceptions still unwind through its frames.
    int caught = 0;
    try {
        counted_object object;
        (void)object;
        throw 5;
    } catch (int thrown) {
        caught = thrown;
    }
    CHECK(caught == 5);
    CHECK(destructor_runs == 1);
#endif
}
