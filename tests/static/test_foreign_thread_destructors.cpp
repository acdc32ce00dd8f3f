// A program linked with the static library: a thread the library did not start
// has its key destructors run when it ends, from the library's TLS callback,
// with no thread-detach call of the program's own.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

pthread_key_t key;
volatile LONG destructor_calls;

void count_destructor(void *value) {
    if (value == (void *)9) InterlockedIncrement(&destructor_calls);
}

unsigned __stdcall store_value(void *) {
    pthread_setspecific(key, (void *)9);
    return 0;
}

}  // namespace

TEST_CASE("a foreign thread of a static program has its key destructors run when it ends") {
    REQUIRE(pthread_key_create(&key, count_destructor) == 0);
    destructor_calls = 0;
    HANDLE thread = zt_start_foreign_thread(store_value, nullptr);
    REQUIRE(thread != nullptr);
    REQUIRE(zt_wait(thread));
    CloseHandle(thread);
    CHECK(destructor_calls == 1);
    CHECK(pthread_key_delete(key) == 0);
}
