// The clocks: what clock_gettime and clock_getres read for each clock id,
// the errors of every clock function, the thread CPU-time clocks, and what a
// clock read costs.
#include <catch2/catch.hpp>

#include <errno.h>

#include "zelk_test.h"

namespace {

// Returns the clock's reading in nanoseconds, or -1 when the call fails; callers therefore check
// for a result of at least 0. The nanoseconds start at -1, which no valid reading contains.
long long read_ns(clockid_t clock) {
    struct timespec now = {0, -1};
    if (clock_gettime(clock, &now) != 0) return -1;
    return zt_ns_of(now);
}

// -1 with errno as the result: the error number, else the result itself.
int errno_of(int rc) { return rc == -1 ? errno : rc; }

// Shared by the test and the spinning thread: the thread sets spun once own_clock_ns is stored,
// and the test sets release once it has read the clock from outside.
struct cpu_spinner {
    volatile LONG spun = 0;
    volatile LONG release = 0;
    long long own_clock_ns = -1;
};

// Spins until its own CPU-time clock shows 20 ms (or 5 s of wall time pass),
// then waits to be released, so that its clock can be read from outside.
void *spin_for_cpu_time(void *argument) {
    cpu_spinner *s = static_cast<cpu_spinner *>(argument);
    long long until = zt_now_ms() + 5000;
    // Only running adds CPU time, so the thread spins instead of sleeping. A failing clock read
    // gives -1 and keeps the loop going until the wall-time limit ends it.
    while (read_ns(CLOCK_THREAD_CPUTIME_ID) < 20000000LL && zt_now_ms() < until) {
    }
    s->own_clock_ns = read_ns(CLOCK_THREAD_CPUTIME_ID);
    InterlockedExchange(&s->spun, 1);
    // The thread has to stay alive here, because its clock id is refused once it has been joined.
    zt_wait_for_flag(&s->release);
    return nullptr;
}

}  // namespace

TEST_CASE("clock_gettime reads the wall clock, a monotonic clock and the CPU-time clocks") {
    long long wall_ms = zt_now_ms();
    long long realtime = read_ns(CLOCK_REALTIME);
    // Nanoseconds are divided down to milliseconds, and 2 seconds either way are allowed between
    // the two sources.
    CHECK(realtime / 1000000 >= wall_ms - 2000);
    CHECK(realtime / 1000000 <= wall_ms + 2000);

    long long previous = read_ns(CLOCK_MONOTONIC);
    bool forward = previous >= 0;
    for (int i = 0; i < 10000 && forward; i++) {
        long long now = read_ns(CLOCK_MONOTONIC);
        // Equal readings are fine, as two reads can fall on the same tick. A failed read gives -1,
        // which is below the previous value and ends the loop too.
        forward = now >= previous;
        previous = now;
    }
    CHECK(forward);

    const clockid_t cpu_clocks[] = {CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
    for (clockid_t clock : cpu_clocks) {
        CAPTURE(clock);
        long long before = read_ns(clock);
        long long until = zt_now_ms() + 5000;
        // CPU-time clocks can advance in coarse steps, so the loop burns time until the reading
        // moves, for at most 5 seconds.
        while (read_ns(clock) <= before && zt_now_ms() < until) {
        }
        CHECK(before >= 0);
        CHECK(read_ns(clock) > before);
    }
}

TEST_CASE("a monotonic clock read is one performance-counter read and nothing else") {
    struct timespec now;
    zt_call_window window;
    int rc = clock_gettime(CLOCK_MONOTONIC, &now);
    // The counts are copied before the first CHECK, so nothing the assertions do can be counted as
    // part of the clock read.
    long counter_reads = window.count(ZELK_OP_QueryPerformanceCounter);
    long frequency_reads = window.count(ZELK_OP_QueryPerformanceFrequency);
    long allocations = window.count(ZELK_OP_malloc) + window.count(ZELK_OP_calloc);
    long kernel = window.kernel();
    CHECK(rc == 0);
    CHECK(counter_reads == 1);
    // A frequency query here would mean that the counter's scale is fetched anew on each read.
    CHECK(frequency_reads == 0);
    CHECK(allocations == 0);
    CHECK(kernel == 0);
}

TEST_CASE("clock_getres gives each clock's step, and accepts a null pointer") {
    const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                CLOCK_THREAD_CPUTIME_ID};
    for (clockid_t clock : clocks) {
        CAPTURE(clock);
        // Both fields start at -1, so a call that reports success without filling in the step
        // fails the checks.
        struct timespec step = {-1, -1};
        CHECK(clock_getres(clock, &step) == 0);
        CHECK(step.tv_sec == 0);
        CHECK(step.tv_nsec > 0);
        CHECK(clock_getres(clock, nullptr) == 0);
    }
}

