// Cancellation of threads that sleep on an address (WaitOnAddress) rather
// than on a kernel object: pthread_cancel must wake them wherever they are in
// the wait, with no lost wake-up, and they leave the semaphore as a cancelled
// kernel-object waiter does.
#include <catch2/catch.hpp>

#include <semaphore.h>

#include "zelk_test.h"
#include "core/internal.h"

namespace {

enum wait_kind { SEM_WAIT, SEM_TIMEDWAIT, COND_WAIT };

struct sleeper {
    wait_kind kind;
    int type;  // PTHREAD_CANCEL_DEFERRED or _ASYNCHRONOUS
    sem_t *sem;
    pthread_mutex_t *mutex;
    pthread_cond_t *cond;
    HANDLE go;  // set by the main thread once it has planned its hold
    volatile LONG thread_id;
    volatile LONG handlers;
    volatile LONG returned;
};

void note_handler(void *arg) { InterlockedIncrement(&static_cast<sleeper *>(arg)->handlers); }

void *sleep_until_cancelled(void *arg) {
    sleeper *s = static_cast<sleeper *>(arg);
    InterlockedExchange(&s->thread_id, (LONG)GetCurrentThreadId());
    WaitForSingleObject(s->go, ZT_PATIENCE_MS);
    pthread_cleanup_push(note_handler, s);
    pthread_setcanceltype(s->type, nullptr);
    if (s->kind == SEM_WAIT) {
        sem_wait(s->sem);
    } else if (s->kind == SEM_TIMEDWAIT) {
        struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
        sem_timedwait(s->sem, &deadline);
    } else {
        pthread_mutex_lock(s->mutex);
        pthread_cond_wait(s->cond, s->mutex);  // the cancel re-locks; the handler below unlocks
        pthread_mutex_unlock(s->mutex);
    }
    InterlockedExchange(&s->returned, 1);
    pthread_cleanup_pop(0);
    return nullptr;
}

void unlock_on_cancel(void *arg) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(arg)); }

void *cond_sleep_until_cancelled(void *arg) {
    sleeper *s = static_cast<sleeper *>(arg);
    void *result = nullptr;
    pthread_cleanup_push(unlock_on_cancel, s->mutex);
    result = sleep_until_cancelled(arg);
    pthread_cleanup_pop(0);
    return result;
}

}  // namespace

TEST_CASE("a cancel that comes between a waiter's look at its cancel state and its sleep still wakes it") {
    zt_waits_pinned waits(true);
    if (!waits.on_address) return;  // the system has no WaitOnAddress: nothing to prove
    struct row {
        const char *name;
        wait_kind kind;
        int type;
        bool hold;  // stop the waiter just before it sleeps; else let it sleep
    };
    const row rows[] = {
        {"sem_wait, held before its sleep", SEM_WAIT, PTHREAD_CANCEL_DEFERRED, true},
        {"sem_timedwait, held before its sleep", SEM_TIMEDWAIT, PTHREAD_CANCEL_DEFERRED, true},
        {"pthread_cond_wait, held before its sleep", COND_WAIT, PTHREAD_CANCEL_DEFERRED, true},
        {"sem_wait, asleep", SEM_WAIT, PTHREAD_CANCEL_DEFERRED, false},
        {"sem_wait with asynchronous cancellation, asleep", SEM_WAIT, PTHREAD_CANCEL_ASYNCHRONOUS,
         false},
        {"sem_wait with asynchronous cancellation, held before its sleep", SEM_WAIT,
         PTHREAD_CANCEL_ASYNCHRONOUS, true},
    };
    for (const row &r : rows) {
        INFO(r.name);
        sem_t sem;
        pthread_mutex_t mutex;
        pthread_cond_t cond;
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
        HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        sleeper s = {r.kind, r.type, &sem, &mutex, &cond, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                     0, 0, 0};
        pthread_t thread;
        REQUIRE(pthread_create(&thread, nullptr,
                               r.kind == COND_WAIT ? cond_sleep_until_cancelled : sleep_until_cancelled,
                               &s) == 0);
        REQUIRE(zt_wait_for_flag(&s.thread_id));
        zelk_thread_t *record = zelk_record_of(thread);

        bool stopped = false;
        if (r.hold) {
            // The waiter has published its word and found no cancel: it is
            // stopped on its way into WaitOnAddress.
            zelk_testing_reset();
            zelk_testing_hold(ZELK_OP_WaitOnAddress, 1, (unsigned long)s.thread_id, reached, release);
            SetEvent(s.go);
            stopped = zt_wait(reached);
        } else {
            SetEvent(s.go);
            stopped = zt_wait_for_flag(&record->address_sleep);
            Sleep(20);  // well inside WaitOnAddress by now, or soon
        }
        int cancelled = pthread_cancel(thread);
        SetEvent(release);
        bool ended = zt_thread_ended(thread);
        zelk_testing_reset();
        void *status = nullptr;
        int joined = ended ? pthread_join(thread, &status) : -1;
        if (!ended) {
            // Let a waiter that missed the cancel go, so that the run ends.
            sem_post(&sem);
            pthread_cond_broadcast(&cond);
            (void)zt_join(thread);
        }

        CHECK(stopped);
        CHECK(cancelled == 0);
        CHECK(ended);
        CHECK(joined == 0);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(s.handlers == 1);
        CHECK(s.returned == 0);
        // The cancelled waiter took nothing and left no claim behind.
        int value = -1;
        CHECK(sem_getvalue(&sem, &value) == 0);
        CHECK(value == 0);
        CHECK(sem_destroy(&sem) == 0);
        CHECK(pthread_cond_destroy(&cond) == 0);
        CHECK(pthread_mutex_destroy(&mutex) == 0);
        CloseHandle(s.go);
        CloseHandle(reached);
        CloseHandle(release);
    }
}

TEST_CASE("a post to a semaphore waiter asleep on an address makes no kernel call") {
    zt_waits_pinned waits(true);
    if (!waits.on_address) return;
    long turns = zelk_testing_set_spin_turns(0);  // sleep at once, as on one processor
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    sleeper s = {SEM_WAIT, PTHREAD_CANCEL_DEFERRED, &sem, nullptr, nullptr,
                 CreateEventA(nullptr, TRUE, TRUE, nullptr), 0, 0, 0};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, sleep_until_cancelled, &s) == 0);
    REQUIRE(zt_wait_for_flag(&s.thread_id));
    bool asleep = zt_wait_for_flag(&zelk_record_of(thread)->address_sleep);
    zt_call_window window;
    CHECK(sem_post(&sem) == 0);
    bool returned = zt_wait_for_flag(&s.returned);
    long kernel_objects = window.count(ZELK_OP_WaitForSingleObject) +
                          window.count(ZELK_OP_WaitForMultipleObjects) +
                          window.count(ZELK_OP_SetEvent) + window.count(ZELK_OP_ReleaseSemaphore);
    long wakes = window.count(ZELK_OP_WakeByAddressSingle);
    zelk_testing_set_spin_turns(turns);
    CHECK(zt_join(thread));
    CHECK(asleep);
    CHECK(returned);
    CHECK(kernel_objects == 0);
    CHECK(wakes == 1);
    CHECK(sem_destroy(&sem) == 0);
    CloseHandle(s.go);
}
