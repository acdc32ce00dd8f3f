// A thread the library did not start, cancelled: it ends at once with exit
// code -1 and runs no cleanup handler, but its key destructors still run.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

struct foreign {
    HANDLE never;
    pthread_key_t key;
    pthread_t self;
    volatile LONG ready, returned;
};

volatile LONG destructor_calls;

void count_destructor(void *value) {
    if (value == reinterpret_cast<void *>(3)) InterlockedIncrement(&destructor_calls);
}

unsigned __stdcall store_then_wait(void *arg) {
    foreign *f = static_cast<foreign *>(arg);
    f->self = pthread_self();
    pthread_setspecific(f->key, reinterpret_cast<void *>(3));
    InterlockedExchange(&f->ready, 1);
    pthreadCancelableTimedWait(f->never, 60000);
    InterlockedExchange(&f->returned, 1);
    return 0;
}

}  // namespace

TEST_CASE("a cancelled thread the library did not start still has its key destructors run") {
    foreign f;
    memset(&f, 0, sizeof f);
    destructor_calls = 0;
    f.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(f.never != nullptr);
    REQUIRE(pthread_key_create(&f.key, count_destructor) == 0);
    HANDLE handle = zt_start_foreign_thread(store_then_wait, &f);
    REQUIRE(handle != nullptr);
    REQUIRE(zt_wait_for_flag(&f.ready));
    CHECK(pthread_cancel(f.self) == 0);
    REQUIRE(zt_foreign_ended(handle, f.never));
    DWORD exit_code = 0;
    CHECK(GetExitCodeThread(handle, &exit_code));
    CHECK(exit_code == 0xFFFFFFFFu);
    CHECK(f.returned == 0);
    CHECK(destructor_calls == 1);
    CloseHandle(handle);
    CloseHandle(f.never);
    CHECK(pthread_key_delete(f.key) == 0);
}
