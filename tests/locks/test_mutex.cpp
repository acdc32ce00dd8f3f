// Mutexes: the three kinds, static initialisers, destroy, timed lock, the use
// of attribute objects at init, failure paths, counted calls on the fast path
// and mutual exclusion under contention.
//
// "Another thread" is a thread the library did not start, so these tests do
// not depend on pthread_create. Worker threads record results in plain fields;
// the main thread asserts after the worker has ended.
#include <catch2/catch.hpp>

#include <iterator>
#include <limits.h>

#include "zelk_test.h"

#include "locks/mutex.h"

namespace {

const int kKinds[] = {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK};

// The calls that making a mutex record can fail in, and what the caller is told.
struct creation_fault {
    int op;
    int expected;
};
const creation_fault kCreationFaults[] = {{ZELK_OP_calloc, ENOMEM}, {ZELK_OP_CreateEventA, ENOSPC}};

// Runs make() with the first call of op failing; returns its result and sets
// *failed to the number of failures the plan injected.
template <typename Make>
int with_first_failing(int op, Make make, long *failed) {
    zelk_testing_reset();
    zelk_testing_fail(op, 1, 1);
    int result = make();
    *failed = zelk_testing_failed();
    zelk_testing_reset();
    return result;
}

int init_kind(pthread_mutex_t *mutex, int kind) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int result = pthread_mutexattr_settype(&attr, kind);
    if (result == 0) result = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return result;
}

LONG lock_word(pthread_mutex_t mutex) {
    return InterlockedExchangeAdd(&static_cast<zelk_mutex_t *>(mutex)->lock_word, 0);
}

// Spins with Sleep(1) until the lock word reads value, within the patience.
bool wait_for_lock_word(pthread_mutex_t mutex, LONG value) {
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    while (lock_word(mutex) != value) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

// ------------------------------------------- one call on another thread

enum job_action { JOB_TRYLOCK, JOB_UNLOCK, JOB_TRYLOCK_RELEASE, JOB_TIMEDLOCK, JOB_DESTROY };

constexpr int NOT_RUN = -12345;
constexpr int STUCK = -999;

struct mutex_job {
    pthread_mutex_t *mutex;
    job_action action;
    const struct timespec *deadline;
    int result;
};

unsigned __stdcall mutex_job_main(void *argument) {
    mutex_job *job = static_cast<mutex_job *>(argument);
    switch (job->action) {
    case JOB_TRYLOCK: job->result = pthread_mutex_trylock(job->mutex); break;
    case JOB_UNLOCK: job->result = pthread_mutex_unlock(job->mutex); break;
    case JOB_TRYLOCK_RELEASE:
        job->result = pthread_mutex_trylock(job->mutex);
        if (job->result == 0 && pthread_mutex_unlock(job->mutex) != 0) job->result = -1;
        break;
    case JOB_TIMEDLOCK: job->result = pthread_mutex_timedlock(job->mutex, job->deadline); break;
    case JOB_DESTROY: job->result = pthread_mutex_destroy(job->mutex); break;
    }
    return 0;
}

// Runs one call on a foreign thread and returns its result (STUCK if the
// thread did not end within the patience).
int on_other_thread(job_action action, pthread_mutex_t *mutex,
                    const struct timespec *deadline = nullptr) {
    mutex_job job = {mutex, action, deadline, NOT_RUN};
    HANDLE thread = zt_start_foreign_thread(mutex_job_main, &job);
    if (!thread) return NOT_RUN;
    bool ended = zt_wait(thread);
    CloseHandle(thread);
    return ended ? job.result : STUCK;
}

// --------------------------- a thread that blocks on a held mutex

enum blocking_call { CALL_LOCK, CALL_TIMEDLOCK_NULL, CALL_TIMEDLOCK_FUTURE };

struct blocked_locker {
    pthread_mutex_t *mutex;
    blocking_call call;
    struct timespec deadline;
    HANDLE release;  // set by the main thread when the worker may unlock
    volatile LONG started;
    volatile LONG acquired;
    int result;
    int unlock_result;
};

unsigned __stdcall blocked_locker_main(void *argument) {
    blocked_locker *locker = static_cast<blocked_locker *>(argument);
    InterlockedExchange(&locker->started, 1);
    switch (locker->call) {
    case CALL_LOCK: locker->result = pthread_mutex_lock(locker->mutex); break;
    case CALL_TIMEDLOCK_NULL: locker->result = pthread_mutex_timedlock(locker->mutex, nullptr); break;
    case CALL_TIMEDLOCK_FUTURE:
        locker->result = pthread_mutex_timedlock(locker->mutex, &locker->deadline);
        break;
    }
    InterlockedExchange(&locker->acquired, 1);
    if (locker->result == 0) {
        WaitForSingleObject(locker->release, ZT_PATIENCE_MS);
        locker->unlock_result = pthread_mutex_unlock(locker->mutex);
    }
    return 0;
}

// Checks that lock, try-lock, timed lock, unlock and destroy of a destroyed
// handle all return EINVAL.
void check_every_operation_refused(pthread_mutex_t *mutex) {
    struct timespec later = zt_deadline_in_ms(1000);
    CHECK(pthread_mutex_lock(mutex) == EINVAL);
    CHECK(pthread_mutex_trylock(mutex) == EINVAL);
    CHECK(pthread_mutex_timedlock(mutex, &later) == EINVAL);
    CHECK(pthread_mutex_unlock(mutex) == EINVAL);
    CHECK(pthread_mutex_destroy(mutex) == EINVAL);
}

}  // namespace

