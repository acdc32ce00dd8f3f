// Semaphores: argument checks, counting, blocking and waking, timeouts, and
// the units of waiters that are cancelled.
#include <catch2/catch.hpp>

#include "wait_test.h"

#include "locks/mutex.h"

namespace {

// While the wait has not returned, rc holds 12345, which no sem_ call gives back, so a test can
// tell a blocked or cancelled waiter from a finished one.
struct waiter {
    sem_t *sem;
    int timed;  // 0 sem_wait, 1 sem_timedwait with a later deadline, 2 with no deadline
    volatile LONG rc = 12345;
    volatile LONG error = 0;
};

void *wait_on(void *argument) {
    waiter *w = static_cast<waiter *>(argument);
    int rc;
    if (w->timed == 1) {
        struct timespec later = zt_deadline_in_ms(60000);
        rc = sem_timedwait(w->sem, &later);
    } else if (w->timed == 2) {
        // Without a deadline the call waits like sem_wait, until a post or a cancel ends it.
        rc = sem_timedwait(w->sem, nullptr);
    } else {
        rc = sem_wait(w->sem);
    }
    // errno belongs to the thread, so it must be read here and not by the test after the join.
    w->error = rc == 0 ? 0 : errno;
    InterlockedExchange(&w->rc, rc);
    // A return value of its own, so that a join can tell a wait that came back from a thread that
    // was cancelled.
    return reinterpret_cast<void *>(1);
}

// Gives the errno of a failed call and 0 for a success, so one comparison checks both the result
// and its reason.
int errno_of(int rc) { return rc == -1 ? errno : 0; }

}  // namespace

// The second row has both arguments wrong, and its EPERM shows that pshared is looked at before
// the value.
TEST_CASE("sem_init checks pshared first, then the value, and leaves the handle alone") {
    struct {
        int pshared;
        unsigned value;
        int error;
    } cases[] = {
        {1, 0, EPERM},
        {1, 0x80000000u, EPERM},
        {0, 0x80000000u, EINVAL},
        {0, 0xFFFFFFFFu, EINVAL},
    };
    for (auto &c : cases) {
        // A made-up handle that is only compared, never used: a failed sem_init must not overwrite
        // it, not even with null.
        sem_t sem = reinterpret_cast<sem_t>(0x1234);
        CHECK(errno_of(sem_init(&sem, c.pshared, c.value)) == c.error);
        CHECK(sem == reinterpret_cast<sem_t>(0x1234));
    }
}

TEST_CASE("a semaphore at SEM_VALUE_MAX refuses posts with ERANGE and keeps its value") {
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, SEM_VALUE_MAX) == 0);
    CHECK(errno_of(sem_post(&sem)) == ERANGE);
    CHECK(errno_of(sem_post_multiple(&sem, 1)) == ERANGE);
    CHECK(zt_sem_value(&sem) == SEM_VALUE_MAX);
    // Leaves room for one unit. The post of 2 is refused whole, and the post of 1 after it brings
    // the value back to the maximum exactly.
    REQUIRE(sem_trywait(&sem) == 0);
    CHECK(errno_of(sem_post_multiple(&sem, 2)) == ERANGE);
    CHECK(sem_post_multiple(&sem, 1) == 0);
    CHECK(zt_sem_value(&sem) == SEM_VALUE_MAX);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("bad handles and counts fail with EINVAL") {
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    CHECK(errno_of(sem_post_multiple(&sem, 0)) == EINVAL);
    CHECK(errno_of(sem_post_multiple(&sem, -1)) == EINVAL);
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(errno_of(sem_getvalue(&sem, nullptr)) == EINVAL);
    REQUIRE(sem_destroy(&sem) == 0);
    // sem_destroy clears the caller's handle, and the loop below relies on it: its first entry
    // points to a null handle, its second is itself a null pointer.
    CHECK(sem == nullptr);

    // A valid deadline that is already reached: the EINVAL can then only come from the handle, and
    // a wait that started all the same would end at once.
    struct timespec now = zt_deadline_in_ms(0);
    int value = 0;
    for (sem_t *handle : {&sem, static_cast<sem_t *>(nullptr)}) {
        CHECK(errno_of(sem_post(handle)) == EINVAL);
        CHECK(errno_of(sem_post_multiple(handle, 1)) == EINVAL);
        CHECK(errno_of(sem_wait(handle)) == EINVAL);
        CHECK(errno_of(sem_trywait(handle)) == EINVAL);
        CHECK(errno_of(sem_timedwait(handle, &now)) == EINVAL);
        CHECK(errno_of(sem_getvalue(handle, &value)) == EINVAL);
        CHECK(errno_of(sem_destroy(handle)) == EINVAL);
    }
    // A destroyed unnamed semaphore was never opened by name.
    CHECK(errno_of(sem_close(&sem)) == EINVAL);
}

