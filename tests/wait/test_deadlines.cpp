// Deadlines of every timed and clock-taking call: none returns before its
// deadline on the clock it measures; a deadline whose nanoseconds are out of
// range, a clock that cannot time a wait and a missing deadline are refused
// with EINVAL; a deadline beyond 2038 works. This file is built twice: with
// the run time's default time_t and with a 64-bit one (a 16-byte struct
// timespec on x86), so both entry points of every call are checked.
#include <catch2/catch.hpp>

#include <errno.h>
#include <stdlib.h>

#include "zelk_test.h"

namespace {

// Runs a table of timed wait calls against one set of objects that a helper thread keeps taken.
// make_held starts that holder and returns once its locks are held; the table's lambdas give the
// calls one signature and an error-number result; release_held lets the holder go, joins it and
// destroys the objects. The two table tests store their results and check them only after
// release_held, because a failed REQUIRE before it would unwind the stack objects while the holder
// still uses them. The 2038 test uses a mutex and thread of its own.
int sem_result(int rc) { return rc == 0 ? 0 : errno; }

// Objects that a holder thread keeps taken, so that every timed call on them
// has to wait; the holder itself is the thread the joins wait for.
struct held_objects {
    // The owner has to be another thread: the owner itself would get EDEADLK from the
    // error-checking mutex and simply succeed on the recursive one, without waiting.
    pthread_mutex_t normal, errorcheck, recursive;
    // A write lock blocks readers and writers, a read lock only writers, so the table tries
    // nothing but write locks on read_held.
    pthread_rwlock_t write_held, read_held;
    // Starts at zero and nobody posts it, so it needs no holder.
    sem_t empty;
    // Not taken by the holder: the waiting thread locks it itself in cond_wait.
    pthread_mutex_t cond_mutex;
    // The clockwait rows use the condition made for the other clock, so they pass only if the
    // clock argument overrides the condition's own.
    pthread_cond_t realtime_cond, monotonic_cond;
    pthread_t holder;
    // holding is raised by the holder and release by the test thread, each once per run.
    volatile LONG holding, release;
};

void *hold(void *argument) {
    held_objects *o = static_cast<held_objects *>(argument);
    pthread_mutex_lock(&o->normal);
    pthread_mutex_lock(&o->errorcheck);
    pthread_mutex_lock(&o->recursive);
    pthread_rwlock_wrlock(&o->write_held);
    pthread_rwlock_rdlock(&o->read_held);
    // Raised only after all five locks are taken, so that a test that sees it finds every one of
    // them busy.
    InterlockedExchange(&o->holding, 1);
    // The thread stays alive here, which is also what keeps the join calls waiting.
    zt_wait_for_flag(&o->release, 60000);
    pthread_rwlock_unlock(&o->read_held);
    pthread_rwlock_unlock(&o->write_held);
    pthread_mutex_unlock(&o->recursive);
    pthread_mutex_unlock(&o->errorcheck);
    pthread_mutex_unlock(&o->normal);
    // release_held looks for this 5, which shows that the earlier timed-out joins left the thread
    // joinable and its result intact.
    return reinterpret_cast<void *>(5);
}

// The attribute is read only while the mutex is initialised, so it can be destroyed before the
// mutex is used.
int init_kind(pthread_mutex_t *mutex, int kind) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, kind);
    int rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

