// Cancelable waits and pthread_delay_np: what a wait reports, which of a
// signalled handle and a pending cancel wins, and how delay intervals turn
// into waits.
#include <catch2/catch.hpp>

#include <string.h>

#include "zelk_test.h"

// Checks three things through the library's exported functions: the results of cancelable waits,
// what happens when a cancel is already pending on entry to a wait or a delay, and the conversion
// of a timespec to milliseconds. The conversion is tested on its own through
// zelk_testing_delay_ms, so huge intervals are checked without waiting for them. The cancel tests
// run a thread that cancels itself and then makes the call. Its creator joins it and tells from
// the exit value, and from fields the thread writes only after the call, whether the call
// returned.
extern "C" __declspec(dllimport) unsigned long zelk_testing_delay_ms(const struct timespec *interval);

namespace {

TEST_CASE("a cancelable wait reports the handle, a timeout or a failed wait") {
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct row {
        const char *name;
        HANDLE handle;
        // When false, the row calls pthreadCancelableWait and timeout_ms is ignored.
        bool timed;
        unsigned long timeout_ms;
        int result;
    };
    const row rows[] = {
        {"signalled, untimed", set, false, 0, 0},
        {"signalled, timeout 0", set, true, 0, 0},
        {"unsignalled, timeout 0", unset, true, 0, ETIMEDOUT},
        {"unsignalled, timeout 20", unset, true, 20, ETIMEDOUT},
        {"null handle", nullptr, true, 20, EINVAL},
        {"not a handle", reinterpret_cast<HANDLE>(0x7FF0), false, 0, EINVAL},
    };
    for (const row &r : rows) {
        INFO(r.name);
        zt_call_window calls;
        int result = r.timed ? pthreadCancelableTimedWait(r.handle, r.timeout_ms)
                             : pthreadCancelableWait(r.handle);
        CHECK(result == r.result);
        // Holds for the failing rows too: a null or invalid handle still reaches the system wait
        // once, and EINVAL comes back after that single call.
        CHECK(calls.count(ZELK_OP_WaitForMultipleObjects) == 1);
    }
    CloseHandle(set);
    CloseHandle(unset);
}

struct signalled_first {
    HANDLE set;
    int cancel, wait;
    volatile LONG after_wait;
};

void *cancel_self_then_wait(void *arg) {
    signalled_first *s = static_cast<signalled_first *>(arg);
    // A new thread starts with deferred cancelability, so this returns 0 and the request stays
    // pending until the wait below.
    s->cancel = pthread_cancel(pthread_self());
    s->wait = pthreadCancelableWait(s->set);
    InterlockedExchange(&s->after_wait, 1);
    return nullptr;
}

TEST_CASE("a pending cancel wins over a signalled handle, which keeps its signal") {
    signalled_first s;
    memset(&s, 0, sizeof s);
    // Auto-reset: a wait that took the signal would leave it unsignalled.
    s.set = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    // Stays -1 only if the wait never returns, since a returning wait would overwrite it with its
    // result.
    s.wait = -1;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, cancel_self_then_wait, &s) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    CHECK(value == PTHREAD_CANCELED);
    CHECK(s.cancel == 0);
    CHECK(s.wait == -1);
    CHECK(s.after_wait == 0);
    CHECK(WaitForSingleObject(s.set, 0) == WAIT_OBJECT_0);
    CloseHandle(s.set);
}

TEST_CASE("a delay interval waits every started millisecond, negative ones none, huge ones the longest finite wait") {
    struct row {
        long long seconds;
        long nanoseconds;
        unsigned long ms;
    };
    // Fractions round up and the sign is that of the whole sum: 1000001 ns gives 2 ms, and {1,
    // -999999999} is 1 ns in total, so 1 ms. {-5, 999999999} is still below zero and gives 0.
    // 4294967 s and 294 ms make 4294967294 ms, which is 0xFFFFFFFE; one more would be INFINITE, so
    // longer intervals stop there.
    const row rows[] = {
        {0, 1, 1},
        {0, 999999, 1},
        {0, 1000000, 1},
        {0, 1000001, 2},
        {2, 500000000, 2500},
        {1, -999999999, 1},
        {-1, 0, 0},
        {0, -1, 0},
        {-5, 999999999, 0},
        {-2147483647LL - 1, -2147483647L - 1, 0},
        {4294967, 294000000, 0xFFFFFFFEul},
        {4294967, 295000000, 0xFFFFFFFEul},
        {2147483647, 999999999, 0xFFFFFFFEul},
        {2147484, 0, 2147484000ul},  // would wrap negative in 32-bit arithmetic
        {-2147483647LL - 1, 0, 0},
    };
    for (const row &r : rows) {
        struct timespec interval;
        interval.tv_sec = static_cast<time_t>(r.seconds);
        interval.tv_nsec = r.nanoseconds;
        INFO("{" << r.seconds << ", " << r.nanoseconds << "}");
        CHECK(zelk_testing_delay_ms(&interval) == r.ms);
    }
}

struct delay_case {
    const struct timespec *interval;
    bool pending;
    int result;
    volatile LONG returned;
};

void *delay_once(void *arg) {
    delay_case *d = static_cast<delay_case *>(arg);
    // Made before the delay, so the request is already pending when pthread_delay_np is entered.
    if (d->pending) pthread_cancel(pthread_self());
    d->result = pthread_delay_np(d->interval);
    InterlockedExchange(&d->returned, 1);
    return nullptr;
}

TEST_CASE("pthread_delay_np returns 0 after short and empty intervals and is a cancellation point for each") {
    // Static because the rows GENERATE keeps hold these addresses while the test body is run again
    // for each row.
    static const struct timespec zero = {0, 0};
    static const struct timespec one_ns = {0, 1};
    static const struct timespec negative = {-1, 0};
    struct row {
        const char *name;
        const struct timespec *interval;
        bool pending;
        // Separate from pending because a null interval returns EINVAL even with a cancel pending.
        bool cancelled;  // else returns result
        int result;
    };
    row r = GENERATE(row{"{0, 0}", &zero, false, false, 0},
                     row{"{0, 0} with a cancel pending", &zero, true, true, 0},
                     row{"{0, 1}", &one_ns, false, false, 0},
                     row{"{0, 1} with a cancel pending", &one_ns, true, true, 0},
                     row{"{-1, 0}", &negative, false, false, 0},
                     row{"{-1, 0} with a cancel pending", &negative, true, true, 0},
                     row{"null", nullptr, false, false, EINVAL},
                     row{"null with a cancel pending", nullptr, true, false, EINVAL});
    INFO(r.name);
    delay_case d;
    memset(&d, 0, sizeof d);
    d.interval = r.interval;
    d.pending = r.pending;
    d.result = -1;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, delay_once, &d) == 0);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    if (r.cancelled) {
        CHECK(value == PTHREAD_CANCELED);
        CHECK(d.returned == 0);
    } else {
        CHECK(value == nullptr);
        CHECK(d.returned == 1);
        CHECK(d.result == r.result);
    }
}

}  // namespace