TEST_CASE("a failed sem_init releases what it made") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    long memory = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles = zelk_testing_live(ZELK_LIVE_HANDLES);
    // The two failures come at different depths. When CreateSemaphoreA fails, the memory has been
    // allocated and must be given back, which the live counts at the end check.
    for (int op : {ZELK_OP_calloc, ZELK_OP_CreateSemaphoreA}) {
        sem_t sem = nullptr;
        zelk_testing_reset();
        zelk_testing_fail(op, 1, 1);
        // errno is saved before the reset, which runs before the checks so that the planned
        // failure cannot reach later calls.
        int error = errno_of(sem_init(&sem, 0, 0));
        zelk_testing_reset();
        CHECK(error == (op == ZELK_OP_calloc ? ENOMEM : ENOSPC));
        CHECK(sem == nullptr);
    }
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles);
}

TEST_CASE("trywait, a wait that finds a unit and a post with no waiter never call the Windows semaphore") {
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 1) == 0);
    struct timespec later = zt_deadline_in_ms(60000);
    // The window opens after sem_init, so it counts only the calls below. The value goes 1, 0, 0
    // (refused), 1, 0, 2, 1, 0 and never falls below zero, so nobody has to sleep or be woken.
    zt_call_window calls;
    CHECK(sem_trywait(&sem) == 0);
    CHECK(errno_of(sem_trywait(&sem)) == EAGAIN);
    CHECK(sem_post(&sem) == 0);
    CHECK(sem_wait(&sem) == 0);
    CHECK(sem_post_multiple(&sem, 2) == 0);
    CHECK(sem_timedwait(&sem, &later) == 0);
    CHECK(sem_timedwait(&sem, nullptr) == 0);
    CHECK(calls.count(ZELK_OP_ReleaseSemaphore) == 0);
    CHECK(calls.count(ZELK_OP_WaitForSingleObject) == 0);
    CHECK(calls.count(ZELK_OP_WaitForMultipleObjects) == 0);
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(errno_of(sem_trywait(&sem)) == EAGAIN);
    // Still 0 and not -1: a sem_trywait that finds no unit leaves no claim as a waiter.
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("a blocked waiter shows as -1 and makes destroy busy until it is woken") {
    int timed = GENERATE(0, 2);  // sem_wait, sem_timedwait without deadline
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    waiter w{&sem, timed};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_on, &w) == 0);
    // Waits until the thread is counted as a waiter. Without this, the sem_destroy below could
    // come first and succeed.
    REQUIRE(zt_sem_waiters(&sem, 1));
    CHECK(errno_of(sem_destroy(&sem)) == EBUSY);
    CHECK(sem != nullptr);
    // The refused destroy must not have woken the waiter. Only the post below lets it go, and
    // takes the value from -1 to 0.
    CHECK(w.rc == 12345);
    CHECK(sem_post(&sem) == 0);
    REQUIRE(zt_join(thread));
    CHECK(w.rc == 0);
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("post_multiple of 3 with two waiters wakes both with one release and leaves 1") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    waiter a{&sem, 0}, b{&sem, 1};
    pthread_t ta, tb;
    REQUIRE(pthread_create(&ta, nullptr, wait_on, &a) == 0);
    REQUIRE(pthread_create(&tb, nullptr, wait_on, &b) == 0);
    // Both must be counted before the post, or it would find fewer waiters and the number of
    // releases would depend on timing.
    REQUIRE(zt_sem_waiters(&sem, 2));
    long releases;
    {
        zt_call_window calls;
        CHECK(sem_post_multiple(&sem, 3) == 0);
        // One ReleaseSemaphore call has to carry both wake-ups. Of the 3 units two go to the
        // waiters, so the value goes from -2 to 1.
        releases = calls.count(ZELK_OP_ReleaseSemaphore);
    }
    REQUIRE(zt_join(ta));
    REQUIRE(zt_join(tb));
    CHECK(releases == 1);
    CHECK(a.rc == 0);
    CHECK(b.rc == 0);
    CHECK(zt_sem_value(&sem) == 1);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("timedwait past its deadline fails with ETIMEDOUT and leaves the value") {
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    // A deadline long past, one just reached and one 30 ms ahead, which can really sleep. The
    // value is read after each, so a claim left by any timeout shows at once.
    for (long long offset : {-1000LL, 0LL, 30LL}) {
        struct timespec deadline = zt_deadline_in_ms(offset);
        CHECK(errno_of(sem_timedwait(&sem, &deadline)) == ETIMEDOUT);
        CHECK(zt_sem_value(&sem) == 0);
    }
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("cancelling a blocked wait withdraws its claim") {
    int timed = GENERATE(0, 1, 2);
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    waiter w{&sem, timed};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_on, &w) == 0);
    REQUIRE(zt_sem_waiters(&sem, 1));
    REQUIRE(pthread_cancel(thread) == 0);
    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);
    // The blocked wait had taken the value to -1, and the cancelled thread must put it back to 0
    // on its way out.
    CHECK(zt_sem_value(&sem) == 0);
    // No wake-up is left behind either.
    struct timespec now = zt_deadline_in_ms(0);
    // A wake-up left in the semaphore could let this wait succeed without a unit. It has to time
    // out instead.
    CHECK(errno_of(sem_timedwait(&sem, &now)) == ETIMEDOUT);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("a waiter cancelled after a post released its wake-up hands the unit back") {
    zt_waits_pinned kernel_waits;  // counts or fails kernel-object calls
    int timed = GENERATE(0, 1);
    sem_t sem;
    REQUIRE(sem_init(&sem, 0, 0) == 0);
    // The handle is itself the pointer to the record, so the test can reach its lock, value and
    // Windows semaphore directly.
    zelk_sem_t *record = sem;
    waiter w{&sem, timed};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, nullptr, wait_on, &w) == 0);
    REQUIRE(zt_sem_waiters(&sem, 1));

    // Hold the record's lock so that the cancelled waiter's cleanup queues
    // behind a post that comes first.
    REQUIRE(pthread_mutex_lock(&record->lock) == 0);
    REQUIRE(pthread_cancel(thread) == 0);
    zelk_mutex_t *lock = record->lock;
    // The lock word becomes -1 once a thread waits for a held lock. Here that is the cancelled
    // waiter's cleanup, so the post that follows is sure to come before it.
    bool cleanup_waits = zt_until([lock] { return (long)InterlockedExchangeAdd(&lock->lock_word, 0); }, -1);
    // What sem_post does under the lock when it finds the waiter.
    record->value++;
    // Together with the value going from -1 to 0, this is a whole post to a waiter that will never
    // use it. The cleanup must notice and raise the value to 1.
    REQUIRE(ReleaseSemaphore(record->wake.semaphore, 1, nullptr));
    REQUIRE(pthread_mutex_unlock(&record->lock) == 0);
    // Checked only after the unlock: a REQUIRE that failed with the lock held would leave the
    // cancelled thread stuck behind it.
    REQUIRE(cleanup_waits);

    void *status = nullptr;
    REQUIRE(zt_join(thread, &status));
    CHECK(status == PTHREAD_CANCELED);
    // The posted unit is available again, and exactly once.
    CHECK(zt_sem_value(&sem) == 1);
    CHECK(sem_trywait(&sem) == 0);
    struct timespec now = zt_deadline_in_ms(0);
    CHECK(errno_of(sem_timedwait(&sem, &now)) == ETIMEDOUT);
    CHECK(zt_sem_value(&sem) == 0);
    CHECK(sem_destroy(&sem) == 0);
}

