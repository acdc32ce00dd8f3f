// Robust mutexes: a thread that ends holding one (by returning, by
// pthread_exit, by being cancelled, or a thread the library did not start)
// hands it to the next locker with EOWNERDEAD; pthread_mutex_consistent makes
// it usable again, an unlock without it leaves it not recoverable. Mutexes
// that are not robust keep their behaviour and their fast paths.
#include <catch2/catch.hpp>

#include "zelk_test.h"

#include "locks/mutex.h"

namespace {

// Makes a mutex of the given kind and robustness. Each step runs only if the one before it
// succeeded, so the first error code comes back unchanged; -1 means the attribute object itself
// could not be made. The attribute object is destroyed on success and on failure, as the mutex
// does not need it after init.
int make_mutex(pthread_mutex_t *mutex, int kind, int robust) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int result = pthread_mutexattr_settype(&attr, kind);
    if (result == 0) result = pthread_mutexattr_setrobust(&attr, robust);
    if (result == 0) result = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return result;
}

// Which way out a holder takes while it still has the mutex; hold_and_end and run_holder both
// branch on it and must agree.
enum ending { ENDS_BY_RETURN, ENDS_BY_EXIT, ENDS_BY_CANCEL };

// A thread that takes the mutex (twice when recursive), says so, and ends the
// way it is told to once `go` is set; a cancelled one waits in a cancellation
// point for its cancel.
struct holder {
    pthread_mutex_t *mutex;
    // Must be the kind the mutex was made with: hold_and_end locks a second time when this says
    // recursive, and on an error-checking mutex that second lock would be refused.
    int kind;
    ending how;
    // Manual reset, so a set that comes before the thread reaches its wait is not lost.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG holding = 0;
    // Starts at a value no test expects, so a thread that never stored its result fails the check.
    volatile LONG lock_rc = 12345;
    // Closes the event the thread waits on, so a holder must outlive its thread; run_holder joins
    // before it returns. Pass holders by reference: the destructor of a copy would close the same
    // handle again.
    ~holder() { CloseHandle(go); }
};

// Ends with the mutex still locked on each of its paths; no unlock is missing here. The exit value
// is 1 for a return and for pthread_exit, while a cancel that works gives PTHREAD_CANCELED.
void *hold_and_end(void *argument) {
    holder *h = (holder *)argument;
    int rc = pthread_mutex_lock(h->mutex);
    // The second lock is skipped unless the first gave 0, so an EOWNERDEAD from the first stays in
    // rc and reaches lock_rc.
    if (rc == 0 && h->kind == PTHREAD_MUTEX_RECURSIVE) rc = pthread_mutex_lock(h->mutex);
    InterlockedExchange(&h->lock_rc, rc);
    // Set after lock_rc, so whoever sees the flag can read the result. It is set even when the
    // lock failed; lock_rc tells the two apart.
    InterlockedExchange(&h->holding, 1);
    if (h->how == ENDS_BY_CANCEL) {
        pthreadCancelableTimedWait(h->go, ZT_PATIENCE_MS);
        return (void *)2;  // not cancelled in time: the test sees the wrong status
    }
    WaitForSingleObject(h->go, ZT_PATIENCE_MS);
    if (h->how == ENDS_BY_EXIT) pthread_exit((void *)1);
    return (void *)1;
}

// Starts a holder, waits until it holds the mutex, ends it and joins it.
// Returns the thread's exit value.
void *run_holder(holder &h) {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, hold_and_end, &h) == 0);
    REQUIRE(zt_wait_for_flag(&h.holding));
    // The event is left unset for a cancelled holder. Its wait can then end early through the
    // cancel alone, and a cancel that does not work shows as exit value 2.
    if (h.how == ENDS_BY_CANCEL)
        REQUIRE(pthread_cancel(thread) == 0);
    else
        SetEvent(h.go);
    void *value = nullptr;
    REQUIRE(zt_join(thread, &value));
    return value;
}

// One lock attempt made by a second thread. The thread sets started just before it calls lock, so
// the flag proves that it runs, not that it is already blocked.
struct locker {
    pthread_mutex_t *mutex;
    volatile LONG started = 0;
    volatile LONG rc = 12345;
};

void *lock_once(void *argument) {
    locker *l = (locker *)argument;
    InterlockedExchange(&l->started, 1);
    InterlockedExchange(&l->rc, pthread_mutex_lock(l->mutex));
    // ENOTRECOVERABLE gives no ownership, so an unlock follows only the two results that do.
    if (l->rc == EOWNERDEAD || l->rc == 0) pthread_mutex_unlock(l->mutex);  // leaves it not recoverable
    return nullptr;
}