// ------------------------------------------------------------- the kinds

TEST_CASE("each kind answers relock, try-lock and a non-owner's unlock as its kind demands") {
    struct row {
        int kind;
        int relock;             // a second lock by the holder (normal: timed, it would block)
        int trylock_by_holder;
        int trylock_by_other;
        int unlock_by_other;
    };
    const row rows[] = {
        {PTHREAD_MUTEX_NORMAL, ETIMEDOUT, EBUSY, EBUSY, 0},
        {PTHREAD_MUTEX_RECURSIVE, 0, 0, EBUSY, EPERM},
        {PTHREAD_MUTEX_ERRORCHECK, EDEADLK, EBUSY, EBUSY, EPERM},
    };
    const row r = GENERATE_REF(from_range(std::begin(rows), std::end(rows)));
    CAPTURE(r.kind);
    (void)pthread_self();  // make the caller's record before anything is measured

    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, r.kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    int holds = 1;

    if (r.kind == PTHREAD_MUTEX_NORMAL) {
        struct timespec soon = zt_deadline_in_ms(30);
        CHECK(pthread_mutex_timedlock(&mutex, &soon) == r.relock);
    } else {
        CHECK(pthread_mutex_lock(&mutex) == r.relock);
        if (r.relock == 0) ++holds;
    }
    CHECK(pthread_mutex_trylock(&mutex) == r.trylock_by_holder);
    if (r.trylock_by_holder == 0) ++holds;

    CHECK(on_other_thread(JOB_TRYLOCK, &mutex) == r.trylock_by_other);
    CHECK(on_other_thread(JOB_UNLOCK, &mutex) == r.unlock_by_other);

    if (r.unlock_by_other == 0) {
        // The normal kind keeps no owner: the other thread's unlock freed it.
        CHECK(pthread_mutex_trylock(&mutex) == 0);
        CHECK(pthread_mutex_unlock(&mutex) == 0);
    } else {
        // A refused unlock left it held: still busy for others.
        CHECK(on_other_thread(JOB_TRYLOCK, &mutex) == EBUSY);
        for (int i = 0; i < holds; ++i) CHECK(pthread_mutex_unlock(&mutex) == 0);
    }
    CHECK(pthread_mutex_unlock(&mutex) == EPERM);  // free now, for every kind
    CHECK(on_other_thread(JOB_TRYLOCK_RELEASE, &mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a recursive mutex locked three times is released by the third unlock only") {
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, PTHREAD_MUTEX_RECURSIVE) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    REQUIRE(pthread_mutex_trylock(&mutex) == 0);
    struct timespec later = zt_deadline_in_ms(10000);
    REQUIRE(pthread_mutex_timedlock(&mutex, &later) == 0);

    for (int released = 1; released <= 2; ++released) {
        CHECK(pthread_mutex_unlock(&mutex) == 0);
        CHECK(on_other_thread(JOB_TRYLOCK, &mutex) == EBUSY);
    }
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(on_other_thread(JOB_TRYLOCK_RELEASE, &mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == EPERM);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a recursive mutex refuses to count past INT_MAX holds") {
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, PTHREAD_MUTEX_RECURSIVE) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    zelk_mutex_t *record = static_cast<zelk_mutex_t *>(mutex);
    record->hold_count = INT_MAX;  // as if locked INT_MAX times
    CHECK(pthread_mutex_lock(&mutex) == EAGAIN);
    CHECK(pthread_mutex_trylock(&mutex) == EAGAIN);
    CHECK(record->hold_count == INT_MAX);
    record->hold_count = 1;
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

// A foreign thread for which pthread_self can make no record.
struct identityless {
    pthread_mutex_t *mutex;
    bool has_identity;
    int lock, unlock, trylock, timedlock;
};

unsigned __stdcall identityless_main(void *argument) {
    identityless *run = static_cast<identityless *>(argument);
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(ZELK_OP_DuplicateHandle, 1, 1000);
    run->has_identity = pthread_self().record != nullptr;
    run->lock = pthread_mutex_lock(run->mutex);
    run->unlock = pthread_mutex_unlock(run->mutex);
    run->trylock = pthread_mutex_trylock(run->mutex);
    if (run->trylock == 0) pthread_mutex_unlock(run->mutex);
    struct timespec later = zt_deadline_in_ms(1000);
    run->timedlock = pthread_mutex_timedlock(run->mutex, &later);
    if (run->timedlock == 0) pthread_mutex_unlock(run->mutex);
    zelk_testing_reset();
    return 0;
}

}  // namespace

TEST_CASE("a caller without an identity cannot take an owner-tracking mutex, but a normal one") {
    struct row {
        int kind;
        int take;    // lock, try-lock and timed lock
        int unlock;  // after the refused or granted lock
    };
    const row rows[] = {
        {PTHREAD_MUTEX_NORMAL, 0, 0},
        {PTHREAD_MUTEX_RECURSIVE, ENOMEM, EPERM},
        {PTHREAD_MUTEX_ERRORCHECK, ENOMEM, EPERM},
    };
    const row r = GENERATE_REF(from_range(std::begin(rows), std::end(rows)));
    CAPTURE(r.kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, r.kind) == 0);

    identityless run = {&mutex, true, NOT_RUN, NOT_RUN, NOT_RUN, NOT_RUN};
    HANDLE thread = zt_start_foreign_thread(identityless_main, &run);
    REQUIRE(thread != nullptr);
    bool ended = zt_wait(thread);
    CloseHandle(thread);
    zelk_testing_reset();
    REQUIRE(ended);
    REQUIRE_FALSE(run.has_identity);

    CHECK(run.lock == r.take);
    CHECK(run.unlock == r.unlock);
    CHECK(run.trylock == r.take);
    CHECK(run.timedlock == r.take);
    CHECK(lock_word(mutex) == 0);  // a refusal leaves the mutex free
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// -------------------------------------------------- static initialisers

TEST_CASE("a static initialiser becomes a mutex of its kind on first lock, try-lock or timed lock") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    struct sentinel {
        pthread_mutex_t value;
        int kind;
    };
    const sentinel sentinels[] = {
        {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_NORMAL},
        {ZELK_RECURSIVE_MUTEX_INITIALIZER, PTHREAD_MUTEX_RECURSIVE},
        {ZELK_ERRORCHECK_MUTEX_INITIALIZER, PTHREAD_MUTEX_ERRORCHECK},
    };
    const sentinel s = GENERATE_REF(from_range(std::begin(sentinels), std::end(sentinels)));
    const int first_op = GENERATE(0, 1, 2);
    CAPTURE(s.kind, first_op);
    (void)pthread_self();
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);

    pthread_mutex_t mutex = s.value;
    struct timespec past = zt_deadline_in_ms(-1000);
    int result = first_op == 0   ? pthread_mutex_lock(&mutex)
                 : first_op == 1 ? pthread_mutex_trylock(&mutex)
                                 : pthread_mutex_timedlock(&mutex, &past);
    REQUIRE(result == 0);
    REQUIRE(mutex != s.value);
    REQUIRE(mutex != nullptr);
    CHECK(static_cast<zelk_mutex_t *>(mutex)->kind == s.kind);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory + 1);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles + 1);

    // The kind shows in how the holder's try-lock is answered.
    CHECK(pthread_mutex_trylock(&mutex) == (s.kind == PTHREAD_MUTEX_RECURSIVE ? 0 : EBUSY));
    if (s.kind == PTHREAD_MUTEX_RECURSIVE) CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
}

