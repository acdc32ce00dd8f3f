// A program linked with the static library that calls none of the attach or
// detach entry points: the library attaches itself before main, runs key
// destructors as threads end, and cancellation and join work as with the DLL.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

// Shared by the thread routines and the test case. The test must create it before it starts a
// thread and may delete it only after both threads have been joined.
pthread_key_t key;
// Raised on the ending threads, hence the interlocked increment, and read by the test after the
// joins.
volatile LONG destructor_calls;

// Counts only the value 7 that both routines store, so a destructor called with anything else
// leaves the total short.
void count_destructor(void *value) {
    if (value == (void *)7) InterlockedIncrement(&destructor_calls);
}

void *store_and_return(void *arg) {
    pthread_setspecific(key, (void *)7);
    return arg;
}

// The 60 second delay is where the cancellation lands. Were it to run out, the null return would
// differ from PTHREAD_CANCELED and fail the test.
void *wait_to_be_cancelled(void *) {
    pthread_setspecific(key, (void *)7);
    struct timespec interval = {60, 0};
    pthread_delay_np(&interval);
    return nullptr;
}

}  // namespace

TEST_CASE("a statically linked program is attached before main without calling anything") {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_lock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    pthread_t self = pthread_self();
    CHECK(self.record != nullptr);
}

TEST_CASE("threads of a static program create, join, cancel and run key destructors") {
    REQUIRE(pthread_key_create(&key, count_destructor) == 0);
    destructor_calls = 0;

    pthread_t joined;
    REQUIRE(pthread_create(&joined, nullptr, store_and_return, (void *)42) == 0);
    REQUIRE(zt_thread_ended(joined));
    void *result = nullptr;
    REQUIRE(pthread_join(joined, &result) == 0);
    CHECK(result == (void *)42);

    pthread_t cancelled;
    REQUIRE(pthread_create(&cancelled, nullptr, wait_to_be_cancelled, nullptr) == 0);
    // Gives the thread time to store its key value, without which its destructor would not count.
    Sleep(20);
    REQUIRE(pthread_cancel(cancelled) == 0);
    REQUIRE(zt_thread_ended(cancelled));
    REQUIRE(pthread_join(cancelled, &result) == 0);
    CHECK(result == PTHREAD_CANCELED);

    // One call from the thread that returned, one from the cancelled thread.
    CHECK(destructor_calls == 2);
    CHECK(pthread_key_delete(key) == 0);
}

TEST_CASE("calling the explicit entry points as well changes nothing") {
    CHECK(pthread_zelk_process_attach_np() == 1);
    CHECK(pthread_zelk_thread_attach_np() == 1);
    pthread_mutex_t mutex;
    CHECK(pthread_mutex_init(&mutex, nullptr) == 0);
    CHECK(pthread_mutex_lock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}