// Takes the mutex in one of three ways, so that a test can loop over them: 0 locks, 1 tries, and
// any other value uses a timed lock whose deadline lies the full patience ahead.
int take_with(int how, pthread_mutex_t *mutex) {
    switch (how) {
    case 0:
        return pthread_mutex_lock(mutex);
    case 1:
        return pthread_mutex_trylock(mutex);
    default: {
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        return pthread_mutex_timedlock(mutex, &deadline);
    }
    }
}

// Indexed by the same number as take_with, so the order must follow its cases.
const char *const kTakeNames[] = {"lock", "trylock", "timedlock"};

}  // namespace

// Nine rows times three ways to take give 27 rounds, each with a fresh mutex and a fresh holder.
TEST_CASE("a thread that ends holding a robust mutex hands it on with EOWNERDEAD, every way it ends") {
    struct row {
        int kind;
        ending how;
        void *exit_value;
    };
    const row rows[] = {
        {PTHREAD_MUTEX_NORMAL, ENDS_BY_RETURN, (void *)1},
        {PTHREAD_MUTEX_NORMAL, ENDS_BY_EXIT, (void *)1},
        {PTHREAD_MUTEX_NORMAL, ENDS_BY_CANCEL, PTHREAD_CANCELED},
        {PTHREAD_MUTEX_RECURSIVE, ENDS_BY_RETURN, (void *)1},
        {PTHREAD_MUTEX_RECURSIVE, ENDS_BY_EXIT, (void *)1},
        {PTHREAD_MUTEX_RECURSIVE, ENDS_BY_CANCEL, PTHREAD_CANCELED},
        {PTHREAD_MUTEX_ERRORCHECK, ENDS_BY_RETURN, (void *)1},
        {PTHREAD_MUTEX_ERRORCHECK, ENDS_BY_EXIT, (void *)1},
        {PTHREAD_MUTEX_ERRORCHECK, ENDS_BY_CANCEL, PTHREAD_CANCELED},
    };
    for (const row &r : rows) {
        for (int take = 0; take < 3; ++take) {
            INFO("kind " << r.kind << ", ending " << r.how << ", taken with " << kTakeNames[take]);
            pthread_mutex_t mutex;
            REQUIRE(make_mutex(&mutex, r.kind, PTHREAD_MUTEX_ROBUST) == 0);
            // Sets the first three members; the event, the flag and the result come from the
            // member initialisers. The holder closes its event at the end of each round.
            holder h = {&mutex, r.kind, r.how};
            CHECK(run_holder(h) == r.exit_value);
            // For a recursive mutex 0 means that both locks succeeded, so the thread ended two
            // levels deep.
            CHECK(h.lock_rc == 0);

            // The holder has been joined, so its end is complete. Even the try variant must now
            // report EOWNERDEAD, and not EBUSY, and the caller owns the mutex.
            CHECK(take_with(take, &mutex) == EOWNERDEAD);
            // Has to come between the take and the unlock: without it the unlock would leave the
            // mutex not recoverable, and the next take would fail.
            CHECK(pthread_mutex_consistent(&mutex) == 0);
            CHECK(pthread_mutex_unlock(&mutex) == 0);
            // Consistent again: an ordinary mutex from here on.
            CHECK(take_with(take, &mutex) == 0);
            CHECK(pthread_mutex_unlock(&mutex) == 0);
            CHECK(pthread_mutex_destroy(&mutex) == 0);
        }
    }
}

