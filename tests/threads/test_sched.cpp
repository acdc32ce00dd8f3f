// Scheduling: the priority mapping read back from the record and from
// Windows, the order of the argument checks, stale handles, and the sched_
// calls with their errno results.
#include <catch2/catch.hpp>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "threads_test.h"

namespace {

// Both outputs start at values the call cannot report, -1 and -99, so a call that succeeds without
// storing anything is caught.
int read_priority(pthread_t thread) {
    int policy = -1;
    sched_param param = {-99};
    REQUIRE(pthread_getschedparam(thread, &policy, &param) == 0);
    CHECK(policy == SCHED_OTHER);
    return param.sched_priority;
}

void *return_arg(void *arg) { return arg; }

}  // namespace

TEST_CASE("every priority reads back exactly and sets the mapped Windows priority") {
    struct row {
        int priority, windows;
    };
    // The table covers the whole range from -15 to 15. Windows has only seven levels for it: -14
    // to -2 share THREAD_PRIORITY_LOWEST and 2 to 14 share THREAD_PRIORITY_HIGHEST, with the two
    // ends mapped to idle and time critical.
    static const row rows[] = {
        {-15, THREAD_PRIORITY_IDLE},   {-14, THREAD_PRIORITY_LOWEST}, {-13, -2}, {-12, -2},
        {-11, -2}, {-10, -2}, {-9, -2}, {-8, -2}, {-7, -2}, {-6, -2}, {-5, -2}, {-4, -2},
        {-3, -2},  {-2, THREAD_PRIORITY_LOWEST}, {-1, THREAD_PRIORITY_BELOW_NORMAL},
        {0, THREAD_PRIORITY_NORMAL},  {1, THREAD_PRIORITY_ABOVE_NORMAL},
        {2, THREAD_PRIORITY_HIGHEST}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 2},
        {10, 2}, {11, 2}, {12, 2}, {13, 2}, {14, THREAD_PRIORITY_HIGHEST},
        {15, THREAD_PRIORITY_TIME_CRITICAL},
    };
    parked_thread parked;
    for (const row &r : rows) {
        INFO("priority " << r.priority);
        sched_param param = {r.priority};
        REQUIRE(pthread_setschedparam(parked.thread, SCHED_OTHER, &param) == 0);
        // The exact number cannot be recovered from Windows: -7 must read back as -7 although
        // GetThreadPriority reports -2. So the library has to keep the requested value itself.
        CHECK(read_priority(parked.thread) == r.priority);
        CHECK(GetThreadPriority(parked.windows()) == r.windows);
    }
}

TEST_CASE("a priority out of range is refused before anything changes") {
    parked_thread parked;
    sched_param seven = {7};
    REQUIRE(pthread_setschedparam(parked.thread, SCHED_OTHER, &seven) == 0);
    // -16 and 16 lie just outside the range, the others far outside. Catch2 runs the test from its
    // start for each value, so each one meets a fresh thread that was set to 7.
    int priority = GENERATE(-16, 16, -1000, 1000);
    INFO("priority " << priority);
    sched_param param = {priority};
    // The reset drops the count from setting 7 above; what is counted next belongs to the refused
    // call alone, and 0 shows that the range is checked before Windows is asked.
    zelk_testing_reset();
    CHECK(pthread_setschedparam(parked.thread, SCHED_OTHER, &param) == EINVAL);
    CHECK(zelk_testing_count(ZELK_OP_SetThreadPriority) == 0);
    CHECK(read_priority(parked.thread) == 7);
    CHECK(GetThreadPriority(parked.windows()) == THREAD_PRIORITY_HIGHEST);
}

TEST_CASE("a failed SetThreadPriority is EINVAL and leaves the record's priority") {
    parked_thread parked;
    // 1 and 2 map to different Windows levels, above normal and highest, so a change that took
    // effect in only one of the two places would be seen below.
    sched_param one = {1}, two = {2};
    REQUIRE(pthread_setschedparam(parked.thread, SCHED_OTHER, &one) == 0);
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_SetThreadPriority, 1, 1);
    int rc = pthread_setschedparam(parked.thread, SCHED_OTHER, &two);
    // The result is already saved, so the failure can be cleared before the state is read back.
    zelk_testing_reset();
    CHECK(rc == EINVAL);
    CHECK(read_priority(parked.thread) == 1);
    CHECK(GetThreadPriority(parked.windows()) == THREAD_PRIORITY_ABOVE_NORMAL);
}