TEST_CASE("producers and consumers on two semaphores take every item exactly once") {
    constexpr int ITEMS = 400, SLOTS = 4, SIDES = 3;
    // The ring, head, tail and taken are touched only between a wait and a post on guard while the
    // threads run. next_item and errors are changed by interlocked calls instead.
    struct shop {
        sem_t free_slots, full_slots, guard;
        int ring[SLOTS];
        int head = 0, tail = 0;
        volatile LONG next_item = 0;
        int taken[ITEMS] = {};
        volatile LONG errors = 0;
    } s;
    REQUIRE(sem_init(&s.free_slots, 0, SLOTS) == 0);
    REQUIRE(sem_init(&s.full_slots, 0, 0) == 0);
    REQUIRE(sem_init(&s.guard, 0, 1) == 0);
    auto producer = [](void *argument) -> void * {
        shop *p = static_cast<shop *>(argument);
        for (;;) {
            // Each call draws a different number, from 0 up. The producers stop at the first
            // number past 399, so every item is made once.
            LONG item = InterlockedIncrement(&p->next_item) - 1;
            if (item >= ITEMS) return nullptr;
            // The slot is claimed before the guard. The other way round, a producer could hold the
            // guard while the ring is full, and no consumer could get in to empty it.
            if (sem_wait(&p->free_slots) || sem_wait(&p->guard)) InterlockedIncrement(&p->errors);
            p->ring[p->tail] = item;
            p->tail = (p->tail + 1) % SLOTS;
            if (sem_post(&p->guard) || sem_post(&p->full_slots)) InterlockedIncrement(&p->errors);
        }
    };
    auto consumer = [](void *argument) -> void * {
        shop *p = static_cast<shop *>(argument);
        for (;;) {
            // A lost unit would leave a consumer waiting for good. With the deadline it returns,
            // and the items it missed show up in the count at the end.
            struct timespec deadline = zt_deadline_in_ms(ZT_PATIENCE_MS);
            if (sem_timedwait(&p->full_slots, &deadline) != 0) return nullptr;
            if (sem_wait(&p->guard)) InterlockedIncrement(&p->errors);
            int item = p->ring[p->head];
            p->head = (p->head + 1) % SLOTS;
            // The marker is tested before it could be used as an index into taken. Its slot is not
            // posted back: three markers fit into the four slots, so nobody needs it again.
            if (item == -1) {  // the end marker
                if (sem_post(&p->guard)) InterlockedIncrement(&p->errors);
                return nullptr;
            }
            p->taken[item]++;
            if (sem_post(&p->guard) || sem_post(&p->free_slots)) InterlockedIncrement(&p->errors);
        }
        return nullptr;
    };
    pthread_t producers[SIDES], consumers[SIDES];
    for (auto &t : producers) REQUIRE(pthread_create(&t, nullptr, producer, &s) == 0);
    for (auto &t : consumers) REQUIRE(pthread_create(&t, nullptr, consumer, &s) == 0);
    // The producers are joined first, so the markers go into the ring behind every item and no
    // consumer stops while items are still to come.
    for (auto &t : producers) REQUIRE(zt_join(t));
    // One end marker per consumer.
    for (int i = 0; i < SIDES; i++) {
        REQUIRE(sem_wait(&s.free_slots) == 0);
        REQUIRE(sem_wait(&s.guard) == 0);
        s.ring[s.tail] = -1;
        s.tail = (s.tail + 1) % SLOTS;
        REQUIRE(sem_post(&s.guard) == 0);
        REQUIRE(sem_post(&s.full_slots) == 0);
    }
    for (auto &t : consumers) REQUIRE(zt_join(t));
    CHECK(s.errors == 0);
    int wrong = 0;
    // Counts the items that were taken no times or more than once, so a lost item and a doubled
    // one cannot cancel out.
    for (int count : s.taken) wrong += count != 1;
    CHECK(wrong == 0);
    // 400 items and 3 markers were posted, and each was waited for once, which leaves 0.
    CHECK(zt_sem_value(&s.full_slots) == 0);
    CHECK(sem_destroy(&s.free_slots) == 0);
    CHECK(sem_destroy(&s.full_slots) == 0);
    CHECK(sem_destroy(&s.guard) == 0);
}
