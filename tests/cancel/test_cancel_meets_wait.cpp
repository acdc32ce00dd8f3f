// Cancellation meeting a wait: a pending request is acted on by a
// cancellation point whose event already happened; a cancelled condition
// waiter passes on a signal it took; an asynchronous request that meets a
// thread inside the library is not lost and leaves the library usable; a
// request is recorded only against the thread it was made for. Both ways to
// sleep run every case (the "(kernel waits)" copy of this program).
#include <catch2/catch.hpp>

#include <semaphore.h>

#include "zelk_test.h"
#include "core/internal.h"

namespace {

// ------------------------------------ a cancellation point whose event is done

enum done_point { JOIN_ENDED, TIMEDJOIN_ENDED, CANCELABLE_WAIT_SIGNALLED, CANCELABLE_TIMED_WAIT_SIGNALLED };

struct done_case {
    done_point point;
    pthread_t joinee;
    HANDLE signalled;
    volatile LONG returned;
};

void *return_42(void *) { return reinterpret_cast<void *>(42); }

void *meet_done_point(void *arg) {
    done_case *c = static_cast<done_case *>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());  // pending, not acted on while disabled
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
    switch (c->point) {
    case JOIN_ENDED: pthread_join(c->joinee, nullptr); break;
    case TIMEDJOIN_ENDED: pthread_timedjoin_np(c->joinee, nullptr, &deadline); break;
    case CANCELABLE_WAIT_SIGNALLED: pthreadCancelableWait(c->signalled); break;
    case CANCELABLE_TIMED_WAIT_SIGNALLED: pthreadCancelableTimedWait(c->signalled, ZT_PATIENCE_MS); break;
    }
    InterlockedExchange(&c->returned, 1);
    return nullptr;
}

// --------------------------------------------- stale handles and pooled records

struct parked {
    HANDLE release;
    volatile LONG cancelled_in_wait;
};

void *park(void *arg) {
    parked *p = static_cast<parked *>(arg);
    // A cancellation point: a request recorded against this thread ends it here.
    pthreadCancelableTimedWait(p->release, ZT_PATIENCE_MS);
    return reinterpret_cast<void *>(7);
}

struct canceller {
    pthread_t target;
    volatile LONG thread_id;
    HANDLE go;
    int result;
};

void *cancel_target(void *arg) {
    canceller *c = static_cast<canceller *>(arg);
    InterlockedExchange(&c->thread_id, (LONG)GetCurrentThreadId());
    WaitForSingleObject(c->go, ZT_PATIENCE_MS);
    c->result = pthread_cancel(c->target);
    return nullptr;
}

// ---------------------------------------------------- condition variables

struct cond_fixture {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int tokens;
    volatile LONG a_waiting, b_waiting, b_woke;
};

void unlock_mutex(void *arg) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(arg)); }

void *wait_for_token(void *arg, volatile LONG *waiting, volatile LONG *woke) {
    cond_fixture *f = static_cast<cond_fixture *>(arg);
    pthread_mutex_lock(&f->mutex);
    pthread_cleanup_push(unlock_mutex, &f->mutex);
    InterlockedExchange(waiting, 1);
    while (f->tokens == 0) pthread_cond_wait(&f->cond, &f->mutex);
    f->tokens--;
    if (woke) InterlockedExchange(woke, 1);
    pthread_cleanup_pop(1);
    return nullptr;
}

void *waiter_a(void *arg) {
    return wait_for_token(arg, &static_cast<cond_fixture *>(arg)->a_waiting, nullptr);
}
void *waiter_b(void *arg) {
    cond_fixture *f = static_cast<cond_fixture *>(arg);
    return wait_for_token(arg, &f->b_waiting, &f->b_woke);
}

// ------------------------------------------------ asynchronous cancellation

struct async_sleeper {
    sem_t *sem;
    volatile LONG ready;
};

void *async_sem_wait_then_spin(void *arg) {
    async_sleeper *s = static_cast<async_sleeper *>(arg);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    InterlockedExchange(&s->ready, 1);
    sem_wait(s->sem);
    // Running on in its own code: an asynchronous request reaches it here
    // if it did not in the wait.
    for (volatile unsigned long spins = 0;; spins = spins + 1) {
    }
    return nullptr;
}

