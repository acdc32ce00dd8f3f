// A joinable thread that has ended but is not yet joined keeps its record, so
// its handle still names it: pthread_kill with signal 0 and the scheduling
// calls accept it, while pthread_cancel, which needs a running thread, refuses
// it with ESRCH. Once joined, the handle is refused by all of them.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

void *return_seven(void *) { return reinterpret_cast<void *>(7); }

}  // namespace

TEST_CASE("an ended, unjoined thread is still named by its handle until the join") {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_seven, nullptr) == 0);
    REQUIRE(zt_thread_ended(thread));
    struct sched_param param = {1};
    int policy = -1;
    CHECK(pthread_kill(thread, 0) == 0);
    CHECK(pthread_cancel(thread) == ESRCH);
    CHECK(pthread_setschedparam(thread, SCHED_OTHER, &param) == 0);
    param.sched_priority = -7;
    CHECK(pthread_getschedparam(thread, &policy, &param) == 0);
    CHECK(policy == SCHED_OTHER);
    CHECK(param.sched_priority == 1);

    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == reinterpret_cast<void *>(7));
    CHECK(pthread_kill(thread, 0) == ESRCH);
    CHECK(pthread_cancel(thread) == ESRCH);
    CHECK(pthread_setschedparam(thread, SCHED_OTHER, &param) == ESRCH);
    CHECK(pthread_getschedparam(thread, &policy, &param) == ESRCH);
}
