// Joins that give up: pthread_tryjoin_np, pthread_timedjoin_np and
// pthread_clockjoin_np, as glibc defines them.
#include <catch2/catch.hpp>

#include <errno.h>

#include "zelk_test.h"

namespace {

// Checks that a join which gives up, is refused or is cancelled does not use up its target. A
// target thread runs run_until_released and stays alive until the test sets release, so the test
// decides whether a join meets a running or an ended thread. For cancellation, a second thread
// blocks in a join on that target. The records shared with the threads live on the test's frame,
// so the threads must be done with them before the test returns.
struct runner {
    volatile LONG release = 0;
    volatile LONG finished = 0;  // set last: the thread touches the runner no more
};

void *run_until_released(void *argument) {
    runner *r = static_cast<runner *>(argument);
    // The value 42 is returned only after release, so a join that yields it has seen the thread's
    // real end.
    zt_wait_for_flag(&r->release);
    InterlockedExchange(&r->finished, 1);
    return reinterpret_cast<void *>(42);
}

struct joiner {
    pthread_t target;
    volatile LONG started = 0;
    // A value no join returns: it stays if the call is cancelled, because the assignment never
    // happens.
    int rc = 12345;
};

void *join_with_a_long_deadline(void *argument) {
    joiner *j = static_cast<joiner *>(argument);
    // 60 seconds ahead, so in this test the wait ends by the cancel and not by the deadline.
    struct timespec deadline = zt_timespec_of(zt_now_ns(CLOCK_MONOTONIC) + 60000000000LL);
    InterlockedExchange(&j->started, 1);
    j->rc = pthread_clockjoin_np(j->target, nullptr, CLOCK_MONOTONIC, &deadline);
    return nullptr;
}

}  // namespace

TEST_CASE("a join that gives up leaves the thread joinable, and a later one gets its value") {
    enum { TRY, TIMED, CLOCK } const kinds[] = {TRY, TIMED, CLOCK};
    for (auto kind : kinds) {
        CAPTURE(kind);
        runner r;
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, run_until_released, &r) == 0);
        // Deadlines are absolute times, so they are worked out anew for each kind, 20 ms ahead.
        struct timespec realtime = zt_deadline_in_ms(20);
        struct timespec monotonic = zt_timespec_of(zt_now_ns(CLOCK_MONOTONIC) + 20000000LL);
        void *value = nullptr;
        int gave_up = kind == TRY     ? pthread_tryjoin_np(thread, &value)
                      : kind == TIMED ? pthread_timedjoin_np(thread, &value, &realtime)
                                      : pthread_clockjoin_np(thread, &value, CLOCK_MONOTONIC, &monotonic);
        CHECK(gave_up == (kind == TRY ? EBUSY : ETIMEDOUT));
        CHECK(value == nullptr);
        InterlockedExchange(&r.release, 1);
        // Without this the second pthread_tryjoin_np could still find the thread running and
        // return EBUSY.
        REQUIRE(zt_thread_ended(thread));
        struct timespec later = zt_deadline_in_ms(ZT_PATIENCE_MS);
        int joined = kind == TRY ? pthread_tryjoin_np(thread, &value)
                                 : pthread_timedjoin_np(thread, &value, &later);
        CHECK(joined == 0);
        CHECK(value == reinterpret_cast<void *>(42));
        // The successful join used up the thread, so one more finds nothing to join.
        CHECK(pthread_tryjoin_np(thread, &value) == ESRCH);
    }
}

TEST_CASE("the giving-up joins refuse what pthread_join refuses") {
    runner r;
    pthread_t detached;
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    REQUIRE(pthread_create(&detached, &attr, run_until_released, &r) == 0);
    pthread_attr_destroy(&attr);
    // Short deadlines, so a call that waited instead of refusing would end after about 10 ms.
    struct timespec soon = zt_deadline_in_ms(10);
    struct timespec mono = zt_timespec_of(zt_now_ns(CLOCK_MONOTONIC) + 10000000LL);
    pthread_t self = pthread_self();
    CHECK(pthread_tryjoin_np(detached, nullptr) == EINVAL);
    CHECK(pthread_timedjoin_np(detached, nullptr, &soon) == EINVAL);
    CHECK(pthread_clockjoin_np(detached, nullptr, CLOCK_MONOTONIC, &mono) == EINVAL);
    // pthread_join's own answer is the yardstick for the three calls below, so no particular error
    // code is fixed here.
    int self_join = pthread_join(self, nullptr);
    CHECK(self_join != 0);
    CHECK(pthread_tryjoin_np(self, nullptr) == self_join);
    CHECK(pthread_timedjoin_np(self, nullptr, &soon) == self_join);
    CHECK(pthread_clockjoin_np(self, nullptr, CLOCK_MONOTONIC, &mono) == self_join);
    InterlockedExchange(&r.release, 1);
    // Nobody can join the detached thread: wait until it is done with the
    // runner on this frame, or it would read a frame that is gone.
    REQUIRE(zt_wait_for_flag(&r.finished));
}

TEST_CASE("a timed join is a cancellation point, and a cancelled joiner leaves its target joinable") {
    runner r;
    joiner j;
    REQUIRE(pthread_create(&j.target, nullptr, run_until_released, &r) == 0);
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, join_with_a_long_deadline, &j) == 0);
    REQUIRE(zt_wait_for_flag(&j.started));
    // started is set just before the join call, so this gives the joiner time to block in it.
    Sleep(20);
    CHECK(pthread_cancel(thread) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(j.rc == 12345);
    // The cancelled joiner left the target joinable.
    InterlockedExchange(&r.release, 1);
    // The value 42 also shows that the cancelled join did not take the target's result.
    REQUIRE(zt_join(j.target, &value));
    CHECK(value == reinterpret_cast<void *>(42));
}