TEST_CASE("setschedparam checks the handle, then the policy, then the parameter") {
    parked_thread parked;
    pthread_t stale = parked.thread;
    // The copy names the same record with a different reuse count, which is how a handle looks
    // after its record has moved on to another thread. The parked thread itself is untouched.
    stale.reuse_count += 1;
    sched_param fine = {1};
    sched_param wild = {99};
    struct row {
        bool stale_handle;
        int policy;
        const sched_param *param;
        int rc;
    };
    // Several rows are wrong in more than one way, and the error number shows which check came
    // first. The stale handle with policy 9 and no parameter gives ESRCH, and SCHED_RR with
    // priority 99 gives ENOTSUP rather than EINVAL. Only the last row is valid.
    const row rows[] = {
        {true, 9, nullptr, ESRCH},       {false, -1, nullptr, EINVAL},
        {false, 3, &wild, EINVAL},       {false, SCHED_FIFO, nullptr, ENOTSUP},
        {false, SCHED_RR, &wild, ENOTSUP}, {false, SCHED_OTHER, nullptr, EINVAL},
        {false, SCHED_OTHER, &wild, EINVAL}, {false, SCHED_OTHER, &fine, 0},
    };
    for (const row &r : rows) {
        INFO("stale " << r.stale_handle << ", policy " << r.policy << ", param "
                      << (r.param ? r.param->sched_priority : -1));
        CHECK(pthread_setschedparam(r.stale_handle ? stale : parked.thread, r.policy, r.param) ==
              r.rc);
    }
    // The last row set 1; the refused ones had no say in it.
    CHECK(read_priority(parked.thread) == 1);
}

TEST_CASE("getschedparam checks the handle before its pointers") {
    parked_thread parked;
    pthread_t stale = parked.thread;
    stale.reuse_count += 1;
    int policy = 0;
    sched_param param = {0};
    // Everything is wrong here, and ESRCH shows that the handle is judged before the null
    // pointers.
    CHECK(pthread_getschedparam(stale, nullptr, nullptr) == ESRCH);
    CHECK(pthread_getschedparam(pthread_t{nullptr, 0}, &policy, &param) == ESRCH);
    CHECK(pthread_getschedparam(parked.thread, nullptr, &param) == EINVAL);
    CHECK(pthread_getschedparam(parked.thread, &policy, nullptr) == EINVAL);
}

TEST_CASE("a handle whose record was recycled is ESRCH for both scheduling calls") {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, return_arg, nullptr) == 0);
    REQUIRE(pthread_join(thread, nullptr) == 0);
    // The record is back in the pool (and may serve another thread next).
    parked_thread reuser;
    sched_param param = {1};
    int policy = 0;
    CHECK(pthread_setschedparam(thread, SCHED_OTHER, &param) == ESRCH);
    CHECK(pthread_getschedparam(thread, &policy, &param) == ESRCH);
    // If the new thread took over the old record, the refused call with priority 1 would show
    // here; a new thread is expected at 0.
    CHECK(read_priority(reuser.thread) == 0);
}

TEST_CASE("the main thread's implicit record starts with its Windows priority") {
    // Only works while the main thread is at its default level, which is what the
    // test runner leaves it at.
    CHECK(read_priority(pthread_self()) == GetThreadPriority(GetCurrentThread()));
}

// Declared here so that the test can call the 64-bit entry point by name, whatever width time_t
// has in this build.
extern "C" __declspec(dllimport) int __sched_rr_get_interval64(int pid, struct _timespec64 *interval);

namespace {
// These live at namespace scope because the lambdas in the table become plain function pointers
// and so cannot capture locals. 15 is the highest valid priority; 16 and -16 are the first invalid
// ones on either side.
const sched_param zero = {0}, top = {15}, above = {16}, below = {-16};
}  // namespace