struct async_caller {
    pthread_t victim;
    volatile LONG ready, stop;
};

// Loops over the three async-cancel-safe calls with asynchronous cancellation
// on, as a thread that leaves asynchronous mode for a moment does.
void *async_safe_calls(void *arg) {
    async_caller *c = static_cast<async_caller *>(arg);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    InterlockedExchange(&c->ready, 1);
    while (!c->stop) {
        (void)pthread_cancel(c->victim);
        int old = 0;
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
    }
    return nullptr;
}

void *sleep_until_cancelled(void *) {
    struct timespec minute = {60, 0};
    pthread_delay_np(&minute);
    return nullptr;
}

}  // namespace

TEST_CASE("a pending cancel is acted on by a cancellation point whose event has already happened") {
    struct row {
        const char *name;
        done_point point;
    };
    const row rows[] = {
        {"pthread_join of an ended thread", JOIN_ENDED},
        {"pthread_timedjoin_np of an ended thread", TIMEDJOIN_ENDED},
        {"pthreadCancelableWait of a signalled handle", CANCELABLE_WAIT_SIGNALLED},
        {"pthreadCancelableTimedWait of a signalled handle", CANCELABLE_TIMED_WAIT_SIGNALLED},
    };
    for (const row &r : rows) {
        INFO(r.name);
        done_case c = {};
        c.point = r.point;
        c.signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        REQUIRE(pthread_create(&c.joinee, nullptr, return_42, nullptr) == 0);
        REQUIRE(zt_thread_ended(c.joinee));
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, meet_done_point, &c) == 0);
        void *status = nullptr;
        REQUIRE(zt_join(thread, &status));
        CHECK(status == PTHREAD_CANCELED);
        CHECK(c.returned == 0);
        // The cancelled joiner left the ended thread joinable.
        void *joinee_value = nullptr;
        CHECK(pthread_join(c.joinee, &joinee_value) == 0);
        CHECK(joinee_value == reinterpret_cast<void *>(42));
        CloseHandle(c.signalled);
    }
}

