// A thread whose start routine has returned is ending: its key destructors run
// in thread detach, inside the DLL's entry point, below the frame of the start
// wrapper that has already ended the thread. A cancel request, pending or
// arriving then, must not be acted on there: unwinding would jump back into
// the ended start wrapper, skip the rest of the destructor pass and replace
// the exit value with PTHREAD_CANCELED.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

struct ending_thread {
    pthread_key_t key;
    int asynchronous;               // cancel type set before the start routine returns
    HANDLE in_destructor;           // set by the destructor once it runs
    HANDLE let_destructor_go;       // the destructor waits for it (plain Win32 wait)
    volatile LONG testcancel_returned;
    volatile LONG destructor_done;
};

ending_thread *current = nullptr;

void ending_destructor(void *value) {
    (void)value;
    ending_thread *t = current;
    SetEvent(t->in_destructor);
    (void)WaitForSingleObject(t->let_destructor_go, ZT_PATIENCE_MS);
    // A cancellation point inside a destructor of an ending thread.
    pthread_testcancel();
    InterlockedExchange(&t->testcancel_returned, 1);
    InterlockedExchange(&t->destructor_done, 1);
}

void *ending_routine(void *arg) {
    ending_thread *t = static_cast<ending_thread *>(arg);
    (void)pthread_setspecific(t->key, t);
    if (t->asynchronous) {
        (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    } else {
        // A deferred request that arrives before the end and meets no
        // cancellation point in the start routine.
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        (void)pthread_cancel(pthread_self());
        (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    }
    return reinterpret_cast<void *>(42);
}

}  // namespace

TEST_CASE("a cancel request does not reach a thread that is running its key destructors") {
    int asynchronous = GENERATE(0, 1);
    CAPTURE(asynchronous);
    ending_thread t = {};
    t.asynchronous = asynchronous;
    t.in_destructor = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t.let_destructor_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(pthread_key_create(&t.key, ending_destructor) == 0);
    current = &t;

    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, ending_routine, &t) == 0);
    REQUIRE(zt_wait(t.in_destructor));
    // The start routine has returned: an asynchronous request now must not
    // redirect the thread out of its destructor.
    if (asynchronous) (void)pthread_cancel(thread);
    SetEvent(t.let_destructor_go);

    bool ended = zt_thread_ended(thread);
    CHECK(ended);
    CHECK(t.testcancel_returned == 1);
    CHECK(t.destructor_done == 1);
    void *value = nullptr;
    if (ended) {
        CHECK(pthread_join(thread, &value) == 0);
        CHECK(value == reinterpret_cast<void *>(42));
    }
    CHECK(pthread_key_delete(t.key) == 0);
    CloseHandle(t.in_destructor);
    CloseHandle(t.let_destructor_go);
}

namespace {

volatile LONG exit_handler_runs = 0;
volatile LONG exit_handler_finished = 0;

void exit_handler(void *) {
    InterlockedIncrement(&exit_handler_runs);
    // A cancellation point inside a handler that pthread_exit runs.
    pthread_testcancel();
    InterlockedIncrement(&exit_handler_finished);
}

void *exiting_routine(void *) {
    pthread_cleanup_push(exit_handler, nullptr);
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    (void)pthread_cancel(pthread_self());
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_exit(reinterpret_cast<void *>(7));
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a pending cancel is not acted on in the cleanup handlers that pthread_exit runs") {
    exit_handler_runs = 0;
    exit_handler_finished = 0;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, exiting_routine, nullptr) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(exit_handler_runs == 1);
    CHECK(exit_handler_finished == 1);
    CHECK(value == reinterpret_cast<void *>(7));
}

namespace {

struct foreign_ending {
    pthread_key_t key;
    volatile LONG testcancel_returned;
};

foreign_ending *foreign_current = nullptr;

void foreign_destructor(void *) {
    pthread_testcancel();
    InterlockedExchange(&foreign_current->testcancel_returned, 1);
}

unsigned __stdcall foreign_routine(void *arg) {
    foreign_ending *f = static_cast<foreign_ending *>(arg);
    (void)pthread_setspecific(f->key, f);  // makes the implicit record
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    (void)pthread_cancel(pthread_self());
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    return 5;
}

}  // namespace

TEST_CASE("a thread the library did not start ends normally with a cancel pending in a destructor") {
    foreign_ending f = {};
    REQUIRE(pthread_key_create(&f.key, foreign_destructor) == 0);
    foreign_current = &f;
    HANDLE thread = zt_start_foreign_thread(foreign_routine, &f);
    REQUIRE(thread != nullptr);
    bool ended = zt_wait(thread);
    CHECK(ended);
    DWORD code = 0;
    CHECK(GetExitCodeThread(thread, &code));
    CHECK(code == 5);
    CHECK(f.testcancel_returned == 1);
    CloseHandle(thread);
    CHECK(pthread_key_delete(f.key) == 0);
}