// Here the second locker arrives while the holder is still alive, so the ending thread has to pass
// the mutex to a thread that may be asleep, not just mark it for a later caller.
TEST_CASE("a thread blocked on a robust mutex gets it with EOWNERDEAD when its holder ends") {
    pthread_mutex_t mutex;
    REQUIRE(make_mutex(&mutex, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_ROBUST) == 0);
    holder h = {&mutex, PTHREAD_MUTEX_ERRORCHECK, ENDS_BY_RETURN};
    pthread_t holder_thread, waiter_thread;
    REQUIRE(pthread_create(&holder_thread, nullptr, hold_and_end, &h) == 0);
    REQUIRE(zt_wait_for_flag(&h.holding));
    locker waiter = {&mutex};
    REQUIRE(pthread_create(&waiter_thread, nullptr, lock_once, &waiter) == 0);
    REQUIRE(zt_wait_for_flag(&waiter.started));
    Sleep(50);  // most likely asleep in its lock by now; either way it must hear EOWNERDEAD
    // The holder returns without unlocking; its end alone must let the waiter through.
    SetEvent(h.go);
    REQUIRE(zt_join(holder_thread));
    REQUIRE(zt_join(waiter_thread));
    CHECK(waiter.rc == EOWNERDEAD);
    // The waiter unlocked without making it consistent.
    CHECK(pthread_mutex_lock(&mutex) == ENOTRECOVERABLE);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// Follows the state after the hand-off when the new owner skips the repair: the mutex refuses
// lockers from then on, and destroy still accepts it.
TEST_CASE("a robust mutex unlocked without pthread_mutex_consistent is not recoverable") {
    pthread_mutex_t mutex;
    REQUIRE(make_mutex(&mutex, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ROBUST) == 0);
    holder h = {&mutex, PTHREAD_MUTEX_RECURSIVE, ENDS_BY_EXIT};
    run_holder(h);
    REQUIRE(pthread_mutex_lock(&mutex) == EOWNERDEAD);
    // The unlock itself reports success; the loss shows in the next attempt to lock.
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    for (int take = 0; take < 3; ++take) {
        INFO("taken with " << kTakeNames[take]);
        // A refused take owns nothing, so no unlock is needed between the rounds.
        CHECK(take_with(take, &mutex) == ENOTRECOVERABLE);
    }
    CHECK(pthread_mutex_consistent(&mutex) == EPERM);  // nobody holds it
    // Every locker is turned away, waiters included, and nothing stays held.
    locker late = {&mutex};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, lock_once, &late) == 0);
    REQUIRE(zt_join(thread));
    CHECK(late.rc == ENOTRECOVERABLE);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("an owner that got EOWNERDEAD and ends too hands the mutex on with EOWNERDEAD again") {
    pthread_mutex_t mutex;
    REQUIRE(make_mutex(&mutex, PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_ROBUST) == 0);
    holder first = {&mutex, PTHREAD_MUTEX_NORMAL, ENDS_BY_RETURN};
    run_holder(first);
    holder second = {&mutex, PTHREAD_MUTEX_NORMAL, ENDS_BY_CANCEL};
    // This holder got EOWNERDEAD and ended without a pthread_mutex_consistent. Ending is not an
    // unlock: the mutex must stay recoverable and report a dead owner again, not ENOTRECOVERABLE.
    CHECK(run_holder(second) == PTHREAD_CANCELED);
    CHECK(second.lock_rc == EOWNERDEAD);
    CHECK(pthread_mutex_lock(&mutex) == EOWNERDEAD);
    CHECK(pthread_mutex_consistent(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("every robust mutex an ending thread holds is handed on, and only those") {
    pthread_mutex_t mutexes[3];
    for (pthread_mutex_t &m : mutexes)
        REQUIRE(make_mutex(&m, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_ROBUST) == 0);
    // A static member of a local struct serves as the thread function, as C++ has no local
    // functions and this converts to a plain function pointer.
    struct body {
        static void *run(void *argument) {
            pthread_mutex_t *m = (pthread_mutex_t *)argument;
            for (int i = 0; i < 3; ++i) pthread_mutex_lock(&m[i]);
            pthread_mutex_unlock(&m[1]);  // released out of order, before the end
            return nullptr;
        }
    };
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, body::run, mutexes) == 0);
    REQUIRE(zt_join(thread));
    // The middle mutex was unlocked before the thread ended, so it is simply free and a try gives
    // 0.
    const int expected[3] = {EOWNERDEAD, 0, EOWNERDEAD};
    for (int i = 0; i < 3; ++i) {
        INFO("mutex " << i);
        CHECK(pthread_mutex_trylock(&mutexes[i]) == expected[i]);
        // Called just where the owner died; on a mutex that is held and consistent it would give
        // EINVAL.
        if (expected[i] == EOWNERDEAD) CHECK(pthread_mutex_consistent(&mutexes[i]) == 0);
        CHECK(pthread_mutex_unlock(&mutexes[i]) == 0);
        CHECK(pthread_mutex_destroy(&mutexes[i]) == 0);
    }
}

TEST_CASE("a thread the library did not start hands on the robust mutex it ends holding") {
    pthread_mutex_t mutex;
    REQUIRE(make_mutex(&mutex, PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_ROBUST) == 0);
    struct body {
        static unsigned __stdcall run(void *argument) {
            // The lock's result becomes the thread's exit code, and the thread ends with the mutex
            // held.
            return (unsigned)pthread_mutex_lock((pthread_mutex_t *)argument);
        }
    };
    HANDLE thread = zt_start_foreign_thread(body::run, &mutex);
    REQUIRE(thread != nullptr);
    REQUIRE(zt_wait(thread));
    // Starts at a value other than 0, so a failed read of the exit code cannot pass for a
    // successful lock.
    DWORD lock_rc = 99;
    GetExitCodeThread(thread, &lock_rc);
    CloseHandle(thread);
    CHECK(lock_rc == 0);
    CHECK(pthread_mutex_lock(&mutex) == EOWNERDEAD);
    CHECK(pthread_mutex_consistent(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a mutex that is not robust stays held by a thread that ended holding it") {
    pthread_mutex_t mutex;
    REQUIRE(make_mutex(&mutex, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_STALLED) == 0);
    holder h = {&mutex, PTHREAD_MUTEX_ERRORCHECK, ENDS_BY_RETURN};
    run_holder(h);
    // The holder has ended and been joined, yet the mutex still counts as held: nothing is handed
    // on without the robust attribute.
    CHECK(pthread_mutex_trylock(&mutex) == EBUSY);
    CHECK(pthread_mutex_consistent(&mutex) == EINVAL);
}

TEST_CASE("robust mutexes refuse what is not theirs, and the robust attribute reads back") {
    pthread_mutexattr_t attr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    // Neither of the two valid values, so the check below proves that the getter wrote to it.
    int robust = -1;
    CHECK(pthread_mutexattr_getrobust(&attr, &robust) == 0);
    CHECK(robust == PTHREAD_MUTEX_STALLED);
    CHECK(pthread_mutexattr_setrobust(&attr, 2) == EINVAL);
    CHECK(pthread_mutexattr_setrobust(&attr, -1) == EINVAL);
    CHECK(pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0);
    CHECK(pthread_mutexattr_getrobust(&attr, &robust) == 0);
    CHECK(robust == PTHREAD_MUTEX_ROBUST);
    CHECK(pthread_mutexattr_getrobust(&attr, nullptr) == EINVAL);
    pthread_mutex_t mutex;
    REQUIRE(pthread_mutex_init(&mutex, &attr) == 0);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    // A destroyed attribute object is refused by both functions, while the mutex made from it goes
    // on working below.
    CHECK(pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == EINVAL);
    CHECK(pthread_mutexattr_getrobust(&attr, &robust) == EINVAL);

    // A robust mutex of the default kind knows its holder.
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    // The relock is refused at once instead of blocking the thread on itself.
    CHECK(pthread_mutex_lock(&mutex) == EDEADLK);
    CHECK(pthread_mutex_consistent(&mutex) == EINVAL);  // held, and consistent
    struct other {
        static unsigned __stdcall run(void *argument) {
            pthread_mutex_t *m = (pthread_mutex_t *)argument;
            // Packs both results into the one exit code: with EPERM being 1, two refusals give 1 *
            // 1000 + 1 = 1001. A thread that is not the holder gets EPERM from
            // pthread_mutex_consistent, where the holder above got EINVAL.
            return (unsigned)(pthread_mutex_unlock(m) * 1000 + pthread_mutex_consistent(m));
        }
    };
    HANDLE thread = zt_start_foreign_thread(other::run, &mutex);
    REQUIRE(zt_wait(thread));
    DWORD results = 0;
    GetExitCodeThread(thread, &results);
    CloseHandle(thread);
    CHECK(results == (DWORD)(EPERM * 1000 + EPERM));
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);

    // A static initialiser gives a mutex that is not robust, so there is nothing to make
    // consistent.
    pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_consistent(&plain) == EINVAL);
    CHECK(pthread_mutex_consistent(nullptr) == EINVAL);
}

TEST_CASE("an uncontended robust lock and unlock make the same platform calls as a plain one") {
    (void)pthread_self();
    for (int kind : {PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK}) {
        // First index 0 for the plain mutex, 1 for the robust one; the second is the platform
        // operation.
        long calls[2][ZELK_OP_COUNT];
        for (int robust = 0; robust < 2; ++robust) {
            pthread_mutex_t mutex;
            REQUIRE(make_mutex(&mutex, kind, robust ? PTHREAD_MUTEX_ROBUST : PTHREAD_MUTEX_STALLED) == 0);
            // Opened after the init, and read before the destroy, so that making and freeing the
            // mutex is not counted.
            zt_call_window window;
            for (int i = 0; i < 10; ++i) {
                REQUIRE(pthread_mutex_lock(&mutex) == 0);
                REQUIRE(pthread_mutex_unlock(&mutex) == 0);
                REQUIRE(pthread_mutex_trylock(&mutex) == 0);
                REQUIRE(pthread_mutex_unlock(&mutex) == 0);
            }
            for (int op = 0; op < ZELK_OP_COUNT; ++op) calls[robust][op] = window.count(op);
            REQUIRE(pthread_mutex_destroy(&mutex) == 0);
        }
        for (int op = 0; op < ZELK_OP_COUNT; ++op) {
            INFO("kind " << kind << ", " << zelk_testing_op_name(op));
            // Compared for each operation separately, so an extra call of one sort cannot be
            // hidden by a missing call of another. Ten rounds of four calls also show a cost that
            // does not arise on the first use.
            CHECK(calls[1][op] == calls[0][op]);
        }
        // No sleep and no wake-up when nobody competes. Equality with the plain mutex would not
        // show this if both made such calls.
        CHECK(calls[1][ZELK_OP_WaitForSingleObject] + calls[1][ZELK_OP_SetEvent] == 0);
    }
}

namespace {

// The condition wait's re-lock of a robust mutex, and the holder that ends
// while the woken waiter spins for it.
struct relock_race {
    // Has no initialiser of its own: the test makes it robust before it starts either thread.
    pthread_mutex_t mutex;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    volatile LONG waiting = 0;
    volatile LONG wait_rc = 12345;
    volatile LONG unlock_rc = 12345;
};

void *wait_for_signal(void *argument) {
    relock_race *r = (relock_race *)argument;
    if (pthread_mutex_lock(&r->mutex) != 0) return nullptr;
    // Set while the mutex is held. The signalling thread starts after this flag and needs the
    // mutex first, so it can signal only once the wait has let go of it, and the signal cannot be
    // lost.
    InterlockedExchange(&r->waiting, 1);
    struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
    int rc = pthread_cond_timedwait(&r->cond, &r->mutex, &deadline);
    InterlockedExchange(&r->wait_rc, rc);
    // The wait came back owning the mutex even though it returned an error. Without this call the
    // unlock below would make the mutex not recoverable, and the test's last lock would fail.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&r->mutex);
    InterlockedExchange(&r->unlock_rc, pthread_mutex_unlock(&r->mutex));
    return nullptr;
}

// Takes the mutex once the waiter has let go of it in its wait, signals, and
// ends holding it a little later, while the woken waiter spins for it.
void *signal_and_end_holding(void *argument) {
    relock_race *r = (relock_race *)argument;
    if (pthread_mutex_lock(&r->mutex) != 0) return nullptr;
    // Signals with the mutex held, so the woken waiter cannot get it until this thread has ended.
    pthread_cond_signal(&r->cond);
    Sleep(50);
    return nullptr;
}

}  // namespace

TEST_CASE("a condition wait whose re-lock finds the robust mutex handed on by an ending holder returns EOWNERDEAD") {
    // Spins long enough (seconds) that the holder's end lands in the woken
    // waiter's spin for the mutex, where more than one processor is usable.
    long previous_turns = zelk_testing_set_spin_turns(100000000);
    relock_race race;
    REQUIRE(make_mutex(&race.mutex, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_ROBUST) == 0);
    pthread_t waiter, holder_thread;
    REQUIRE(pthread_create(&waiter, nullptr, wait_for_signal, &race) == 0);
    REQUIRE(zt_wait_for_flag(&race.waiting));
    REQUIRE(pthread_create(&holder_thread, nullptr, signal_and_end_holding, &race) == 0);
    bool joined = zt_join(holder_thread, nullptr) && zt_join(waiter, nullptr);
    // Put back before the result is checked: a failing REQUIRE leaves the test at once, and the
    // huge spin count would then stay in force for later tests.
    zelk_testing_set_spin_turns(previous_turns);
    REQUIRE(joined);
    CHECK(race.wait_rc == EOWNERDEAD);
    CHECK(race.unlock_rc == 0);
    // 0, and not EOWNERDEAD, shows that the waiter's repair held.
    CHECK(pthread_mutex_lock(&race.mutex) == 0);
    CHECK(pthread_mutex_unlock(&race.mutex) == 0);
    CHECK(pthread_cond_destroy(&race.cond) == 0);
    CHECK(pthread_mutex_destroy(&race.mutex) == 0);
}