TEST_CASE("a never-used static initialiser cannot be unlocked, and destroying it ends its use") {
    const pthread_mutex_t sentinels[] = {PTHREAD_MUTEX_INITIALIZER,
                                         ZELK_RECURSIVE_MUTEX_INITIALIZER,
                                         ZELK_ERRORCHECK_MUTEX_INITIALIZER};
    const pthread_mutex_t sentinel = GENERATE_REF(from_range(std::begin(sentinels), std::end(sentinels)));
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);

    pthread_mutex_t mutex = sentinel;
    CHECK(pthread_mutex_unlock(&mutex) == EINVAL);
    CHECK(mutex == sentinel);  // unlock made no record

    CHECK(pthread_mutex_destroy(&mutex) == 0);
    CHECK(mutex == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);

    check_every_operation_refused(&mutex);
    CHECK(mutex == nullptr);
}

// ----------------------------------------------------------------- destroy

TEST_CASE("destroy of a held mutex is refused and leaves it held exactly as before") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    pthread_mutex_t before = mutex;

    CHECK(pthread_mutex_destroy(&mutex) == EBUSY);         // by the holder
    CHECK(on_other_thread(JOB_DESTROY, &mutex) == EBUSY);  // by another thread
    CHECK(mutex == before);
    if (kind == PTHREAD_MUTEX_RECURSIVE) CHECK(static_cast<zelk_mutex_t *>(mutex)->hold_count == 1);

    // One unlock frees it: destroy's own try-lock was undone.
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(on_other_thread(JOB_TRYLOCK_RELEASE, &mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    CHECK(mutex == nullptr);
}

TEST_CASE("after destroy every operation on the handle returns EINVAL") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    (void)pthread_self();  // the caller's own record is not the mutex's to account for
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    REQUIRE(pthread_mutex_unlock(&mutex) == 0);
    REQUIRE(pthread_mutex_destroy(&mutex) == 0);
    CHECK(mutex == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);

    check_every_operation_refused(&mutex);
}

