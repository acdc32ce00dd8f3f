// C11 threads (<threads.h>) on the library's POSIX threads: results through
// thrd_join, detach, thread identity, sleeps, the three kinds of mutex and
// their errors, timed locks, condition variables, thread-specific storage
// destructors, call_once, and the result codes of failures. The C side
// (thread_local, a static once_flag) is c11_threads_c.c.
#include <catch2/catch.hpp>

#include <limits.h>
#include <string.h>

#include <threads.h>

#include "zelk_test.h"

#include "c11_threads_c.h"

extern "C" {
// The tests call these three directly in their wide rows, so the entry points that take struct
// _timespec64, with its __time64_t seconds, are exercised beside the plain names whatever the
// width of time_t.
__declspec(dllimport) int __thrd_sleep64(const struct _timespec64 *duration,
                                         struct _timespec64 *remaining);
__declspec(dllimport) int __mtx_timedlock64(mtx_t *mtx, const struct _timespec64 *ts);
__declspec(dllimport) int __cnd_timedwait64(cnd_t *cond, mtx_t *mtx, const struct _timespec64 *ts);
}

namespace {

// Rebuilds the POSIX handle from the two words of the C11 one, which lets the zt_ helpers and
// pthread calls work on C11 threads. The initialiser is positional, so it relies on record coming
// before reuse_count in pthread_t.
pthread_t posix_of(thrd_t thr) {
    pthread_t thread = {thr.record, thr.reuse_count};
    return thread;
}

// Joins a C11 thread that should end at once; false when it did not end in
// time (it is then left alone) or the join failed.
bool join_in_time(thrd_t thr, int *res = nullptr) {
    // thrd_join has no time limit, so the bounded wait on the thread's Windows handle has to come
    // first; after it the join has nothing left to wait for.
    if (!zt_thread_ended(posix_of(thr))) return false;
    return thrd_join(thr, res) == thrd_success;
}

// Polls (bounded) until a handle names no thread: a detached thread releases
// its own record as it ends.
bool released_in_time(thrd_t thr) {
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    // Signal 0 delivers nothing and only checks the handle, so polling with it does not disturb a
    // thread that is still running.
    while (pthread_kill(posix_of(thr), 0) != ESRCH) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

// A TIME_UTC deadline ms milliseconds from now, as a C11 program makes one
// (timespec_get is checked on its own below).
struct timespec utc_in_ms(long ms) {
    struct timespec now = {0, 0};
    (void)timespec_get(&now, TIME_UTC);
    // Working in nanoseconds takes care of the carry: 5 s 990000000 ns plus 40 ms is 6030000000
    // ns, which splits into 6 s and 30000000 ns. The LL factor keeps the product in 64 bits, as
    // long has 32 on Windows. A negative ms gives a deadline in the past.
    return zt_timespec_of(zt_ns_of(now) + ms * 1000000LL);
}

// The int behind arg belongs to the creator and must stay alive until the thread has read it.
int return_given(void *arg) { return *static_cast<int *>(arg); }

int exit_with_given(void *arg) {
    thrd_exit(*static_cast<int *>(arg));
    return 0;  // never reached
}

}  // namespace

// --------------------------------------------------------------- threads

TEST_CASE("a C11 thread's int result reaches thrd_join, whether it returns it or passes it to thrd_exit") {
    // The two generators multiply: six results by two ways of ending make twelve runs. The
    // negative values and both extremes would show a lost sign or lost high bits on the way
    // through thrd_join.
    int result = GENERATE(0, 1, -1, 42, INT_MAX, INT_MIN);
    bool by_exit = GENERATE(false, true);
    INFO("result " << result << (by_exit ? " by thrd_exit" : " returned"));
    (void)thrd_current();  // the main thread's record exists before the count
    // Taken before thrd_create, so that a block the call allocates and does not free shows as a
    // difference at the end.
    long memory = zt_memory_outside_pool();
    thrd_t thr;
    REQUIRE(thrd_create(&thr, by_exit ? exit_with_given : return_given, &result) == thrd_success);
    // The complement differs from result for every int (0 becomes -1, -1 becomes 0), so a join
    // that succeeds without storing anything fails the check below.
    int joined = ~result;
    REQUIRE(join_in_time(thr, &joined));
    CHECK(joined == result);
    // The block that carried the start routine to the thread is freed.
    CHECK(zt_memory_outside_pool() == memory);
}

namespace {

struct join_self {
    int result = -1;
};

int join_own_thread(void *arg) {
    // The library must notice that the handle is the caller's own; a real wait here could never
    // end, and the parent's bounded join would report it.
    static_cast<join_self *>(arg)->result = thrd_join(thrd_current(), nullptr);
    return 0;
}

// The wait is bounded, so the thread ends even when the test leaves before it sets the event.
int wait_on_event(void *event) {
    WaitForSingleObject(event, ZT_PATIENCE_MS);
    return 7;
}

}  // namespace

TEST_CASE("thrd_join and thrd_detach refuse what pthread_join and pthread_detach refuse, with thrd_error") {
    SECTION("a thread joins once; a null result pointer is allowed") {
        int zero = 0;
        thrd_t thr;
        REQUIRE(thrd_create(&thr, return_given, &zero) == thrd_success);
        // This join passes join_in_time's default null result pointer, which is the case the
        // section name speaks of. The handle is then used again on purpose, when the thread it
        // named is gone.
        REQUIRE(join_in_time(thr));
        CHECK(thrd_join(thr, nullptr) == thrd_error);
        CHECK(thrd_detach(thr) == thrd_error);
    }
    SECTION("a detached thread cannot be joined or detached again") {
        // The event keeps the thread alive through the checks below, so the refusals come from its
        // detached state and not from its having ended.
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thrd_t thr;
        REQUIRE(thrd_create(&thr, wait_on_event, go) == thrd_success);
        CHECK(thrd_detach(thr) == thrd_success);
        // A value the thread never returns (it returns 7): finding it unchanged shows that a
        // refused join writes nothing.
        int res = -5;
        CHECK(thrd_join(thr, &res) == thrd_error);
        CHECK(res == -5);
        CHECK(thrd_detach(thr) == thrd_error);
        SetEvent(go);
        // Waiting for the record's release also makes it certain that the thread has finished with
        // the event before the handle is closed.
        CHECK(released_in_time(thr));
        CloseHandle(go);
    }
    SECTION("a thread cannot join itself") {
        join_self seen;
        thrd_t thr;
        REQUIRE(thrd_create(&thr, join_own_thread, &seen) == thrd_success);
        REQUIRE(join_in_time(thr));
        CHECK(seen.result == thrd_error);
    }
    SECTION("no start routine, or nowhere to put the thread") {
        thrd_t thr;
        int zero = 0;
        CHECK(thrd_create(&thr, nullptr, &zero) == thrd_error);
        CHECK(thrd_create(nullptr, return_given, &zero) == thrd_error);
    }
}

namespace {

// Lives on the test's stack. Setting done is the last use the thread makes of it, which is why the
// test waits for done before going on.
struct detached_run {
    volatile LONG done = 0;
};

int note_done(void *arg) {
    InterlockedExchange(&static_cast<detached_run *>(arg)->done, 1);
    return 0;
}

}  // namespace

TEST_CASE("a detached C11 thread runs to its end and releases its own record") {
    detached_run run;
    thrd_t thr;
    REQUIRE(thrd_create(&thr, note_done, &run) == thrd_success);
    // The thread may still be running or already over when it is detached; the record has to be
    // released in both cases.
    REQUIRE(thrd_detach(thr) == thrd_success);
    // The creator yields (bounded) until the thread has run.
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    while (InterlockedExchangeAdd(&run.done, 0) == 0 && zt_now_ms() < until) thrd_yield();
    // The loop also ends at its deadline, so this check tells a thread that ran from one that
    // never did.
    CHECK(run.done == 1);
    // Once it has ended, its handle names no thread.
    CHECK(released_in_time(thr));
}

namespace {

// Filled in by the new thread and read after the join, so the fields need no lock.
struct identity_look {
    thrd_t current;
    pthread_t posix;
};

int look_at_self(void *arg) {
    identity_look *seen = static_cast<identity_look *>(arg);
    seen->current = thrd_current();
    seen->posix = pthread_self();
    return 0;
}

}  // namespace

TEST_CASE("thrd_current names the calling thread and thrd_equal compares both words of the handle") {
    identity_look seen{};
    thrd_t thr;
    REQUIRE(thrd_create(&thr, look_at_self, &seen) == thrd_success);
    REQUIRE(join_in_time(thr));
    // Comparing handles needs no live thread: thr has been joined by now, and its two words are
    // still what thrd_current gave inside it.
    CHECK(thrd_equal(seen.current, thr) != 0);
    CHECK(pthread_equal(seen.posix, posix_of(thr)) != 0);

    thrd_t self = thrd_current();
    CHECK(thrd_equal(self, thrd_current()) != 0);
    CHECK(pthread_equal(posix_of(self), pthread_self()) != 0);
    CHECK(thrd_equal(self, thr) == 0);

    // The same record with another reuse count is another thread (a handle
    // of an earlier thread whose record has been recycled), and so is
    // another record with the same count.
    thrd_t recycled = self;
    // Only the count changes here, so a comparison that looked at the record alone would wrongly
    // find the two equal.
    recycled.reuse_count += 1;
    CHECK(thrd_equal(self, recycled) == 0);
    thrd_t other_record = thr;
    other_record.reuse_count = self.reuse_count;
    CHECK(thrd_equal(self, other_record) == 0);
}

TEST_CASE("thrd_sleep never returns before its duration and leaves remaining alone") {
    // The values sit around whole milliseconds, where rounding down would return early: 50000001
    // ns needs more than 50 ms, and 1 ns must not become a finished wait of nothing. 16 ms is
    // close to the usual Windows timer tick.
    long long ns = GENERATE(0LL, 1LL, 999999LL, 1000000LL, 16000000LL, 50000001LL);
    bool wide = GENERATE(false, true);
    INFO(ns << " ns" << (wide ? " (16-byte timespec)" : ""));
    // The monotonic clock is not moved by a change of the wall clock, and it is read before the
    // duration is built, so elapsed covers the whole sleep.
    long long start = zt_now_ns(CLOCK_MONOTONIC);
    int rc;
    if (wide) {
        struct _timespec64 duration = {static_cast<__time64_t>(ns / 1000000000LL),
                                       static_cast<long>(ns % 1000000000LL)};
        // -7 is no possible remaining time, so any write to the structure would show.
        struct _timespec64 remaining = {-7, -7};
        rc = __thrd_sleep64(&duration, &remaining);
        CHECK(remaining.tv_sec == -7);
        CHECK(remaining.tv_nsec == -7);
    } else {
        struct timespec duration = zt_timespec_of(ns);
        struct timespec remaining = {-7, -7};
        rc = thrd_sleep(&duration, &remaining);
        CHECK(remaining.tv_sec == -7);
        CHECK(remaining.tv_nsec == -7);
    }
    long long elapsed = zt_now_ns(CLOCK_MONOTONIC) - start;
    CHECK(rc == 0);
    CHECK(elapsed >= ns);
}

TEST_CASE("thrd_sleep refuses a duration that is not valid with a negative result other than -1") {
    struct row {
        long long sec;
        long nsec;
    };
    // One row for each way to be invalid: nanoseconds below 0, nanoseconds one past 999999999,
    // negative seconds, and negative seconds with valid nanoseconds.
    row r = GENERATE(row{0, -1}, row{0, 1000000000L}, row{-1, 0}, row{-1, 999999999L});
    INFO(r.sec << " s " << r.nsec << " ns");
    struct timespec duration;
    duration.tv_sec = static_cast<time_t>(r.sec);
    duration.tv_nsec = r.nsec;
    int rc = thrd_sleep(&duration, nullptr);
    CHECK(rc < 0);
    // C11 keeps -1 for a sleep interrupted by a signal, so a caller that retries on -1 would loop
    // for ever if a bad duration returned it too.
    CHECK(rc != -1);
    CHECK(thrd_sleep(nullptr, nullptr) < -1);
}

TEST_CASE("timespec_get reads TIME_UTC as the wall clock and refuses any other base") {
    // The -1 makes a call that reports success but stores nothing fail the range check.
    struct timespec utc = {0, -1};
    // The two clock readings bracket the call. The comparison holds only if timespec_get reads the
    // same clock at the same resolution, since a coarser one could lag behind before.
    long long before = zt_now_ns(CLOCK_REALTIME);
    REQUIRE(timespec_get(&utc, TIME_UTC) == TIME_UTC);
    long long after = zt_now_ns(CLOCK_REALTIME);
    CHECK(utc.tv_nsec >= 0);
    CHECK(utc.tv_nsec < 1000000000L);
    CHECK(zt_ns_of(utc) >= before);
    CHECK(zt_ns_of(utc) <= after);
    // A generator in mid-test reruns the whole case for each base, so the TIME_UTC checks above
    // run three times. timespec_get reports a base it does not support by returning 0.
    int base = GENERATE(0, 2, -1);
    CHECK(timespec_get(&utc, base) == 0);
}

// ------------------------------------------------------------- mutexes

namespace {

// Another thread's attempt on a mutex: trylock, a timed lock with a short
// deadline, or an unlock, each reported with its result.
enum attempt_kind { TRY, TIMED, UNLOCK };
// Carries the request to the other thread and its findings back; the main thread asserts on them
// after the join, as Catch2 assertions must stay on that thread.
struct attempt {
    mtx_t *mtx;
    attempt_kind kind;
    int result = -1;
    int unlock_result = -1;  // after a lock it took
};

int make_attempt(void *arg) {
    attempt *a = static_cast<attempt *>(arg);
    if (a->kind == UNLOCK) {
        a->result = mtx_unlock(a->mtx);
        return 0;
    }
    if (a->kind == TRY) {
        a->result = mtx_trylock(a->mtx);
    } else {
        // The deadline is made on the attempting thread, so the time taken to start that thread
        // does not use up the 30 ms.
        struct timespec deadline = utc_in_ms(30);
        a->result = mtx_timedlock(a->mtx, &deadline);
    }
    // A lock that was taken is given back at once, which leaves the mutex as the attempt found it
    // and ready for the next one.
    if (a->result == thrd_success) a->unlock_result = mtx_unlock(a->mtx);
    return 0;
}

// Runs one attempt on another thread and gives its result (-1: it did not end in time).
attempt attempt_elsewhere(mtx_t *mtx, attempt_kind kind) {
    attempt a;
    a.mtx = mtx;
    a.kind = kind;
    thrd_t thr;
    // -2 stands for a thread that could not be created or was not joined in time, which keeps it
    // apart from the initial -1 and from a result of the attempt.
    if (thrd_create(&thr, make_attempt, &a) != thrd_success || !join_in_time(thr)) a.result = -2;
    return a;
}

}  // namespace

TEST_CASE("each kind of C11 mutex locks, refuses and unlocks with the C11 codes") {
    struct row {
        int type;
        bool recursive;
    };
    row r = GENERATE(row{mtx_plain, false}, row{mtx_timed, false},
                     row{mtx_plain | mtx_recursive, true}, row{mtx_timed | mtx_recursive, true});
    INFO("type " << r.type);
    mtx_t mtx;
    REQUIRE(mtx_init(&mtx, r.type) == thrd_success);
    REQUIRE(mtx_lock(&mtx) == thrd_success);
    // The holder again: a recursive mutex counts, a plain one is busy.
    CHECK(mtx_trylock(&mtx) == (r.recursive ? thrd_success : thrd_busy));
    // These two locks add to the count of a recursive mutex. They are skipped for the other kind,
    // where the same thread would wait for itself.
    if (r.recursive) {
        struct timespec deadline = utc_in_ms(10);
        CHECK(mtx_timedlock(&mtx, &deadline) == thrd_success);
        CHECK(mtx_lock(&mtx) == thrd_success);
    }

    // Other threads while it is held.
    CHECK(attempt_elsewhere(&mtx, TRY).result == thrd_busy);
    CHECK(attempt_elsewhere(&mtx, TIMED).result == thrd_timedout);
    // Asked of the recursive kinds only; for the others the test makes no claim about an unlock by
    // a thread that is not the holder.
    if (r.recursive) CHECK(attempt_elsewhere(&mtx, UNLOCK).result == thrd_error);

    // A recursive mutex is held four times by now: mtx_lock, mtx_trylock, mtx_timedlock and
    // mtx_lock again. It becomes free at the fourth unlock, so the count must match the calls
    // above.
    int holds = r.recursive ? 4 : 1;
    for (int i = 0; i < holds; ++i) CHECK(mtx_unlock(&mtx) == thrd_success);
    // Not held any more.
    CHECK(mtx_unlock(&mtx) == thrd_error);
    // Another thread has to try, because a recursive mutex still held here would let this thread
    // in again and hide a missing unlock.
    attempt taken = attempt_elsewhere(&mtx, TRY);
    CHECK(taken.result == thrd_success);
    CHECK(taken.unlock_result == thrd_success);
    attempt timed = attempt_elsewhere(&mtx, TIMED);
    CHECK(timed.result == thrd_success);
    CHECK(timed.unlock_result == thrd_success);
    mtx_destroy(&mtx);
}

TEST_CASE("mtx_init refuses a type C11 does not name and leaves nothing allocated") {
    // Unknown bits alone, unknown bits mixed with valid ones, and negative values: a check that
    // merely tested for the known bits would let the mixed ones through.
    int type = GENERATE(4, 8, -1, mtx_recursive | 4, mtx_timed | mtx_recursive | 8, INT_MIN);
    INFO("type " << type);
    long memory = zt_memory_outside_pool();
    long handles = zt_handles_outside_pool();
    // Nothing is destroyed at the end, since a refused mtx_init must not have made anything; the
    // two counts confirm it.
    mtx_t mtx = nullptr;
    CHECK(mtx_init(&mtx, type) == thrd_error);
    CHECK(zt_memory_outside_pool() == memory);
    CHECK(zt_handles_outside_pool() == handles);
    CHECK(mtx_init(nullptr, mtx_plain) == thrd_error);
    CHECK(mtx_lock(nullptr) == thrd_error);
    CHECK(mtx_trylock(nullptr) == thrd_error);
    CHECK(mtx_unlock(nullptr) == thrd_error);
}

namespace {

// Holds a mutex on another thread until released (or for the tests' patience).
struct holder {
    // The events are made by member initialisers, so both exist before the constructor body starts
    // the thread that uses them.
    mtx_t *mtx;
    HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thrd_t thr{};
    bool started = false;
    static int body(void *arg) {
        holder *h = static_cast<holder *>(arg);
        if (mtx_lock(h->mtx) != thrd_success) return 1;
        SetEvent(h->holding);
        WaitForSingleObject(h->release, ZT_PATIENCE_MS);
        return mtx_unlock(h->mtx) == thrd_success ? 0 : 2;
    }
    explicit holder(mtx_t *m) : mtx(m) {
        started = thrd_create(&thr, body, this) == thrd_success;
        REQUIRE(started);
        // The constructor returns once the mutex is really held, so a test can rely on contention
        // from its next line on.
        REQUIRE(zt_wait(holding));
    }
    ~holder() {
        // Release first, then join, then close: the thread may be waiting on release until it is
        // set, and it must be done with both events before they go.
        SetEvent(release);
        if (started) join_in_time(thr);
        CloseHandle(holding);
        CloseHandle(release);
    }
    // The running thread keeps a pointer to this object, so a copy would be released and joined a
    // second time.
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
};

}  // namespace

TEST_CASE("mtx_timedlock on a mutex another thread holds times out at its TIME_UTC deadline, never before") {
    // mtx_plain is here because this library accepts a timed lock on it as well. as<int>() gives
    // the mixed enumeration constants and their combinations one type.
    int type = GENERATE(as<int>(), mtx_timed, mtx_timed | mtx_recursive, mtx_plain);
    bool wide = GENERATE(false, true);
    INFO("type " << type << (wide ? " (16-byte timespec)" : ""));
    mtx_t mtx;
    REQUIRE(mtx_init(&mtx, type) == thrd_success);
    {
        // The inner block ends the holder's life before the mutex is tried again: its destructor
        // has unlocked and joined by then.
        holder held(&mtx);
        struct timespec deadline = utc_in_ms(40);
        int rc;
        if (wide) {
            struct _timespec64 wide_deadline = {deadline.tv_sec, deadline.tv_nsec};
            rc = __mtx_timedlock64(&mtx, &wide_deadline);
        } else {
            rc = mtx_timedlock(&mtx, &deadline);
        }
        CHECK(rc == thrd_timedout);
        CHECK(zt_now_ns(CLOCK_REALTIME) >= zt_ns_of(deadline));
        // A deadline that is not valid is refused, not waited for.
        struct timespec bad = deadline;
        bad.tv_nsec = 1000000000L;
        // The mutex is still held here, so thrd_error shows the deadline was checked rather than
        // waited for.
        CHECK(mtx_timedlock(&mtx, &bad) == thrd_error);
    }
    // Free: taken at once, even with a deadline already past.
    struct timespec past = utc_in_ms(-1000);
    // A deadline matters only to a call that has to wait, so one a second in the past does not
    // stop the lock of a free mutex.
    CHECK(mtx_timedlock(&mtx, &past) == thrd_success);
    CHECK(mtx_unlock(&mtx) == thrd_success);
    mtx_destroy(&mtx);
}

// ------------------------------------------------- condition variables

namespace {

// Three waiters on one condition variable; each takes one ticket per wake.
struct ticket_queue {
    // mtx guards waiting and tickets. woken is counted with interlocked calls outside the lock,
    // and each thread writes only its own place in results and unlocks.
    mtx_t mtx;
    cnd_t cond;
    int waiting = 0;
    int tickets = 0;
    volatile LONG woken = 0;
    int results[3] = {-1, -1, -1};
    int unlocks[3] = {-1, -1, -1};
    thrd_t threads[3];
    int started = 0;
    struct seat {
        ticket_queue *queue;
        int index;
    } seats[3];

