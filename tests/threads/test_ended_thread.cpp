// A joinable thread that has ended but is not yet joined keeps its record, so
// its handle still names it: pthread_kill with signal 0, pthread_cancel, the
// scheduling and the affinity calls accept it, and a cancel has no effect on
// it: the join still reports the value the thread ended with. Once joined, the
// handle is refused by all of them.
#include <catch2/catch.hpp>

#include "zelk_test.h"

namespace {

enum ending { RETURNS, EXITS, CANCELLED, RETURNS_ASYNCHRONOUS };

void *end_by(void *arg) {
    switch (*static_cast<ending *>(arg)) {
    case EXITS:
        pthread_exit(reinterpret_cast<void *>(8));
    case CANCELLED:
        (void)pthread_cancel(pthread_self());
        pthread_testcancel();
        return nullptr;
    case RETURNS_ASYNCHRONOUS:
        (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        return reinterpret_cast<void *>(9);
    case RETURNS:
    default:
        return reinterpret_cast<void *>(7);
    }
}

}  // namespace

TEST_CASE("an ended, unjoined thread is still named by its handle until the join") {
    struct row {
        const char *name;
        ending how;
        void *value;
    };
    row r = GENERATE(row{"returned", RETURNS, reinterpret_cast<void *>(7)},
                     row{"called pthread_exit", EXITS, reinterpret_cast<void *>(8)},
                     row{"was cancelled", CANCELLED, PTHREAD_CANCELED},
                     row{"returned with the asynchronous type", RETURNS_ASYNCHRONOUS,
                         reinterpret_cast<void *>(9)});
    INFO("the thread " << r.name);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, end_by, &r.how) == 0);
    REQUIRE(zt_thread_ended(thread));
    struct sched_param param = {1};
    int policy = -1;
    CHECK(pthread_kill(thread, 0) == 0);
    CHECK(pthread_cancel(thread) == 0);
    CHECK(pthread_cancel(thread) == 0);
    CHECK(pthread_setschedparam(thread, SCHED_OTHER, &param) == 0);
    param.sched_priority = -7;
    CHECK(pthread_getschedparam(thread, &policy, &param) == 0);
    CHECK(policy == SCHED_OTHER);
    CHECK(param.sched_priority == 1);
    cpu_set_t ended_on, one, read_back;
    CPU_ZERO(&ended_on);
    CPU_ZERO(&read_back);
    CHECK(pthread_getaffinity_np(thread, sizeof ended_on, &ended_on) == 0);
    CHECK(CPU_COUNT(&ended_on) >= 1);
    int first_cpu = 0;
    while (first_cpu < CPU_SETSIZE - 1 && !CPU_ISSET(first_cpu, &ended_on)) ++first_cpu;
    CPU_ZERO(&one);
    CPU_SET(first_cpu, &one);
    CHECK(pthread_setaffinity_np(thread, sizeof one, &one) == 0);
    CHECK(pthread_getaffinity_np(thread, sizeof read_back, &read_back) == 0);
    CHECK(CPU_EQUAL(&read_back, &one));

    void *value = nullptr;
    REQUIRE(pthread_join(thread, &value) == 0);
    CHECK(value == r.value);
    CHECK(pthread_kill(thread, 0) == ESRCH);
    CHECK(pthread_cancel(thread) == ESRCH);
    CHECK(pthread_setschedparam(thread, SCHED_OTHER, &param) == ESRCH);
    CHECK(pthread_getschedparam(thread, &policy, &param) == ESRCH);
    CHECK(pthread_getaffinity_np(thread, sizeof read_back, &read_back) == ESRCH);
    CHECK(pthread_setaffinity_np(thread, sizeof one, &one) == ESRCH);
}

TEST_CASE("a cancel of an ended thread that was detached meanwhile is refused once its record is gone") {
    ending how = RETURNS;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, end_by, &how) == 0);
    REQUIRE(zt_thread_ended(thread));
    CHECK(pthread_cancel(thread) == 0);
    REQUIRE(pthread_detach(thread) == 0);  // reclaims the ended thread's record at once
    CHECK(pthread_cancel(thread) == ESRCH);
    CHECK(pthread_kill(thread, 0) == ESRCH);
}