TEST_CASE("a destroy whose CloseHandle fails leaves a usable mutex in the handle") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    pthread_mutex_t before = mutex;
    zelk_testing_reset();
    zelk_testing_fail(ZELK_OP_CloseHandle, 1, 1);
    int result = pthread_mutex_destroy(&mutex);
    zelk_testing_reset();
    CHECK(result == EINVAL);
    CHECK(mutex == before);
    CHECK(pthread_mutex_lock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// -------------------------------------------------------------- timed lock

TEST_CASE("timed lock takes a free mutex whatever the deadline and times out on a held one") {
    // On either way to sleep: the unlock sets the event, or wakes the flag's sleeper.
    const bool on_address = GENERATE(false, true);
    zt_waits_pinned waits(on_address);
    const int signal_op = waits.on_address ? ZELK_OP_WakeByAddressSingle : ZELK_OP_SetEvent;
    CAPTURE(waits.on_address);
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);

    struct timespec past = zt_deadline_in_ms(-1000);
    CHECK(pthread_mutex_timedlock(&mutex, &past) == 0);  // free: taken at once

    // Held by the main thread; the other thread's deadline has passed, or
    // passes while it waits.
    CHECK(on_other_thread(JOB_TIMEDLOCK, &mutex, &past) == ETIMEDOUT);
    struct timespec soon = zt_deadline_in_ms(50);
    CHECK(on_other_thread(JOB_TIMEDLOCK, &mutex, &soon) == ETIMEDOUT);
    CHECK(lock_word(mutex) == -1);  // the timed-out waiter leaves the word contended

    // The release after the time-outs signals once; the mutex stays sound.
    zt_call_window window;
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(window.count(signal_op) == 1);
    CHECK(lock_word(mutex) == 0);
    CHECK(on_other_thread(JOB_TRYLOCK_RELEASE, &mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a waiter sleeps until the holder unlocks, and that unlock signals the event once") {
    // On either way to sleep: the unlock sets the event, or wakes the flag's sleeper.
    const bool on_address = GENERATE(false, true);
    zt_waits_pinned waits(on_address);
    const int signal_op = waits.on_address ? ZELK_OP_WakeByAddressSingle : ZELK_OP_SetEvent;
    CAPTURE(waits.on_address);
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    const blocking_call call = GENERATE(CALL_LOCK, CALL_TIMEDLOCK_NULL, CALL_TIMEDLOCK_FUTURE);
    CAPTURE(kind, call);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);

    blocked_locker locker = {};
    locker.mutex = &mutex;
    locker.call = call;
    locker.deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
    locker.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    locker.result = NOT_RUN;
    locker.unlock_result = NOT_RUN;
    HANDLE thread = zt_start_foreign_thread(blocked_locker_main, &locker);
    REQUIRE(thread != nullptr);

    REQUIRE(zt_wait_for_flag(&locker.started));
    bool contended = wait_for_lock_word(mutex, -1);  // the waiter is in its sleep loop
    CHECK(contended);
    CHECK(locker.acquired == 0);

    zt_call_window window;
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    // A sleeping waiter is queued and handed the word: on an address that
    // wake goes to the heir's own word, still one call.
    long signals = window.count(signal_op) +
                   (waits.on_address ? window.count(ZELK_OP_WakeByAddressAll) : 0);
    CHECK(signals == 1);

    CHECK(zt_wait_for_flag(&locker.acquired));
    SetEvent(locker.release);
    CHECK(zt_wait(thread));
    CloseHandle(thread);
    CloseHandle(locker.release);
    CHECK(locker.result == 0);
    CHECK(locker.unlock_result == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// ----------------------------------- destroy right after a contended unlock

namespace {

struct late_unlocker {
    pthread_mutex_t *mutex;
    HANDLE go;  // set by the main thread when the worker may unlock
    volatile LONG thread_id;
    volatile LONG locked;
    int result;
};

unsigned __stdcall late_unlocker_main(void *argument) {
    late_unlocker *u = static_cast<late_unlocker *>(argument);
    InterlockedExchange(&u->thread_id, (LONG)GetCurrentThreadId());
    u->result = pthread_mutex_lock(u->mutex);
    InterlockedExchange(&u->locked, 1);
    if (u->result != 0) return 0;
    WaitForSingleObject(u->go, ZT_PATIENCE_MS);
    u->result = pthread_mutex_unlock(u->mutex);
    return 0;
}

}  // namespace

TEST_CASE("a destroy right after a contended unlock waits until that unlock has signalled") {
    // On either way to sleep: the unlock sets the event, or wakes the flag's sleeper.
    const bool on_address = GENERATE(false, true);
    zt_waits_pinned waits(on_address);
    const int signal_op = waits.on_address ? ZELK_OP_WakeByAddressSingle : ZELK_OP_SetEvent;
    CAPTURE(waits.on_address);
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    late_unlocker u = {&mutex, CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0, NOT_RUN};
    HANDLE unlocking = zt_start_foreign_thread(late_unlocker_main, &u);
    REQUIRE(unlocking != nullptr);
    REQUIRE(zt_wait_for_flag(&u.locked));
    REQUIRE(u.result == 0);

    // A waiter that gave up leaves the word contended, so the unlock signals.
    struct timespec soon = zt_deadline_in_ms(50);
    REQUIRE(on_other_thread(JOB_TIMEDLOCK, &mutex, &soon) == ETIMEDOUT);

    // The unlock releases the word, then stops just before its signal.
    zelk_testing_hold(signal_op, 1, (unsigned long)u.thread_id, reached, release);
    SetEvent(u.go);
    bool held = zt_wait(reached);
    CHECK(held);

    // The mutex is free and nobody waits: a destroy is allowed now, but must
    // not close the event or free the record under the unlock in flight.
    mutex_job destroy = {&mutex, JOB_DESTROY, nullptr, NOT_RUN};
    HANDLE destroying = zt_start_foreign_thread(mutex_job_main, &destroy);
    REQUIRE(destroying != nullptr);
    bool destroyed_early = zt_wait(destroying, 200);
    SetEvent(release);

    CHECK(zt_wait(unlocking));
    CHECK(zt_wait(destroying));
    zelk_testing_reset();
    CHECK_FALSE(destroyed_early);
    CHECK(u.result == 0);
    CHECK(destroy.result == 0);
    CHECK(mutex == nullptr);
    CloseHandle(destroying);
    CloseHandle(unlocking);
    CloseHandle(u.go);
    CloseHandle(release);
    CloseHandle(reached);
}

namespace {

// Locks (sleeping until it is handed the word), unlocks and destroys.
struct last_user {
    pthread_mutex_t *mutex;
    int lock, unlock, destroy;
};

unsigned __stdcall last_user_main(void *argument) {
    last_user *l = static_cast<last_user *>(argument);
    l->lock = pthread_mutex_lock(l->mutex);
    if (l->lock != 0) return 0;
    l->unlock = pthread_mutex_unlock(l->mutex);
    l->destroy = pthread_mutex_destroy(l->mutex);
    return 0;
}

}  // namespace

TEST_CASE("a sleeper handed the word may destroy the mutex before the handing unlock has signalled") {
    // On either way to sleep: the handing unlock sets the event, or wakes every
    // sleeper of the flag (so that the heir is sure to wake).
    const bool on_address = GENERATE(false, true);
    zt_waits_pinned waits(on_address);
    const int signal_op = waits.on_address ? ZELK_OP_WakeByAddressAll : ZELK_OP_SetEvent;
    CAPTURE(waits.on_address);
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    zelk_mutex_t *record = static_cast<zelk_mutex_t *>(mutex);
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    late_unlocker u = {&mutex, CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0, NOT_RUN};
    HANDLE unlocking = zt_start_foreign_thread(late_unlocker_main, &u);
    REQUIRE(unlocking != nullptr);
    REQUIRE(zt_wait_for_flag(&u.locked));
    REQUIRE(u.result == 0);

    // The other thread sleeps long enough to ask for the word.
    last_user l = {&mutex, NOT_RUN, NOT_RUN, NOT_RUN};
    HANDLE last = zt_start_foreign_thread(last_user_main, &l);
    REQUIRE(last != nullptr);
    REQUIRE(zt_wait_for_flag(&record->heir));
    Sleep(5);  // past the wait an heir must have queued for to be handed the word

    // The unlock hands it the word and stops just before its signal; the heir
    // finds the grant after a short sleep of its own, unlocks and destroys.
    zelk_testing_hold(signal_op, 1, (unsigned long)u.thread_id, reached, release);
    SetEvent(u.go);
    bool held = zt_wait(reached);
    CHECK(held);
    bool destroyed_early = zt_wait(last, 200);
    SetEvent(release);

    CHECK(zt_wait(unlocking));
    CHECK(zt_wait(last));
    zelk_testing_reset();
    CHECK_FALSE(destroyed_early);
    CHECK(u.result == 0);
    CHECK(l.lock == 0);
    CHECK(l.unlock == 0);
    CHECK(l.destroy == 0);
    CloseHandle(last);
    CloseHandle(unlocking);
    CloseHandle(u.go);
    CloseHandle(release);
    CloseHandle(reached);
}

// --------------------------------------------------- attributes at init

TEST_CASE("init refuses a process-shared attribute object and leaves the handle untouched") {
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_init(&mutex, &attr) == ENOSYS);
    CHECK(mutex == PTHREAD_MUTEX_INITIALIZER);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
}

TEST_CASE("init with a null or destroyed attribute object makes a private normal mutex") {
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    const pthread_mutexattr_t *attrs[] = {nullptr, &attr};
    for (const pthread_mutexattr_t *given : attrs) {
        pthread_mutex_t mutex;
        REQUIRE(pthread_mutex_init(&mutex, given) == 0);
        CHECK(static_cast<zelk_mutex_t *>(mutex)->kind == PTHREAD_MUTEX_NORMAL);
        REQUIRE(pthread_mutex_lock(&mutex) == 0);
        CHECK(pthread_mutex_trylock(&mutex) == EBUSY);           // not recursive
        CHECK(on_other_thread(JOB_UNLOCK, &mutex) == 0);          // no owner kept
        CHECK(pthread_mutex_destroy(&mutex) == 0);
    }
}

// -------------------------------------------------------- failure paths

TEST_CASE("a failed init leaves 0 in the handle and nothing allocated") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    const creation_fault f = GENERATE_REF(from_range(std::begin(kCreationFaults), std::end(kCreationFaults)));
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(f.op, kind);
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutexattr_settype(&attr, kind) == 0);
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    long failed = 0;
    int result = with_first_failing(f.op, [&] { return pthread_mutex_init(&mutex, &attr); }, &failed);

    CHECK(failed == 1);
    CHECK(result == f.expected);
    CHECK(mutex == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
    CHECK(pthread_mutexattr_destroy(&attr) == 0);
}

TEST_CASE("a failed lazy creation leaves the mutex unusable and nothing allocated") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    const creation_fault f = GENERATE_REF(from_range(std::begin(kCreationFaults), std::end(kCreationFaults)));
    const pthread_mutex_t sentinels[] = {PTHREAD_MUTEX_INITIALIZER,
                                         ZELK_RECURSIVE_MUTEX_INITIALIZER,
                                         ZELK_ERRORCHECK_MUTEX_INITIALIZER};
    const pthread_mutex_t sentinel = GENERATE_REF(from_range(std::begin(sentinels), std::end(sentinels)));
    const int first_op = GENERATE(0, 1, 2);
    CAPTURE(f.op, first_op);
    (void)pthread_self();
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);

    pthread_mutex_t mutex = sentinel;
    struct timespec later = zt_deadline_in_ms(1000);
    long failed = 0;
    int result = with_first_failing(f.op, [&] {
        return first_op == 0   ? pthread_mutex_lock(&mutex)
               : first_op == 1 ? pthread_mutex_trylock(&mutex)
                               : pthread_mutex_timedlock(&mutex, &later);
    }, &failed);

    CHECK(failed == 1);
    CHECK(result == f.expected);
    CHECK(mutex == nullptr);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
    CHECK(pthread_mutex_lock(&mutex) == EINVAL);
}