    static int body(void *arg) {
        seat *s = static_cast<seat *>(arg);
        ticket_queue *q = s->queue;
        if (mtx_lock(&q->mtx) != thrd_success) return 1;
        // The thread keeps the mutex from this increment until cnd_wait releases it, so whoever
        // reads waiting as 3 under the lock knows that all three have entered their wait.
        q->waiting++;
        int rc = thrd_success;
        while (q->tickets == 0 && rc == thrd_success) rc = cnd_wait(&q->cond, &q->mtx);
        // The loop above tests tickets again after every wake, so a spurious wake or one whose
        // ticket was already taken sends the thread back to waiting.
        q->results[s->index] = rc;
        q->tickets--;
        // Unlocking succeeds only for the holder: cnd_wait gave the mutex back.
        q->unlocks[s->index] = mtx_unlock(&q->mtx);
        // Comes last, so that a reader who sees the count also sees the results and unlocks
        // written before it.
        InterlockedIncrement(&q->woken);
        return 0;
    }
    ticket_queue() {
        REQUIRE(mtx_init(&mtx, mtx_plain) == thrd_success);
        REQUIRE(cnd_init(&cond) == thrd_success);
        for (int i = 0; i < 3; ++i) {
            // The seat is filled before its thread starts, and it lives inside the queue, so the
            // pointer stays valid until the destructor has joined.
            seats[i] = seat{this, i};
            REQUIRE(thrd_create(&threads[i], body, &seats[i]) == thrd_success);
            // Counts the threads that exist, which are the ones the destructor may join.
            started++;
        }
    }
    bool all_waiting() {
        long long until = zt_now_ms() + ZT_PATIENCE_MS;
        for (;;) {
            (void)mtx_lock(&mtx);
            int seen = waiting;
            (void)mtx_unlock(&mtx);
            if (seen == 3) return true;
            if (zt_now_ms() > until) return false;
            Sleep(1);
        }
    }
    // count is the total since the queue was made, not the number of new wakes: after one signal
    // and a broadcast for two, the test asks for 3.
    bool woken_reaches(LONG count) {
        long long until = zt_now_ms() + ZT_PATIENCE_MS;
        while (InterlockedExchangeAdd(&woken, 0) < count) {
            if (zt_now_ms() > until) return false;
            Sleep(1);
        }
        return true;
    }
    int give(int count, bool broadcast) {
        (void)mtx_lock(&mtx);
        // Tickets are added under the mutex and before the wake, so a waiter cannot check tickets,
        // find none and then miss the signal.
        tickets += count;
        int rc = broadcast ? cnd_broadcast(&cond) : cnd_signal(&cond);
        (void)mtx_unlock(&mtx);
        return rc;
    }
    ~ticket_queue() {
        // Three more tickets free any waiter a failed test left behind; threads that have already
        // ended do not notice. The condition variable and mutex are destroyed after the joins,
        // when nobody waits on them.
        give(3, true);
        for (int i = 0; i < started; ++i) join_in_time(threads[i]);
        cnd_destroy(&cond);
        mtx_destroy(&mtx);
    }
    ticket_queue(const ticket_queue &) = delete;
    ticket_queue &operator=(const ticket_queue &) = delete;
};

}  // namespace

TEST_CASE("cnd_signal wakes a waiter and cnd_broadcast every waiter, each holding the mutex again") {
    ticket_queue queue;
    REQUIRE(queue.all_waiting());
    // One ticket is taken by one waiter, which brings tickets back to 0 and leaves two waiting.
    // The broadcast then brings two tickets for the remaining pair.
    CHECK(queue.give(1, false) == thrd_success);
    CHECK(queue.woken_reaches(1));
    CHECK(queue.give(2, true) == thrd_success);
    CHECK(queue.woken_reaches(3));
    for (int i = 0; i < 3; ++i) {
        CHECK(queue.results[i] == thrd_success);
        CHECK(queue.unlocks[i] == thrd_success);
    }
}

TEST_CASE("cnd_timedwait times out at its TIME_UTC deadline, never before, holding the mutex again") {
    bool wide = GENERATE(false, true);
    INFO((wide ? "16-byte timespec" : "library layout"));
    mtx_t mtx;
    cnd_t cond;
    REQUIRE(mtx_init(&mtx, mtx_plain) == thrd_success);
    REQUIRE(cnd_init(&cond) == thrd_success);
    // A wait must be entered with the mutex held. No thread signals cond, so the deadline is what
    // ends it.
    REQUIRE(mtx_lock(&mtx) == thrd_success);
    struct timespec deadline = utc_in_ms(40);
    int rc;
    if (wide) {
        struct _timespec64 wide_deadline = {deadline.tv_sec, deadline.tv_nsec};
        rc = __cnd_timedwait64(&cond, &mtx, &wide_deadline);
    } else {
        rc = cnd_timedwait(&cond, &mtx, &deadline);
    }
    CHECK(rc == thrd_timedout);
    CHECK(zt_now_ns(CLOCK_REALTIME) >= zt_ns_of(deadline));
    struct timespec bad = deadline;
    bad.tv_nsec = -1;
    CHECK(cnd_timedwait(&cond, &mtx, &bad) == thrd_error);
    CHECK(mtx_unlock(&mtx) == thrd_success);  // held again after each wait
    cnd_destroy(&cond);
    mtx_destroy(&mtx);
    CHECK(cnd_init(nullptr) == thrd_error);
    CHECK(cnd_signal(nullptr) == thrd_error);
    CHECK(cnd_broadcast(nullptr) == thrd_error);
}

// ------------------------------------------------ thread-specific storage

namespace {

// What the destructors of one key saw, from the ending threads.
struct dtor_log {
    volatile LONG calls = 0;
    void *values[16] = {};
    int reset_times = 0;  // the destructor stores a value again this many times
};
// A destructor receives nothing but the value, so it finds its log and key through these globals.
// Each test sets them before it starts a thread that stores a value.
dtor_log *current_log;
tss_t current_key;

void record_value(void *value) {
    // InterlockedIncrement returns the new count, so the first call gets 1 and fills values[0].
    // Calls past the sixteenth would be counted but not stored.
    LONG call = InterlockedIncrement(&current_log->calls);
    if (call <= 16) current_log->values[call - 1] = value;
    // Storing a non-null value again is what makes the library run another round of destructors
    // for this thread.
    if (call <= current_log->reset_times) (void)tss_set(current_key, value);
}

struct tss_run {
    void *value;
    bool by_exit;
    bool clear_after;
    // Starts non-null, so the later null proves that tss_get was called and found nothing stored.
    void *seen_before = reinterpret_cast<void *>(1);
    void *seen_after = nullptr;
    int set_result = -1;
};

int use_key(void *arg) {
    tss_run *run = static_cast<tss_run *>(arg);
    run->seen_before = tss_get(current_key);
    run->set_result = tss_set(current_key, run->value);
    run->seen_after = tss_get(current_key);
    // With null in place at the thread's end, the destructor must not be called for this key.
    if (run->clear_after) (void)tss_set(current_key, nullptr);
    if (run->by_exit) thrd_exit(0);
    return 0;
}

void run_on_thread(tss_run *run) {
    thrd_t thr;
    REQUIRE(thrd_create(&thr, use_key, run) == thrd_success);
    REQUIRE(join_in_time(thr));
}

}  // namespace

TEST_CASE("a tss destructor runs at a thread's end with that thread's value, for non-null values only") {
    dtor_log log;
    current_log = &log;
    REQUIRE(tss_create(&current_key, record_value) == thrd_success);
    // This value belongs to a thread that does not end during the test. It must cause no
    // destructor call, and the last tss_get shows that the other threads' values left it alone.
    REQUIRE(tss_set(current_key, &log) == thrd_success);  // the main thread's own

    int a = 0, b = 0, c = 0;
    tss_run returns{&a, false, false};
    tss_run exits{&b, true, false};
    tss_run cleared{&c, false, true};
    // The threads run one after another, which fixes the order of the logged values: &a first,
    // then &b, and nothing from the cleared one.
    run_on_thread(&returns);
    run_on_thread(&exits);
    run_on_thread(&cleared);
    REQUIRE(log.calls == 2);
    CHECK(log.values[0] == &a);
    CHECK(log.values[1] == &b);
    for (tss_run *run : {&returns, &exits, &cleared}) {
        CHECK(run->seen_before == nullptr);  // a new thread starts with null
        CHECK(run->set_result == thrd_success);
        CHECK(run->seen_after == run->value);
    }
    CHECK(tss_get(current_key) == &log);
    tss_delete(current_key);
}

TEST_CASE("a tss destructor that stores a value again is called again, at most TSS_DTOR_ITERATIONS times") {
    int resets = GENERATE(1, 2, TSS_DTOR_ITERATIONS, 100);
    INFO(resets << " stores from the destructor");
    dtor_log log;
    log.reset_times = resets;
    current_log = &log;
    REQUIRE(tss_create(&current_key, record_value) == thrd_success);
    int value = 0;
    tss_run run{&value, false, false};
    run_on_thread(&run);
    // With one store, the first call stores again and the second does not, which makes 2 calls.
    // With 100 the destructor would store on every round, and the limit ends it.
    CHECK(log.calls == (resets < TSS_DTOR_ITERATIONS ? resets + 1 : TSS_DTOR_ITERATIONS));
    for (LONG call = 0; call < log.calls; ++call) CHECK(log.values[call] == &value);
    tss_delete(current_key);
}

namespace {

// Two events fix the order: the thread stores its value, the main thread deletes the key, and then
// the thread may end.
struct late_delete {
    HANDLE stored = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE deleted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

int store_then_wait(void *arg) {
    late_delete *d = static_cast<late_delete *>(arg);
    (void)tss_set(current_key, d);
    SetEvent(d->stored);
    WaitForSingleObject(d->deleted, ZT_PATIENCE_MS);
    return 0;
}

}  // namespace

TEST_CASE("after tss_delete no destructor of the key runs at a thread's end") {
    dtor_log log;
    current_log = &log;
    REQUIRE(tss_create(&current_key, record_value) == thrd_success);
    late_delete d;
    thrd_t thr;
    REQUIRE(thrd_create(&thr, store_then_wait, &d) == thrd_success);
    REQUIRE(zt_wait(d.stored));
    // The key must go while the thread is alive with a non-null value, or there would be no
    // destructor call left to suppress.
    tss_delete(current_key);
    SetEvent(d.deleted);
    REQUIRE(join_in_time(thr));
    CHECK(log.calls == 0);
    CloseHandle(d.stored);
    CloseHandle(d.deleted);
}

// ---------------------------------------------- one-time initialisation

namespace {

// Neither the flag nor the counter is ever reset, so the expected count of 1 holds for the life of
// the process.
once_flag shared_once = ONCE_FLAG_INIT;
volatile LONG once_runs;

void slow_init() {
    Sleep(30);  // long enough that the other callers arrive while it runs
    InterlockedIncrement(&once_runs);
}

struct once_caller {
    HANDLE start;
    LONG seen = -1;
};

int call_shared_once(void *arg) {
    once_caller *caller = static_cast<once_caller *>(arg);
    WaitForSingleObject(caller->start, ZT_PATIENCE_MS);
    call_once(&shared_once, slow_init);
    // slow_init counts after its sleep, so a caller let through while the routine was still
    // running would read 0 here.
    caller->seen = InterlockedExchangeAdd(&once_runs, 0);
    return 0;
}

}  // namespace

TEST_CASE("call_once from many threads runs the routine once, and every caller returns after it") {
    constexpr int callers = 8;
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    once_caller seen[callers];
    thrd_t threads[callers];
    for (int i = 0; i < callers; ++i) {
        seen[i].start = start;
        REQUIRE(thrd_create(&threads[i], call_shared_once, &seen[i]) == thrd_success);
    }
    // The event is manual-reset, so one set releases all eight threads together and keeps the gate
    // open for any that reach it later.
    SetEvent(start);
    for (int i = 0; i < callers; ++i) CHECK(join_in_time(threads[i]));
    CHECK(once_runs == 1);
    for (int i = 0; i < callers; ++i) CHECK(seen[i].seen == 1);
    // A late call finds the flag already done and returns without running the routine, so the
    // count stays at 1.
    call_once(&shared_once, slow_init);
    CHECK(once_runs == 1);
    CloseHandle(start);
}

// ------------------------------------------------------------ failures

TEST_CASE("a failure of memory is thrd_nomem and of anything else thrd_error, leaving nothing behind") {
    struct row {
        const char *call;
        int op;
        long nth;
        int expected;
    };
    // thrd_create's own block comes first, then pthread_create's; a recursive
    // mutex's attribute object, then the mutex.
    row r = GENERATE(row{"mtx_init plain", ZELK_OP_calloc, 1, thrd_nomem},
                     row{"mtx_init recursive", ZELK_OP_calloc, 1, thrd_nomem},
                     row{"mtx_init recursive", ZELK_OP_calloc, 2, thrd_nomem},
                     row{"cnd_init", ZELK_OP_calloc, 1, thrd_nomem},
                     row{"tss_create", ZELK_OP_calloc, 1, thrd_nomem},
                     row{"thrd_create", ZELK_OP_malloc, 1, thrd_nomem},
                     row{"thrd_create", ZELK_OP_malloc, 2, thrd_error},
                     row{"thrd_create", ZELK_OP_beginthreadex, 1, thrd_error});
    INFO(r.call << " with call " << r.nth << " of " << zelk_testing_op_name(r.op) << " failing");
    (void)thrd_current();  // the main thread's record exists before the count
    long memory = zt_memory_outside_pool();
    long handles = zt_handles_outside_pool();
    zelk_testing_reset();
    // Armed after the baselines are taken and just before the call under test, so nth counts that
    // call's own operations.
    zelk_testing_fail(r.op, r.nth, 1);
    int rc = -1;
    mtx_t mtx = nullptr;
    cnd_t cond = nullptr;
    tss_t key = nullptr;
    thrd_t thr{};
    int zero = 0;
    if (!strcmp(r.call, "mtx_init plain")) rc = mtx_init(&mtx, mtx_plain);
    if (!strcmp(r.call, "mtx_init recursive")) rc = mtx_init(&mtx, mtx_timed | mtx_recursive);
    if (!strcmp(r.call, "cnd_init")) rc = cnd_init(&cond);
    if (!strcmp(r.call, "tss_create")) rc = tss_create(&key, nullptr);
    if (!strcmp(r.call, "thrd_create")) rc = thrd_create(&thr, return_given, &zero);
    long failed = zelk_testing_failed();
    zelk_testing_reset();
    // Proves that the chosen platform call was really reached and failed; without it, a row whose
    // nth no longer matched any call could go unnoticed.
    CHECK(failed == 1);
    // thrd_create tells its two allocations apart: its own block gives thrd_nomem, while one that
    // fails inside pthread_create comes back as thrd_error.
    CHECK(rc == r.expected);
    CHECK(zt_memory_outside_pool() == memory);
    CHECK(zt_handles_outside_pool() == handles);
}

// ------------------------------------------------------------------- C

TEST_CASE("in C, thread_local variables are each thread's own and a static once_flag runs once") {
    // Zeroed, because the C side adds to started, joined and once_runs instead of setting them.
    c11_c_report report{};
    c11_c_thread_local_run(&report);
    REQUIRE(report.started == C11_C_THREADS);
    CHECK(report.joined == C11_C_THREADS);
    CHECK(report.main_kept == 1);
    // The once_flag on the C side is static and is not reset, so the routine is counted in the
    // first run of a process and not in a later one.
    CHECK(report.once_runs == 1);
    for (int i = 0; i < C11_C_THREADS; ++i) {
        INFO("thread " << i);
        CHECK(report.fresh[i] == 1);
        CHECK(report.kept[i] == 1);
        // Compares each pair once, six for four threads. The addresses belong to ended threads, so
        // they are compared and never read through.
        for (int j = 0; j < i; ++j) CHECK(report.slot[i] != report.slot[j]);
    }
}