bool make_held(held_objects *o) {
    // Cleared before the thread exists: a leftover nonzero release in this stack object would let
    // the holder drop its locks at once.
    o->holding = o->release = 0;
    pthread_condattr_t attr;
    // The chain stops at the first failure, and the thread comes last so that it starts only when
    // every object is initialised.
    bool made = pthread_mutex_init(&o->normal, nullptr) == 0 &&
                init_kind(&o->errorcheck, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                init_kind(&o->recursive, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                pthread_rwlock_init(&o->write_held, nullptr) == 0 &&
                pthread_rwlock_init(&o->read_held, nullptr) == 0 && sem_init(&o->empty, 0, 0) == 0 &&
                pthread_mutex_init(&o->cond_mutex, nullptr) == 0 &&
                pthread_cond_init(&o->realtime_cond, nullptr) == 0 &&
                pthread_condattr_init(&attr) == 0 &&
                pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                pthread_cond_init(&o->monotonic_cond, &attr) == 0 &&
                pthread_condattr_destroy(&attr) == 0 &&
                pthread_create(&o->holder, nullptr, hold, o) == 0;
    // A successful create does not mean that the locks are taken yet, hence the wait for the flag.
    return made && zt_wait_for_flag(&o->holding);
}

bool release_held(held_objects *o) {
    // Has to come before the join, since the holder gives up its locks and ends only after seeing
    // it.
    InterlockedExchange(&o->release, 1);
    void *value = nullptr;
    // Joined before anything is destroyed, because until then the holder may still own the locks.
    bool joined = zt_join(o->holder, &value);
    pthread_cond_destroy(&o->monotonic_cond);
    pthread_cond_destroy(&o->realtime_cond);
    pthread_mutex_destroy(&o->cond_mutex);
    sem_destroy(&o->empty);
    pthread_rwlock_destroy(&o->read_held);
    pthread_rwlock_destroy(&o->write_held);
    pthread_mutex_destroy(&o->recursive);
    pthread_mutex_destroy(&o->errorcheck);
    pthread_mutex_destroy(&o->normal);
    return joined && value == reinterpret_cast<void *>(5);
}

// Nobody signals these conditions, so there is no predicate to loop on and a wait that returns 0
// counts as a wrong result. Without named_clock the clock argument is unused and the condition's
// own clock measures the deadline.
int cond_wait(pthread_mutex_t *mutex, pthread_cond_t *cond, clockid_t clock, bool named_clock,
              const struct timespec *deadline) {
    pthread_mutex_lock(mutex);
    int rc = named_clock ? pthread_cond_clockwait(cond, mutex, clock, deadline)
                         : pthread_cond_timedwait(cond, mutex, deadline);
    // The mutex is held after a timeout or a refusal too; left locked, it would spoil the next
    // condition row.
    pthread_mutex_unlock(mutex);
    return rc;
}

// Lambdas without captures convert to this plain pointer. Calls that name no clock ignore the
// second argument.
typedef int (*attempt_fn)(held_objects *, clockid_t, const struct timespec *);

struct timed_case {
    const char *call;
    clockid_t clock;   // the clock the deadline is on
    bool takes_clock;  // the call names its clock (and so may be given a bad one)
    attempt_fn attempt;
};

// Each call as a program makes it, on an object it has to wait for.
const timed_case timed_cases[] = {
    {"pthread_mutex_timedlock(normal)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_mutex_timedlock(&o->normal, t); }},
    {"pthread_mutex_timedlock(error-checking)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_mutex_timedlock(&o->errorcheck, t); }},
    {"pthread_mutex_timedlock(recursive)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_mutex_timedlock(&o->recursive, t); }},
    {"pthread_mutex_clocklock(monotonic)", CLOCK_MONOTONIC, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return pthread_mutex_clocklock(&o->normal, c, t); }},
    {"pthread_mutex_clocklock(realtime)", CLOCK_REALTIME, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return pthread_mutex_clocklock(&o->errorcheck, c, t); }},
    {"sem_timedwait", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return sem_result(sem_timedwait(&o->empty, t)); }},
    {"sem_clockwait(monotonic)", CLOCK_MONOTONIC, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return sem_result(sem_clockwait(&o->empty, c, t)); }},
    {"pthread_rwlock_timedrdlock(write-held)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_rwlock_timedrdlock(&o->write_held, t); }},
    {"pthread_rwlock_timedwrlock(write-held)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_rwlock_timedwrlock(&o->write_held, t); }},
    {"pthread_rwlock_timedwrlock(read-held)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_rwlock_timedwrlock(&o->read_held, t); }},
    {"pthread_rwlock_clockrdlock(monotonic)", CLOCK_MONOTONIC, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return pthread_rwlock_clockrdlock(&o->write_held, c, t); }},
    {"pthread_rwlock_clockwrlock(monotonic, read-held)", CLOCK_MONOTONIC, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return pthread_rwlock_clockwrlock(&o->read_held, c, t); }},
    {"pthread_cond_timedwait(realtime condition)", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return cond_wait(&o->cond_mutex, &o->realtime_cond, c, false, t); }},
    {"pthread_cond_timedwait(monotonic condition)", CLOCK_MONOTONIC, false,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return cond_wait(&o->cond_mutex, &o->monotonic_cond, c, false, t); }},
    {"pthread_cond_clockwait(monotonic)", CLOCK_MONOTONIC, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return cond_wait(&o->cond_mutex, &o->realtime_cond, c, true, t); }},
    {"pthread_cond_clockwait(realtime)", CLOCK_REALTIME, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return cond_wait(&o->cond_mutex, &o->monotonic_cond, c, true, t); }},
    {"pthread_timedjoin_np", CLOCK_REALTIME, false,
     [](held_objects *o, clockid_t, const struct timespec *t) { return pthread_timedjoin_np(o->holder, nullptr, t); }},
    {"pthread_clockjoin_np(monotonic)", CLOCK_MONOTONIC, true,
     [](held_objects *o, clockid_t c, const struct timespec *t) { return pthread_clockjoin_np(o->holder, nullptr, c, t); }},
};

}  // namespace