// ----------------------------------------------------------- fast path

TEST_CASE("an uncontended normal lock and unlock cost two exchanges and no kernel call") {
    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
    zt_call_window window;
    int locked = pthread_mutex_lock(&mutex);
    int unlocked = pthread_mutex_unlock(&mutex);
    long kernel = window.kernel();
    long exchanges = window.count(ZELK_OP_InterlockedExchange);
    long compare_exchanges = window.count(ZELK_OP_CompareExchange);
    CHECK(locked == 0);
    CHECK(unlocked == 0);
    CHECK(kernel == 0);
    CHECK(exchanges == 2);
    CHECK(compare_exchanges == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("an uncontended owner-tracking lock and unlock never touch the event") {
    const int kind = GENERATE(PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK);
    CAPTURE(kind);
    (void)pthread_self();
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    zt_call_window window;
    int locked = pthread_mutex_lock(&mutex);
    int unlocked = pthread_mutex_unlock(&mutex);
    long events = window.count(ZELK_OP_SetEvent) + window.count(ZELK_OP_WaitForSingleObject) +
                  window.count(ZELK_OP_CreateEventA);
    long atomics = window.count(ZELK_OP_CompareExchange) + window.count(ZELK_OP_InterlockedExchange);
    CHECK(locked == 0);
    CHECK(unlocked == 0);
    CHECK(events == 0);
    CHECK(atomics == 2);  // one compare-exchange to take, one exchange to release
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("the holder's relock of an owner-tracking mutex touches no lock word") {
    struct relock_case {
        int kind;
        bool try_lock;
        int expected;  // what the relock returns
    };
    const relock_case c = GENERATE(values<relock_case>({
        {PTHREAD_MUTEX_RECURSIVE, false, 0},
        {PTHREAD_MUTEX_RECURSIVE, true, 0},
        {PTHREAD_MUTEX_ERRORCHECK, false, EDEADLK},
        {PTHREAD_MUTEX_ERRORCHECK, true, EBUSY},
    }));
    CAPTURE(c.kind, c.try_lock);
    (void)pthread_self();
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, c.kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    zt_call_window window;
    int relocked = c.try_lock ? pthread_mutex_trylock(&mutex) : pthread_mutex_lock(&mutex);
    // The inner unlock of a recursive hold only counts down.
    int inner = c.expected == 0 ? pthread_mutex_unlock(&mutex) : 0;
    long atomics = window.count(ZELK_OP_CompareExchange) + window.count(ZELK_OP_InterlockedExchange) +
                   window.count(ZELK_OP_InterlockedIncrement) +
                   window.count(ZELK_OP_InterlockedDecrement);
    CHECK(relocked == c.expected);
    CHECK(inner == 0);
    CHECK(atomics == 0);
    // Still held once: the last unlock releases it, and another unlock is refused.
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == EPERM);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// ------------------------------------------------------------ contention

namespace {

constexpr int kContenders = 4;
constexpr int kRounds = 1500;

struct contention {
    pthread_mutex_t mutex;
    int counter;  // guarded by mutex
    volatile LONG errors;
};

unsigned __stdcall contender_main(void *argument) {
    contention *shared = static_cast<contention *>(argument);
    for (int round = 0; round < kRounds; ++round) {
        int result;
        switch (round % 3) {
        case 0: result = pthread_mutex_lock(&shared->mutex); break;
        case 1: {
            struct timespec later = zt_deadline_in_ms(ZT_PATIENCE_MS);
            result = pthread_mutex_timedlock(&shared->mutex, &later);
            break;
        }
        default:
            while ((result = pthread_mutex_trylock(&shared->mutex)) == EBUSY) Sleep(0);
            break;
        }
        if (result != 0) {
            InterlockedIncrement(&shared->errors);
            continue;
        }
        // A read, a yield and a write: any overlap of two holders loses a count.
        int seen = shared->counter;
        if (round % 16 == 0) Sleep(0);
        shared->counter = seen + 1;
        if (pthread_mutex_unlock(&shared->mutex) != 0) InterlockedIncrement(&shared->errors);
    }
    return 0;
}

}  // namespace

TEST_CASE("contending threads never hold the mutex together") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    contention shared = {};
    REQUIRE(init_kind(&shared.mutex, kind) == 0);

    HANDLE threads[kContenders];
    for (HANDLE &thread : threads) {
        thread = zt_start_foreign_thread(contender_main, &shared);
        REQUIRE(thread != nullptr);
    }
    DWORD waited = WaitForMultipleObjects(kContenders, threads, TRUE, 6 * ZT_PATIENCE_MS);
    for (HANDLE thread : threads) CloseHandle(thread);
    REQUIRE(waited < WAIT_OBJECT_0 + kContenders);

    CHECK(shared.errors == 0);
    CHECK(shared.counter == kContenders * kRounds);
    CHECK(lock_word(shared.mutex) == 0);
    CHECK(pthread_mutex_destroy(&shared.mutex) == 0);
}