TEST_CASE("a cancel made with a handle that went stale before it was recorded gives ESRCH and spares the record's next thread") {
    parked first = {CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    pthread_t stale;
    REQUIRE(pthread_create(&stale, nullptr, return_42, nullptr) == 0);
    REQUIRE(zt_thread_ended(stale));

    // The canceller validates the handle, then is held before it takes the
    // target's cancel_lock (the first exchange it makes after validating).
    canceller c = {stale, 0, CreateEventA(nullptr, TRUE, FALSE, nullptr), -1};
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pthread_t canceller_thread;
    REQUIRE(pthread_create(&canceller_thread, nullptr, cancel_target, &c) == 0);
    REQUIRE(zt_wait_for_flag(&c.thread_id));
    (void)pthread_self();  // the main thread's record exists before the count starts
    zelk_testing_reset();
    zelk_testing_hold(ZELK_OP_InterlockedExchange, 1, (unsigned long)c.thread_id, reached, release);
    SetEvent(c.go);
    bool held = zt_wait(reached);

    // Meanwhile the stale thread is joined and its record goes to a new thread.
    void *value = nullptr;
    CHECK(pthread_join(stale, &value) == 0);
    pthread_t threads[64];
    int made = 0;
    int reused = -1;
    while (made < 64 && reused < 0) {
        if (pthread_create(&threads[made], nullptr, park, &first) != 0) break;
        if (zelk_record_of(threads[made]) == zelk_record_of(stale)) reused = made;
        made++;
    }
    SetEvent(release);
    bool canceller_done = zt_join(canceller_thread);
    zelk_testing_reset();
    SetEvent(first.release);
    void *reused_value = nullptr;
    for (int i = 0; i < made; i++) {
        void *v = nullptr;
        CHECK(zt_join(threads[i], &v));
        if (i == reused) reused_value = v;
    }
    CHECK(held);
    CHECK(reused >= 0);
    CHECK(canceller_done);
    CHECK(c.result == ESRCH);
    CHECK(reused_value == reinterpret_cast<void *>(7));  // not PTHREAD_CANCELED
    CloseHandle(first.release);
    CloseHandle(c.go);
    CloseHandle(reached);
    CloseHandle(release);
}

TEST_CASE("a cancelled condition waiter passes on a signal it may have taken, so the waiter still blocked wakes") {
    // A has waited a while; B has just begun; A is cancelled and one token
    // is added and signalled at about the same moment. B must get it.
    long rounds = 200;
    long lost = 0, unended = 0;
    for (long round = 0; round < rounds; ++round) {
        cond_fixture f = {};
        REQUIRE(pthread_mutex_init(&f.mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&f.cond, nullptr) == 0);
        pthread_t a, b;
        REQUIRE(pthread_create(&a, nullptr, waiter_a, &f) == 0);
        REQUIRE(zt_wait_for_flag(&f.a_waiting));
        Sleep(1);
        REQUIRE(pthread_create(&b, nullptr, waiter_b, &f) == 0);
        REQUIRE(zt_wait_for_flag(&f.b_waiting));
        pthread_cancel(a);
        for (volatile int spin = 0; spin < (round % 8) * 200; spin = spin + 1) {
        }
        pthread_mutex_lock(&f.mutex);
        f.tokens++;
        pthread_cond_signal(&f.cond);
        pthread_mutex_unlock(&f.mutex);
        if (!zt_wait_for_flag(&f.b_woke, 2000)) {
            lost++;
            pthread_mutex_lock(&f.mutex);
            pthread_cond_broadcast(&f.cond);
            pthread_mutex_unlock(&f.mutex);
        }
        void *status = nullptr;
        if (!zt_join(a, &status)) unended++;
        if (!zt_join(b)) unended++;
        CHECK(pthread_cond_destroy(&f.cond) == 0);
        CHECK(pthread_mutex_destroy(&f.mutex) == 0);
    }
    CHECK(lost == 0);
    CHECK(unended == 0);
}

TEST_CASE("an asynchronous cancel that meets a semaphore wait and a post at once is never dropped") {
    long rounds = 40;
    long unended = 0, not_cancelled = 0, units_lost = 0;
    for (long round = 0; round < rounds; ++round) {
        sem_t sem;
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        async_sleeper s = {&sem, 0};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr, async_sem_wait_then_spin, &s) == 0);
        REQUIRE(zt_wait_for_flag(&s.ready));
        Sleep(round % 3);
        bool post_first = round % 2 == 0;
        if (post_first) sem_post(&sem);
        pthread_cancel(thread);
        if (!post_first) sem_post(&sem);
        void *status = nullptr;
        if (!zt_join(thread, &status)) {
            unended++;
            continue;  // cannot be joined: left running, the run reports it
        }
        if (status != PTHREAD_CANCELED) not_cancelled++;
        int value = -1;
        sem_getvalue(&sem, &value);
        // The unit went to the cancelled thread or back to the semaphore.
        if (value != 0 && value != 1) units_lost++;
        CHECK(sem_destroy(&sem) == 0);
    }
    CHECK(unended == 0);
    CHECK(not_cancelled == 0);
    CHECK(units_lost == 0);
}

TEST_CASE("pthread_cancel, pthread_setcancelstate and pthread_setcanceltype are async-cancel-safe") {
    long rounds = 30;
    long unended = 0, cancelled = 0, stuck = 0;
    for (long round = 0; round < rounds; ++round) {
        async_caller c = {};
        REQUIRE(pthread_create(&c.victim, nullptr, sleep_until_cancelled, nullptr) == 0);
        pthread_t caller;
        REQUIRE(pthread_create(&caller, nullptr, async_safe_calls, &c) == 0);
        REQUIRE(zt_wait_for_flag(&c.ready));
        Sleep(round % 4);
        (void)pthread_cancel(caller);
        void *status = nullptr;
        if (!zt_join(caller, &status)) {
            InterlockedExchange(&c.stop, 1);
            unended++;
            continue;
        }
        if (status == PTHREAD_CANCELED) cancelled++;
        // Every lock the caller may have held is free: the victim can still
        // be cancelled and joined, and a thread made and joined.
        (void)pthread_cancel(c.victim);
        if (!zt_join(c.victim)) stuck++;
        pthread_t fresh;
        if (pthread_create(&fresh, nullptr, return_42, nullptr) != 0 || !zt_join(fresh)) stuck++;
    }
    CHECK(unended == 0);
    CHECK(cancelled == rounds);
    CHECK(stuck == 0);
}