TEST_CASE("the program's struct timespec is the layout this build of the file asks for") {
#if defined(__MINGW_USE_VC2005_COMPAT) || defined(_WIN64)
    // With a 64-bit tv_sec the struct is aligned to 8 bytes: 8 for the seconds, 4 for tv_nsec and
    // 4 of padding.
    CHECK(sizeof(struct timespec) == 16);
#else
    CHECK(sizeof(struct timespec) == 8);
#endif
    struct timespec now;
    REQUIRE(clock_gettime(CLOCK_REALTIME, &now) == 0);
    // Both sides are in milliseconds. The two seconds either way absorb a delay between the
    // readings, yet are narrow enough to expose seconds read from the wrong bytes.
    CHECK(zt_ns_of(now) / 1000000 >= zt_now_ms() - 2000);
    CHECK(zt_ns_of(now) / 1000000 <= zt_now_ms() + 2000);
}

TEST_CASE("no timed or clock-taking wait returns before its deadline on the clock it measures") {
    held_objects o;
    REQUIRE(make_held(&o));
    // A fixed seed gives the same sequence of offsets in every run.
    srand(12);
    struct outcome {
        int unexpected = 0;  // results other than ETIMEDOUT
        // Starts at 0 and only grows, so a late return leaves it alone and one early return in any
        // round is kept.
        long long worst_early_ns = 0;
    } seen[sizeof timed_cases / sizeof timed_cases[0]];
    for (int round = 0; round < 10; round++) {
        for (size_t i = 0; i < sizeof timed_cases / sizeof timed_cases[0]; i++) {
            const timed_case &c = timed_cases[i];
            // Between 3,000,000 and 3,999,999 ns. The odd digits expose rounding down: with draws
            // of 250 and 7 the wait is 3,250,007 ns, and one cut to 3 ms would end 250,007 ns
            // early.
            long long ahead = 3000000LL + (rand() % 1000) * 1000LL + rand() % 1000;
            long long deadline_ns = zt_now_ns(c.clock) + ahead;
            struct timespec deadline = zt_timespec_of(deadline_ns);
            int rc = c.attempt(&o, c.clock, &deadline);
            // Read after the call returns, on the clock the deadline was built from; a positive
            // value means the call came back too soon.
            long long early = deadline_ns - zt_now_ns(c.clock);
            if (rc != ETIMEDOUT) seen[i].unexpected++;
            if (early > seen[i].worst_early_ns) seen[i].worst_early_ns = early;
        }
    }
    REQUIRE(release_held(&o));
    for (size_t i = 0; i < sizeof timed_cases / sizeof timed_cases[0]; i++) {
        INFO(timed_cases[i].call);
        CHECK(seen[i].unexpected == 0);
        CHECK(seen[i].worst_early_ns == 0);
    }
}