TEST_CASE("the clock functions refuse bad clock ids, null pointers and nanoseconds out of range") {
    struct timespec t = {0, 0};
    struct timespec negative_ns = {0, -1};
    struct timespec whole_second_ns = {0, 1000000000};
    struct timespec negative_s = {-1, 0};
    // A valid interval, so the calls that use it are refused for their clock id and not for the
    // time.
    struct timespec tiny = {0, 1};
    struct row {
        const char *call;
        int result;  // the error number (for -1/errno calls, errno)
        int expected;
    };
    // All calls are made while this table is filled. Initialisers run in order, so errno_of picks
    // up each errno before the next row can overwrite it; clock_nanosleep and the cpuclockid
    // functions return the error number themselves. Setting the realtime clock gives EPERM for a
    // valid time but EINVAL for a null or negative one, so bad arguments are reported ahead of the
    // missing permission.
    const row rows[] = {
        {"clock_gettime(unknown id)", errno_of(clock_gettime(99, &t)), EINVAL},
        {"clock_gettime(null)", errno_of(clock_gettime(CLOCK_REALTIME, nullptr)), EINVAL},
        {"clock_gettime(monotonic, null)", errno_of(clock_gettime(CLOCK_MONOTONIC, nullptr)), EINVAL},
        {"clock_getres(unknown id)", errno_of(clock_getres(99, &t)), EINVAL},
        {"clock_settime(realtime)", errno_of(clock_settime(CLOCK_REALTIME, &t)), EPERM},
        {"clock_settime(monotonic)", errno_of(clock_settime(CLOCK_MONOTONIC, &t)), EINVAL},
        {"clock_settime(null)", errno_of(clock_settime(CLOCK_REALTIME, nullptr)), EINVAL},
        {"clock_settime(-1 ns)", errno_of(clock_settime(CLOCK_REALTIME, &negative_ns)), EINVAL},
        {"nanosleep(null)", errno_of(nanosleep(nullptr, nullptr)), EINVAL},
        {"nanosleep(-1 ns)", errno_of(nanosleep(&negative_ns, nullptr)), EINVAL},
        {"nanosleep(1e9 ns)", errno_of(nanosleep(&whole_second_ns, nullptr)), EINVAL},
        {"nanosleep(-1 s)", errno_of(nanosleep(&negative_s, nullptr)), EINVAL},
        {"clock_nanosleep(unknown id)", clock_nanosleep(99, 0, &tiny, nullptr), EINVAL},
        {"clock_nanosleep(null)", clock_nanosleep(CLOCK_MONOTONIC, 0, nullptr, nullptr), EINVAL},
        {"clock_nanosleep(-1 ns)", clock_nanosleep(CLOCK_REALTIME, 0, &negative_ns, nullptr), EINVAL},
        {"clock_nanosleep(abs, 1e9 ns)",
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &whole_second_ns, nullptr), EINVAL},
        {"clock_nanosleep(own CPU clock)", clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &tiny, nullptr),
         EINVAL},
        {"clock_nanosleep(process CPU clock)",
         clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &tiny, nullptr), ENOTSUP},
        {"clock_getcpuclockid(null)", clock_getcpuclockid(0, nullptr), EINVAL},
        {"pthread_getcpuclockid(null)", pthread_getcpuclockid(pthread_self(), nullptr), EINVAL},
    };
    for (const row &r : rows) {
        INFO(r.call);
        CHECK(r.result == r.expected);
    }
}