TEST_CASE("the sched_ calls return their values or -1 with errno") {
    struct row {
        const char *call;
        int (*run)();
        int result;
        int error;  // errno after a -1
    };
    // Order matters to one row: setscheduler with priority 15 succeeds earlier, yet getparam(0)
    // must still report 0, so that value is not kept. Valid but refused input differs by call:
    // setparam with 15 gives EPERM, while setscheduler with SCHED_FIFO gives ENOSYS. With priority
    // -16, SCHED_FIFO gives EINVAL, so the range is checked before the policy is turned down.
    static const row rows[] = {
        {"max(SCHED_OTHER)", [] { return sched_get_priority_max(SCHED_OTHER); }, 15, 0},
        {"max(SCHED_FIFO)", [] { return sched_get_priority_max(SCHED_FIFO); }, 15, 0},
        {"max(SCHED_RR)", [] { return sched_get_priority_max(SCHED_RR); }, 15, 0},
        {"max(3)", [] { return sched_get_priority_max(3); }, -1, EINVAL},
        {"max(-1)", [] { return sched_get_priority_max(-1); }, -1, EINVAL},
        {"min(SCHED_OTHER)", [] { return sched_get_priority_min(SCHED_OTHER); }, -15, 0},
        {"min(SCHED_RR)", [] { return sched_get_priority_min(SCHED_RR); }, -15, 0},
        {"min(3)", [] { return sched_get_priority_min(3); }, -1, EINVAL},
        {"min(-1)", [] { return sched_get_priority_min(-1); }, -1, EINVAL},
        {"setscheduler(0, OTHER)", [] { return sched_setscheduler(0, SCHED_OTHER, &zero); }, 0, 0},
        {"setscheduler(own, OTHER)",
         [] { return sched_setscheduler((int)GetCurrentProcessId(), SCHED_OTHER, &zero); }, 0, 0},
        {"setscheduler(0, OTHER, 15)", [] { return sched_setscheduler(0, SCHED_OTHER, &top); }, 0, 0},
        {"setscheduler(0, FIFO)", [] { return sched_setscheduler(0, SCHED_FIFO, &zero); }, -1,
         ENOSYS},
        {"setscheduler(0, RR)", [] { return sched_setscheduler(0, SCHED_RR, &zero); }, -1, ENOSYS},
        {"setscheduler(0, 3)", [] { return sched_setscheduler(0, 3, &zero); }, -1, EINVAL},
        {"setscheduler(0, -1)", [] { return sched_setscheduler(0, -1, &zero); }, -1, EINVAL},
        {"setscheduler(0, OTHER, NULL)", [] { return sched_setscheduler(0, SCHED_OTHER, nullptr); },
         -1, EINVAL},
        {"setscheduler(0, OTHER, 16)", [] { return sched_setscheduler(0, SCHED_OTHER, &above); },
         -1, EINVAL},
        {"setscheduler(0, FIFO, -16)", [] { return sched_setscheduler(0, SCHED_FIFO, &below); },
         -1, EINVAL},
        // The process test comes before the policy and the parameters.
        {"setscheduler(none, FIFO)", [] { return sched_setscheduler(0x7FFFFFF1, SCHED_FIFO, nullptr); },
         -1, ESRCH},
        {"getscheduler(0)", [] { return sched_getscheduler(0); }, SCHED_OTHER, 0},
        {"getscheduler(own)", [] { return sched_getscheduler((int)GetCurrentProcessId()); },
         SCHED_OTHER, 0},
        {"getscheduler(none)", [] { return sched_getscheduler(0x7FFFFFF1); }, -1, ESRCH},
        {"yield", [] { return sched_yield(); }, 0, 0},
        {"getparam(0)", [] { sched_param p = {-99}; return sched_getparam(0, &p) == 0 ? p.sched_priority : -2; }, 0, 0},
        {"getparam(own)", [] { sched_param p = {-99}; return sched_getparam((int)GetCurrentProcessId(), &p); }, 0, 0},
        {"getparam(0, NULL)", [] { return sched_getparam(0, nullptr); }, -1, EINVAL},
        {"getparam(none)", [] { sched_param p; return sched_getparam(0x7FFFFFF1, &p); }, -1, ESRCH},
        {"setparam(0, 0)", [] { return sched_setparam(0, &zero); }, 0, 0},
        {"setparam(own, 0)", [] { return sched_setparam((int)GetCurrentProcessId(), &zero); }, 0, 0},
        {"setparam(0, 15)", [] { return sched_setparam(0, &top); }, -1, EPERM},
        {"setparam(0, 16)", [] { return sched_setparam(0, &above); }, -1, EINVAL},
        {"setparam(0, -16)", [] { return sched_setparam(0, &below); }, -1, EINVAL},
        {"setparam(0, NULL)", [] { return sched_setparam(0, nullptr); }, -1, EINVAL},
        {"setparam(none, 0)", [] { return sched_setparam(0x7FFFFFF1, &zero); }, -1, ESRCH},
        {"rr_get_interval(0, NULL)", [] { return sched_rr_get_interval(0, nullptr); }, -1, EINVAL},
        {"rr_get_interval(none)", [] { struct timespec t; return sched_rr_get_interval(0x7FFFFFF1, &t); }, -1, ESRCH},
    };
    for (const row &r : rows) {
        INFO(r.call);
        // Cleared for each row, so an error number left by an earlier row cannot pass for this
        // one's.
        errno = 0;
        CHECK(r.run() == r.result);
        if (r.result == -1) CHECK(errno == r.error);
    }
}