TEST_CASE("a deadline with nanoseconds out of range, a bad clock or no deadline is refused with EINVAL") {
    held_objects o;
    REQUIRE(make_held(&o));
    struct refusal {
        const char *what;
        long nsec;
        // Zero can serve as the marker because the rows that test a clock all give a nonzero one.
        clockid_t clock;  // 0: the case's own
        bool no_deadline;
    };
    // Each row spoils one thing. -1 and 1,000,000,000 lie just outside the valid 0 to 999,999,999,
    // and LONG_MIN is written as a subtraction because 2147483648 does not fit a 32-bit long.
    const refusal refusals[] = {
        {"tv_nsec -1", -1, 0, false},
        {"tv_nsec 1,000,000,000", 1000000000, 0, false},
        {"tv_nsec LONG_MIN", -2147483647L - 1, 0, false},
        {"the process CPU-time clock", 0, CLOCK_PROCESS_CPUTIME_ID, false},
        {"the thread CPU-time clock", 0, CLOCK_THREAD_CPUTIME_ID, false},
        {"no such clock", 0, 99, false},
        {"no deadline", 0, 0, true},
    };
    struct result {
        const char *call, *what;
        int rc;
    };
    // The 7 has to keep up with the rows of refusals. It is an upper bound: of 18 * 7 = 126 slots,
    // the 8 calls that take a clock fill 56 and the other 10 fill 30, so 86 are used.
    result results[sizeof timed_cases / sizeof timed_cases[0] * 7];
    int count = 0;
    for (const timed_case &c : timed_cases) {
        for (const refusal &r : refusals) {
            bool bad_clock = r.clock != 0;
            // Calls that name no clock take no clock to refuse, and keep what
            // they always did with a null deadline (checked elsewhere).
            if ((bad_clock || r.no_deadline) && !c.takes_clock) continue;
            // The seconds are valid and lie ahead, so a call that overlooked the bad part would
            // wait and return ETIMEDOUT rather than EINVAL.
            struct timespec deadline = zt_timespec_of(zt_now_ns(c.clock) + 1000000000LL);
            // A bad clock gets valid nanoseconds, so that EINVAL can come only from the clock.
            deadline.tv_nsec = bad_clock ? 0 : r.nsec;
            int rc = c.attempt(&o, bad_clock ? r.clock : c.clock, r.no_deadline ? nullptr : &deadline);
            results[count++] = {c.call, r.what, rc};
        }
    }
    REQUIRE(release_held(&o));
    for (int i = 0; i < count; i++) {
        INFO(results[i].call << ": " << results[i].what);
        CHECK(results[i].rc == EINVAL);
    }
}

TEST_CASE("a deadline beyond 2038 waits, and the call succeeds when the object comes free") {
    // 2^31 + 1000 seconds does not fit a 32-bit time_t: only the 16-byte
    // layout can say it. With the 8-byte one, the latest second it holds.
    struct timespec beyond;
    // The product is about 2.15e18 and fits a signed 64-bit count of nanoseconds.
    if (sizeof(beyond.tv_sec) == 8)
        beyond = zt_timespec_of((0x80000000LL + 1000) * 1000000000LL);
    else
        beyond = zt_timespec_of(0x7FFFFFFFLL * 1000000000LL);
    struct sleeper {
        pthread_mutex_t *mutex;
        volatile LONG locked;
        static void *run(void *argument) {
            sleeper *s = static_cast<sleeper *>(argument);
            pthread_mutex_lock(s->mutex);
            // Raised with the mutex already locked, so the timed lock below cannot get there
            // first.
            InterlockedExchange(&s->locked, 1);
            // Holds the mutex long enough that the other thread normally has to wait for it.
            Sleep(30);
            pthread_mutex_unlock(s->mutex);
            return nullptr;
        }
    };
    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    sleeper s = {&mutex, 0};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, sleeper::run, &s) == 0);
    REQUIRE(zt_wait_for_flag(&s.locked));
    // Seconds cut to 32 bits would turn 2^31 + 1000 into -2^31 + 1000, a time long past, and the
    // call would give ETIMEDOUT instead of 0.
    int rc = pthread_mutex_timedlock(&mutex, &beyond);
    CHECK(rc == 0);
    // After a failed lock this thread does not own the mutex and may not unlock it.
    if (rc == 0) pthread_mutex_unlock(&mutex);
    // The thread uses s and the mutex on this stack, so it has to end before the mutex is
    // destroyed.
    REQUIRE(zt_join(thread));
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}