TEST_CASE("a thread's CPU-time clock reads that thread's CPU time, until it is joined") {
    cpu_spinner spinner;
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, spin_for_cpu_time, &spinner) == 0);
    // Starts as a different clock, so the checks below notice if the call leaves it untouched.
    clockid_t clock = CLOCK_REALTIME;
    int id_rc = pthread_getcpuclockid(thread, &clock);
    bool spun = zt_wait_for_flag(&spinner.spun);
    // Taken while the thread is held alive and after it stored its own reading, so this value may
    // be equal or larger but not smaller.
    long long seen = read_ns(clock);
    struct timespec step;
    int res_rc = clock_getres(clock, &step);
    // The thread is released and joined before the other assertions, since a REQUIRE that fails
    // leaves the test while the thread could still be using the spinner on this stack.
    InterlockedExchange(&spinner.release, 1);
    REQUIRE(zt_join(thread));

    CHECK(id_rc == 0);
    CHECK(clock != CLOCK_REALTIME);
    // The generic id would read the clock of whichever thread calls, not that of the spinning
    // thread.
    CHECK(clock != CLOCK_THREAD_CPUTIME_ID);
    REQUIRE(spun);
    CHECK(spinner.own_clock_ns >= 20000000LL);
    CHECK(seen >= spinner.own_clock_ns);
    CHECK(res_rc == 0);
    // The thread is gone: its id no longer names a thread, nor its clock one.
    CHECK(pthread_getcpuclockid(thread, &clock) == ESRCH);
    CHECK(errno_of(clock_gettime(clock, &step)) == EINVAL);
}

TEST_CASE("the calling thread's own clock id reads what CLOCK_THREAD_CPUTIME_ID reads") {
    clockid_t own = CLOCK_REALTIME;
    REQUIRE(pthread_getcpuclockid(pthread_self(), &own) == 0);
    // The generic clock is read first: both ids read the same growing CPU time, so the later
    // reading cannot be smaller.
    long long generic = read_ns(CLOCK_THREAD_CPUTIME_ID);
    long long by_id = read_ns(own);
    CHECK(generic >= 0);
    CHECK(by_id >= generic);

    clockid_t process = CLOCK_REALTIME;
    CHECK(clock_getcpuclockid(0, &process) == 0);
    CHECK(process == CLOCK_PROCESS_CPUTIME_ID);
    // Reset so that the result of the call with 0 cannot make the next check pass.
    process = CLOCK_REALTIME;
    CHECK(clock_getcpuclockid((pid_t)GetCurrentProcessId(), &process) == 0);
    CHECK(process == CLOCK_PROCESS_CPUTIME_ID);
    // An id that is neither 0 nor this process's own is refused.
    CHECK(clock_getcpuclockid((pid_t)GetCurrentProcessId() + 4, &process) == EPERM);
}

TEST_CASE("a change of the wall clock moves CLOCK_REALTIME and leaves CLOCK_MONOTONIC alone") {
    long long realtime = read_ns(CLOCK_REALTIME);
    long long monotonic = read_ns(CLOCK_MONOTONIC);
    // The shift is in milliseconds: one hour back.
    zelk_testing_shift_realtime(-3600 * 1000L);
    long long realtime_after = read_ns(CLOCK_REALTIME);
    long long monotonic_after = read_ns(CLOCK_MONOTONIC);
    // Undone before any check, so that a failure cannot leave the wall clock shifted for later
    // tests.
    zelk_testing_shift_realtime(3600 * 1000L);
    // The drop should be about 3600 seconds; asking for more than 3000 leaves room for the time
    // that passes between the two reads.
    CHECK(realtime_after < realtime - 3000LL * 1000000000LL);
    CHECK(monotonic_after >= monotonic);
    CHECK(read_ns(CLOCK_REALTIME) >= realtime);
}
