// nanosleep and clock_nanosleep: they never end before their time on the
// clock they measure, and they are cancellation points.
#include <catch2/catch.hpp>

#include <errno.h>
#include <stdlib.h>

#include "cancel_test.h"

namespace {

// Turns each row of a table into one of three sleep calls and tests it two ways: called directly
// with short random lengths, comparing the clock afterwards with the earliest allowed end, and
// called for a minute in a thread that is then cancelled. sleep_as serves both. The last test
// stands apart, with its own thread that disables cancellation around a nanosleep. The threads
// raise a flag before they sleep, and their rc starts at a value that shows whether the sleep
// returned.
enum sleep_kind { BY_NANOSLEEP, BY_LENGTH, BY_DEADLINE };

struct sleep_case {
    const char *call;
    sleep_kind kind;
    clockid_t clock;  // the clock the sleep is measured on
};

// Sleeps for length_ns as the case says; returns the call's result (errno
// for nanosleep) and the earliest end it was allowed on the case's clock.
int sleep_as(const sleep_case &c, long long length_ns, long long *earliest_ns) {
    // Read before the call, so time lost on the way into the sleep can only make the real end
    // later than *earliest_ns, never earlier.
    long long start = zt_now_ns(c.clock);
    *earliest_ns = start + length_ns;
    struct timespec length = zt_timespec_of(length_ns);
    struct timespec until = zt_timespec_of(*earliest_ns);
    switch (c.kind) {
    // nanosleep returns -1 and puts the error in errno, while clock_nanosleep returns the error
    // number itself; this brings both to one form.
    case BY_NANOSLEEP: return nanosleep(&length, nullptr) == 0 ? 0 : errno;
    case BY_LENGTH: return clock_nanosleep(c.clock, 0, &length, nullptr);
    default: return clock_nanosleep(c.clock, TIMER_ABSTIME, &until, nullptr);
    }
}

const sleep_case sleep_cases[] = {
    {"nanosleep", BY_NANOSLEEP, CLOCK_MONOTONIC},
    {"clock_nanosleep(monotonic)", BY_LENGTH, CLOCK_MONOTONIC},
    {"clock_nanosleep(monotonic, absolute)", BY_DEADLINE, CLOCK_MONOTONIC},
    {"clock_nanosleep(realtime)", BY_LENGTH, CLOCK_MONOTONIC},
    {"clock_nanosleep(realtime, absolute)", BY_DEADLINE, CLOCK_REALTIME},
};

struct sleeper {
    const sleep_case *c;
    volatile LONG started = 0;
    // A marker that stays only while sleep_as has not returned.
    int rc = 12345;
};

void *sleep_a_minute(void *argument) {
    sleeper *s = static_cast<sleeper *>(argument);
    InterlockedExchange(&s->started, 1);
    long long earliest;
    s->rc = sleep_as(*s->c, 60LL * 1000000000LL, &earliest);
    return nullptr;
}

}  // namespace

TEST_CASE("a sleep never ends before its time on the clock it measures") {
    // A fixed seed repeats the same sequence of lengths on every run.
    srand(14);
    for (const sleep_case &c : sleep_cases) {
        INFO(c.call);
        long long worst_early = 0;
        int failures = 0;
        for (int i = 0; i < 25; i++) {
            // Gives 2,000,000 to 2,999,999 ns, for example 2,500,250. Lengths between whole
            // milliseconds matter, since a sleep that rounded down to 2 ms would end early.
            long long length = 2000000LL + (rand() % 1000) * 1000LL + rand() % 1000;
            long long earliest;
            if (sleep_as(c, length, &earliest) != 0) failures++;
            // Positive when the clock has not yet reached the earliest end: waking 300,000 ns too
            // soon gives 300000. Late wakings give negative values, which the maximum, starting at
            // 0, ignores.
            long long early = earliest - zt_now_ns(c.clock);
            if (early > worst_early) worst_early = early;
        }
        CHECK(failures == 0);
        CHECK(worst_early == 0);
    }
}

TEST_CASE("a cancel ends a thread asleep in nanosleep or clock_nanosleep") {
    for (const sleep_case &c : sleep_cases) {
        INFO(c.call);
        sleeper s;
        s.c = &c;
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, sleep_a_minute, &s) == 0);
        REQUIRE(zt_wait_for_flag(&s.started));
        Sleep(20);  // let it fall asleep
        CHECK(pthread_cancel(thread) == 0);
        void *value = nullptr;
        bool ended = zt_join(thread, &value);
        REQUIRE(ended);
        CHECK(value == PTHREAD_CANCELED);
        CHECK(s.rc == 12345);
    }
}

TEST_CASE("a sleep with cancellation disabled sleeps its time through a cancel") {
    struct disabled_sleeper {
        volatile LONG asleep = 0;
        int rc = 12345;
        // Static, so that it has no hidden this argument and fits the function pointer
        // pthread_create takes.
        static void *run(void *argument) {
            disabled_sleeper *s = static_cast<disabled_sleeper *>(argument);
            // Must precede the flag: the test cancels once it sees asleep, and the request has to
            // find cancellation already disabled.
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            InterlockedExchange(&s->asleep, 1);
            struct timespec length = {0, 200000000};
            s->rc = nanosleep(&length, nullptr);
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            // Gives the request held back during the sleep a point to act at, so the join yields
            // PTHREAD_CANCELED and not nullptr.
            pthread_testcancel();
            return nullptr;
        }
    } s;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, disabled_sleeper::run, &s) == 0);
    REQUIRE(zt_wait_for_flag(&s.asleep));
    CHECK(pthread_cancel(thread) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(s.rc == 0);
    CHECK(value == PTHREAD_CANCELED);
}