TEST_CASE("the process test opens another process and closes it again") {
    char path[MAX_PATH];
    REQUIRE(GetModuleFileNameA(nullptr, path, sizeof path) > 0);
    char command[MAX_PATH + 32];
    // The path is quoted because it may contain spaces. The added text and terminator take 16
    // characters, which fit in the 32 spare ones.
    snprintf(command, sizeof command, "\"%s\" --list-tests", path);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    // The suspended child never gets to run, so it cannot exit before the two calls look it up by
    // its process id.
    REQUIRE(zt_create_process(nullptr, command, FALSE, CREATE_SUSPENDED, &startup, &child));
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    zelk_testing_reset();
    int got = sched_getscheduler((int)child.dwProcessId);
    int set = sched_setscheduler((int)child.dwProcessId, SCHED_OTHER, &zero);
    // One OpenProcess is expected for each of the two calls. The count is saved now, and the
    // checks wait until the child has been ended.
    long opened = zelk_testing_count(ZELK_OP_OpenProcess);
    TerminateProcess(child.hProcess, 0);
    // TerminateProcess only starts the ending, so the wait makes sure that the child is gone
    // before its handles are closed.
    WaitForSingleObject(child.hProcess, ZT_PATIENCE_MS);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    CHECK(got == SCHED_OTHER);
    CHECK(set == 0);
    CHECK(opened == 2);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
}

TEST_CASE("sched_rr_get_interval reports two clock intervals of the system") {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    REQUIRE(GetSystemTimeAdjustment(&adjustment, &increment, &disabled));
    struct timespec interval = {-1, -1};
    REQUIRE(sched_rr_get_interval(0, &interval) == 0);
    long long reported = (long long)interval.tv_sec * 1000000000 + interval.tv_nsec;
    // GetSystemTimeAdjustment gives the interval in units of 100 ns. An increment of 156250 is
    // 15.625 ms, so the call has to report 31250000 ns.
    CHECK(reported == 2LL * increment * 100);
    // The sum above would also match a badly split pair of seconds and nanoseconds, so the
    // nanosecond part is checked for its normal range.
    CHECK(interval.tv_nsec >= 0);
    CHECK(interval.tv_nsec < 1000000000);

    // The entry point a program built with a 64-bit time_t reaches.
    struct _timespec64 wide;
    // The fill pattern exposes a field that is written only in part: a 32-bit store into the
    // 64-bit seconds would leave 0x5A bytes in the upper half.
    memset(&wide, 0x5A, sizeof wide);
    REQUIRE(__sched_rr_get_interval64(0, &wide) == 0);
    CHECK(wide.tv_sec == interval.tv_sec);
    CHECK(wide.tv_nsec == interval.tv_nsec);
}

TEST_CASE("pthread_setschedprio changes only the priority, with setschedparam's checks") {
    parked_thread parked;
    struct row {
        int prio;
        int rc;
        int after;  // the priority read back
    };
    // The rows build on each other on one thread, so a refused row repeats the priority before it:
    // 16 and -16 both leave -15. Reordering the rows means working out the last column again.
    const row rows[] = {{7, 0, 7}, {-15, 0, -15}, {16, EINVAL, -15}, {-16, EINVAL, -15}, {0, 0, 0}};
    for (const row &r : rows) {
        INFO("priority " << r.prio);
        CHECK(pthread_setschedprio(parked.thread, r.prio) == r.rc);
        CHECK(read_priority(parked.thread) == r.after);
    }
    // The last row set 0. Setting 7 next shows that the Windows level follows as well as the value
    // read back.
    CHECK(GetThreadPriority(parked.windows()) == THREAD_PRIORITY_NORMAL);
    CHECK(pthread_setschedprio(parked.thread, 7) == 0);
    CHECK(GetThreadPriority(parked.windows()) == THREAD_PRIORITY_HIGHEST);

    pthread_t stale;
    REQUIRE(pthread_create(&stale, nullptr, return_arg, nullptr) == 0);
    REQUIRE(zt_join(stale));
    CHECK(pthread_setschedprio(stale, 0) == ESRCH);
}
