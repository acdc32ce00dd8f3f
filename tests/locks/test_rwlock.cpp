// Read-write locks: writer preference over a stream of readers, the try and
// timed variants in every state, a writer that gives up while it drains, the
// limit of the reader count, and the lifecycle of records and static
// initialisers.
#include <catch2/catch.hpp>

#include "zelk_test.h"
#include "locks/rwlock.h"

namespace {

// A plain cast, so it may be used only on a handle that already points to a record: after an init,
// or after a first lock call has replaced a static initialiser.
zelk_rwlock_t *record_of(pthread_rwlock_t lock) { return static_cast<zelk_rwlock_t *>(lock); }

// The count runs on from one test case to the next, so only comparisons between two steps mean
// anything, not the values themselves.
volatile LONG sequence = 0;  // orders acquisitions and releases across threads
LONG next_step() { return InterlockedIncrement(&sequence); }

// Wraps the timed call in the one-argument shape that the holders and the row tables take. The
// deadline is worked out at each call, so the 500 ms run from the moment the calling thread gets
// here, not from when the thread was started.
int timed_rdlock_500ms(pthread_rwlock_t *lock) {
    struct timespec deadline = zt_deadline_in_ms(500);
    return pthread_rwlock_timedrdlock(lock, &deadline);
}
int timed_wrlock_500ms(pthread_rwlock_t *lock) {
    struct timespec deadline = zt_deadline_in_ms(500);
    return pthread_rwlock_timedwrlock(lock, &deadline);
}

// A thread that takes the lock with `operation`, holds it until `release` is
// signalled, and unlocks. It notes the steps at which it got in and left.
struct holder {
    // Points at the test's own handle variable, which must outlive the thread.
    pthread_rwlock_t *lock;
    int (*operation)(pthread_rwlock_t *);
    HANDLE release;  // manual reset
    // Set by start_holder for a foreign thread. A holder run through pthread_create uses the
    // pthread field instead and must not go to finish_holder, which waits on this handle and
    // closes it.
    HANDLE thread;
    pthread_t pthread;
    // Set just before the operation is called. It shows that the thread is running, not that it is
    // already blocked in the lock, which is why tests sleep a little after seeing it.
    volatile LONG started;
    // Set when the operation has returned, with success or with an error, so result has to be read
    // as well to know whether the lock was taken. It stays 0 if the thread is ended inside the
    // operation.
    volatile LONG acquired;
    // Starts at -1 in start_holder, so a call that has not returned cannot be taken for a success.
    int result;
    LONG acquired_at;
    LONG released_at;
};

// Result and step are written before the acquired flag is raised, so a test that has seen the flag
// may read both. The step is drawn after the operation returns, while the lock is held if it
// succeeded.
void run_holder(holder *h) {
    InterlockedExchange(&h->started, 1);
    h->result = h->operation(h->lock);
    h->acquired_at = next_step();
    InterlockedExchange(&h->acquired, 1);
    // A failed operation left nothing to unlock, so the thread ends here and released_at stays 0.
    if (h->result != 0) return;
    // The wait is bounded: a holder whose release is not signalled in time still unlocks and ends,
    // and does not block the other threads for good.
    WaitForSingleObject(h->release, ZT_PATIENCE_MS);
    h->released_at = next_step();  // before the unlock: whoever gets in next comes later
    pthread_rwlock_unlock(h->lock);
}
unsigned __stdcall run_foreign_holder(void *argument) {
    run_holder(static_cast<holder *>(argument));
    return 0;
}
void *run_library_holder(void *argument) {
    run_holder(static_cast<holder *>(argument));
    return nullptr;
}

// Overwrites the whole holder, so the caller may pass an uninitialised one. The thread gets the
// address of h, so h must stay where it is until finish_holder has seen the thread end.
void start_holder(holder &h, pthread_rwlock_t *lock, int (*operation)(pthread_rwlock_t *)) {
    h = holder{};
    h.lock = lock;
    h.operation = operation;
    h.result = -1;
    h.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    h.thread = zt_start_foreign_thread(run_foreign_holder, &h);
}
// Signals first and waits second, since a holder that got the lock sits on the release event until
// then. One whose operation failed has ended by itself, and the signal is harmless to it. A true
// result means the unlock has been done, so a test may rely on the lock having been given up.
bool finish_holder(holder &h) {
    SetEvent(h.release);
    bool ended = zt_wait(h.thread);
    CloseHandle(h.thread);
    CloseHandle(h.release);
    return ended;
}

// True once some writer has started to drain the lock (it waits for readers).
bool writer_draining(pthread_rwlock_t lock, DWORD ms = ZT_PATIENCE_MS) {
    // Polls the state word without taking the lock. The handle is passed by value, so it must
    // point to a record before the call. The flag is read before the clock is, so even a limit of
    // 0 ms gets one look.
    long long until = zt_now_ms() + ms;
    while ((record_of(lock)->state & ZELK_RWLOCK_DRAINING) == 0) {
        if (zt_now_ms() > until) return false;
        Sleep(1);
    }
    return true;
}

// Tests by taking the mutex and giving it straight back, so it leaves a free mutex free. A false
// result covers both a mutex someone holds and an unlock that fails.
bool mutex_free(pthread_mutex_t *mutex) {
    if (pthread_mutex_trylock(mutex) != 0) return false;
    return pthread_mutex_unlock(mutex) == 0;
}

// Takes the reader count out of the state word, apart from the writer's flags, so a test can check
// each of the two on its own.
LONG readers_inside(pthread_rwlock_t lock) {
    return static_cast<LONG>(zelk_rwlock_readers(record_of(lock)->state));
}

// The flags a writer sets: none once no writer holds or waits.
LONG writer_flags(pthread_rwlock_t lock) { return record_of(lock)->state & ZELK_RWLOCK_FLAGS; }

}  // namespace

// Four holders share one lock, and each stage waits for a flag before the next begins. The short
// sleeps give a thread that should stay out the time to get in wrongly.
TEST_CASE("a writer waiting for two readers keeps a later reader out and gets in right after "
          "the last of them leaves") {
    pthread_rwlock_t lock = nullptr;
    REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);

    holder first, second, writer, late;
    start_holder(first, &lock, pthread_rwlock_rdlock);
    start_holder(second, &lock, pthread_rwlock_rdlock);
    REQUIRE(zt_wait_for_flag(&first.acquired));
    REQUIRE(zt_wait_for_flag(&second.acquired));

    start_holder(writer, &lock, pthread_rwlock_wrlock);
    // The drain must have begun before the next steps. Earlier than that, the two readers alone
    // would not keep a new reader out, and the try below could succeed.
    REQUIRE(writer_draining(lock));
    // Only readers are inside at this point, so the refusal comes from the waiting writer.
    CHECK(pthread_rwlock_tryrdlock(&lock) == EBUSY);

    start_holder(late, &lock, pthread_rwlock_rdlock);
    REQUIRE(zt_wait_for_flag(&late.started));
    Sleep(50);
    CHECK(late.acquired == 0);

    // With one of two readers gone the count is 1, not 0, so neither the writer nor the late
    // reader may move yet.
    REQUIRE(finish_holder(first));
    Sleep(50);
    CHECK(writer.acquired == 0);
    CHECK(late.acquired == 0);

    REQUIRE(finish_holder(second));
    REQUIRE(zt_wait_for_flag(&writer.acquired));
    // The late reader was already queued when the last reader left, so this pause shows that the
    // writer was let in ahead of it and now excludes it.
    Sleep(50);
    CHECK(late.acquired == 0);
    REQUIRE(finish_holder(writer));
    REQUIRE(zt_wait_for_flag(&late.acquired));
    REQUIRE(finish_holder(late));

    CHECK(writer.result == 0);
    CHECK(late.result == 0);
    // The steps prove the order without relying on the sleeps. A run goes, for example: readers in
    // at 1 and 2, out at 3 and 4, writer in at 5 and out at 6, late reader in at 7. Then 5 > 4 and
    // 7 > 6 hold. A writer let in beside the second reader would have drawn a step below that
    // reader's release.
    CHECK(writer.acquired_at > second.released_at);
    CHECK(late.acquired_at > writer.released_at);

    CHECK(pthread_rwlock_trywrlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

// Each row runs its lock and unlock once to warm up and once inside a counting window. The counts
// are exact, so an added interlocked step on the uncontended path fails the test even if the lock
// still works.
TEST_CASE("an uncontended reader takes and leaves with one interlocked add each, and an "
          "uncontended writer with four interlocked steps, none of them a kernel call") {
    struct row {
        const char *name;
        int (*lock)(pthread_rwlock_t *);
        long atomics;  // interlocked operations of the lock and the unlock together
    };
    static const row rows[] = {
        {"rdlock", pthread_rwlock_rdlock, 2},   {"tryrdlock", pthread_rwlock_tryrdlock, 2},
        {"timedrdlock", timed_rdlock_500ms, 2}, {"wrlock", pthread_rwlock_wrlock, 4},
        {"trywrlock", pthread_rwlock_trywrlock, 4}, {"timedwrlock", timed_wrlock_500ms, 4},
    };
    // Catch runs the whole test case again for each index, so each row gets a fresh lock.
    const row &r = rows[GENERATE(range(0, 6))];
    CAPTURE(r.name);
    pthread_rwlock_t lock = nullptr;
    REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
    REQUIRE(r.lock(&lock) == 0);  // a first use may set up what a thread needs
    REQUIRE(pthread_rwlock_unlock(&lock) == 0);

    zt_call_window window;
    // Results and counts are stored first and checked afterwards, so that nothing the checks do
    // can fall between the calls and the reading of the counts.
    int locked = r.lock(&lock);
    int unlocked = pthread_rwlock_unlock(&lock);
    long kernel = window.kernel();
    // Sums every kind of interlocked operation listed here, so the cost holds whichever of them
    // the lock uses. A reader's 2 is one add going in and one going out; a writer's 4 covers its
    // lock and unlock together.
    long atomics = window.count(ZELK_OP_InterlockedExchangeAdd) +
                   window.count(ZELK_OP_CompareExchange) +
                   window.count(ZELK_OP_InterlockedExchange) +
                   window.count(ZELK_OP_InterlockedIncrement) +
                   window.count(ZELK_OP_InterlockedDecrement);
    CHECK(locked == 0);
    CHECK(unlocked == 0);
    CHECK(kernel == 0);
    CHECK(atomics == r.atomics);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

// Each row puts the lock in one state, tries a read lock and then a write lock, compares both
// answers with the table, and undoes the state.
TEST_CASE("the try variants in every state of the lock") {
    enum state { FREE, READ_HELD, WRITE_HELD, WRITER_DRAINING, STATIC_INITIALISER, DESTROYED };
    struct row {
        state in;
        const char *name;
        int tryrdlock;
        int trywrlock;
    };
    static const row rows[] = {
        {FREE, "free", 0, 0},
        {READ_HELD, "read-held", 0, EBUSY},
        {WRITE_HELD, "write-held", EBUSY, EBUSY},
        {WRITER_DRAINING, "writer draining", EBUSY, EBUSY},
        {STATIC_INITIALISER, "static initialiser", 0, 0},
        {DESTROYED, "destroyed", EINVAL, EINVAL},
    };
    const row &r = rows[GENERATE(range(0, 6))];
    CAPTURE(r.name);

    pthread_rwlock_t lock = nullptr;
    // Filled in by start_holder for the draining state alone; in the other states it stays
    // uninitialised and must not be touched.
    holder writer;
    if (r.in == STATIC_INITIALISER) {
        // No init is called here: the lock calls themselves have to turn the initialiser into a
        // usable lock.
        lock = PTHREAD_RWLOCK_INITIALIZER;
    } else {
        REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
    }
    switch (r.in) {
    case READ_HELD: REQUIRE(pthread_rwlock_rdlock(&lock) == 0); break;
    case WRITE_HELD: REQUIRE(pthread_rwlock_wrlock(&lock) == 0); break;
    case WRITER_DRAINING:
        // The reader that keeps the writer draining is this thread, so the unlock in the undo step
        // below is what lets the writer in.
        REQUIRE(pthread_rwlock_rdlock(&lock) == 0);
        start_holder(writer, &lock, pthread_rwlock_wrlock);
        REQUIRE(writer_draining(lock));
        break;
    case DESTROYED: REQUIRE(pthread_rwlock_destroy(&lock) == 0); break;
    default: break;
    }

    int read_result = pthread_rwlock_tryrdlock(&lock);
    // A read lock that was granted goes back before the write try. Otherwise a free lock would
    // have one reader inside, and the write try would answer EBUSY where the table has 0.
    if (read_result == 0) CHECK(pthread_rwlock_unlock(&lock) == 0);
    int write_result = pthread_rwlock_trywrlock(&lock);
    if (write_result == 0) CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(read_result == r.tryrdlock);
    CHECK(write_result == r.trywrlock);

    // Undo the state; a failed try must have changed nothing, so the lock is
    // free afterwards.
    switch (r.in) {
    case READ_HELD:
    case WRITE_HELD: CHECK(pthread_rwlock_unlock(&lock) == 0); break;
    case WRITER_DRAINING:
        // Drops the one reader the writer waits for. That the writer then gets in with result 0
        // shows that the two refused tries did not disturb its wait.
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        REQUIRE(zt_wait_for_flag(&writer.acquired));
        CHECK(writer.result == 0);
        REQUIRE(finish_holder(writer));
        break;
    // There is no lock left to undo, and the closing destroy would fail on a handle that was
    // already destroyed.
    case DESTROYED: return;
    default: break;
    }
    // A write try succeeds only with no reader and no writer inside, so it would expose a count or
    // flag that a refused try had left behind.
    CHECK(pthread_rwlock_trywrlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

// The writer gives up in the middle of its drain, by deadline or by cancellation. Both ways share
// the checks after the branch, which look at the record and then at how the lock behaves.
TEST_CASE("a writer that times out or is cancelled while it waits for readers leaves the lock "
          "read-held by the same readers with both mutexes free") {
    enum how_it_ends { TIMES_OUT, CANCELLED };
    const how_it_ends how = GENERATE(TIMES_OUT, CANCELLED);
    CAPTURE(how);

    pthread_rwlock_t lock = nullptr;
    REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
    zelk_rwlock_t *record = record_of(lock);
    // This thread takes the read lock twice, so the count is 2 and the writer has to wait for two
    // unlocks, neither of which comes while it is waiting.
    REQUIRE(pthread_rwlock_rdlock(&lock) == 0);
    REQUIRE(pthread_rwlock_rdlock(&lock) == 0);

    if (how == TIMES_OUT) {
        struct timespec deadline = zt_deadline_in_ms(200);
        CHECK(pthread_rwlock_timedwrlock(&lock, &deadline) == ETIMEDOUT);
    } else {
        // Set up by hand instead of with start_holder, because pthread_cancel and pthread_join
        // need a thread that pthread_create made.
        holder writer = {};
        writer.lock = &lock;
        writer.operation = pthread_rwlock_wrlock;
        writer.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        REQUIRE(pthread_create(&writer.pthread, nullptr, run_library_holder, &writer) == 0);
        // Sends the cancel only once the writer is waiting for readers, since that is the wait
        // whose cleanup is under test.
        REQUIRE(writer_draining(lock));
        CHECK(pthread_cancel(writer.pthread) == 0);
        // Checked before the join, so that a writer that ignored the cancel fails the test here
        // and does not leave the join blocked.
        REQUIRE(zt_thread_ended(writer.pthread));
        void *status = nullptr;
        CHECK(pthread_join(writer.pthread, &status) == 0);
        CHECK(status == PTHREAD_CANCELED);
        // The flag is raised after the operation returns, so 0 means that the cancel ended the
        // thread inside the write lock call.
        CHECK(writer.acquired == 0);
        CloseHandle(writer.release);
    }

    CHECK(readers_inside(lock) == 2);
    CHECK(writer_flags(lock) == 0);
    // A count left above 0 would mean the record still lists a writer that has gone.
    CHECK(record->writer_count == 0);
    CHECK(mutex_free(&record->access_lock));
    CHECK(mutex_free(&record->completion_lock));

    CHECK(pthread_rwlock_trywrlock(&lock) == EBUSY);
    // The count goes from 2 to 3 here, and the two unlocks bring it to 1. The write try is
    // therefore still refused, and the third unlock brings the count to 0.
    CHECK(pthread_rwlock_tryrdlock(&lock) == 0);  // readers still get in
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_trywrlock(&lock) == EBUSY);  // one reader still inside
    CHECK(pthread_rwlock_unlock(&lock) == 0);

    CHECK(pthread_rwlock_wrlock(&lock) == 0);  // a later writer gets in once they have left
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

// Catch runs the case once for each section, so each starts with a fresh lock. Each must also hand
// the lock back free, because the shared tail takes it for writing and destroys it.
TEST_CASE("the timed variants: a null deadline waits for mutexes but not for readers, and a "
          "writer's hold makes both time out") {
    pthread_rwlock_t lock = nullptr;
    REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);

    SECTION("null deadline on a free lock succeeds; on a read-held one it is EINVAL and the "
            "readers keep the lock") {
        CHECK(pthread_rwlock_timedwrlock(&lock, nullptr) == 0);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        // This read lock is kept on purpose: it is the reader that the next call finds inside.
        CHECK(pthread_rwlock_timedrdlock(&lock, nullptr) == 0);

        // With no deadline the call answers EINVAL where it would have to wait for the reader. It
        // had begun as a writer by then, so the checks that follow see that its flags and both
        // mutexes were given back.
        CHECK(pthread_rwlock_timedwrlock(&lock, nullptr) == EINVAL);
        CHECK(readers_inside(lock) == 1);
        CHECK(writer_flags(lock) == 0);
        CHECK(mutex_free(&record_of(lock)->access_lock));
        CHECK(mutex_free(&record_of(lock)->completion_lock));
        CHECK(pthread_rwlock_unlock(&lock) == 0);
    }
    SECTION("a writer's hold makes timed readers and writers give up with ETIMEDOUT") {
        REQUIRE(pthread_rwlock_wrlock(&lock) == 0);
        holder reader, writer;
        start_holder(reader, &lock, timed_rdlock_500ms);
        start_holder(writer, &lock, timed_wrlock_500ms);
        // The flag is raised when the call returns, here with the timeout, so this waits for the
        // 500 ms to run out and not for the lock to be taken.
        REQUIRE(zt_wait_for_flag(&reader.acquired));
        REQUIRE(zt_wait_for_flag(&writer.acquired));
        REQUIRE(finish_holder(reader));
        REQUIRE(finish_holder(writer));
        CHECK(reader.result == ETIMEDOUT);
        CHECK(writer.result == ETIMEDOUT);
        CHECK(readers_inside(lock) == 0);  // the timed-out reader is not counted
        CHECK(pthread_rwlock_unlock(&lock) == 0);
    }
    CHECK(pthread_rwlock_trywrlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

// The state word is set directly to stand for readers that do not exist, since holding that many
// real read locks is not practical. That works because no other thread uses the lock meanwhile.
TEST_CASE("a reader beyond the count's limit is refused with EAGAIN and changes nothing") {
    struct variant {
        const char *name;
        int (*operation)(pthread_rwlock_t *);
    };
    static const variant variants[] = {{"rdlock", pthread_rwlock_rdlock},
                                       {"tryrdlock", pthread_rwlock_tryrdlock},
                                       {"timedrdlock", timed_rdlock_500ms}};
    const variant &v = variants[GENERATE(range(0, 3))];
    CAPTURE(v.name);
    pthread_rwlock_t lock = nullptr;
    REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
    zelk_rwlock_t *record = record_of(lock);
    // The state word of a lock that is full of readers and has no writer flag: each reader adds
    // ZELK_RWLOCK_READER to it.
    constexpr LONG full = static_cast<LONG>(ZELK_RWLOCK_MAX_READERS * ZELK_RWLOCK_READER);

    SECTION("one short of the limit, one more reader gets in") {
        record->state = full - ZELK_RWLOCK_READER;  // pretended readers
        // The word goes from one reader short of full to exactly full, and the unlock below takes
        // the same amount off again. The limit itself is thus still allowed.
        CHECK(v.operation(&lock) == 0);
        CHECK(record->state == full);
        CHECK(pthread_rwlock_trywrlock(&lock) == EBUSY);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(record->state == full - ZELK_RWLOCK_READER);
    }
    SECTION("at the limit, the next reader is refused") {
        record->state = full;
        CHECK(v.operation(&lock) == EAGAIN);
        // An exact comparison of the whole word: a refused reader may neither stay counted nor
        // spill over into the flags that share it.
        CHECK(record->state == full);
        CHECK(mutex_free(&record->access_lock));
    }
    // Without this the pretended readers would make the write try and the destroy answer EBUSY, as
    // no one is there to unlock for them.
    record->state = 0;  // let the pretended readers go
    CHECK(pthread_rwlock_trywrlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(record->state == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

TEST_CASE("a reader queued behind a writer whose wait fails is not counted as inside") {
    // On either way to sleep: the failed sleep is a kernel wait, or an address wait.
    const bool on_address = GENERATE(false, true);
    zt_waits_pinned waits(on_address);
    // Chosen from what the pin reports and not from the value asked for, so the failure is planted
    // in the kind of sleep that will really be used.
    const int sleep_op = waits.on_address ? ZELK_OP_WaitOnAddress : ZELK_OP_WaitForSingleObject;
    CAPTURE(waits.on_address);
    const bool timed = GENERATE(false, true);
    CAPTURE(timed);
    pthread_rwlock_t lock = nullptr;
    REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
    REQUIRE(pthread_rwlock_wrlock(&lock) == 0);

    // The writer is this thread, so the reader's wait for access_lock sleeps,
    // and that sleep fails.
    zelk_testing_reset();
    // Limits the planted failure to this thread, so a sleep in another thread cannot use it up.
    // The failure is for the first sleep, once.
    zelk_testing_fail_only_on_thread(GetCurrentThreadId());
    zelk_testing_fail(sleep_op, 1, 1);
    // The untimed call ends only because its sleep fails: the writer it waits for is this same
    // thread, which could not unlock while blocked here.
    int result = timed ? timed_rdlock_500ms(&lock) : pthread_rwlock_rdlock(&lock);
    zelk_testing_reset();
    // Lifts the limit to one thread, so that later tests can plant failures in any thread.
    zelk_testing_fail_only_on_thread(0);
    CHECK(result == EINVAL);
    // If the failed reader stayed counted, this would be 1, the state would not return to 0 after
    // the writer's unlock, and the write try further down would answer EBUSY.
    CHECK(readers_inside(lock) == 0);
    CHECK(writer_flags(lock) == ZELK_RWLOCK_WRITER);  // the writer still holds the lock

    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(record_of(lock)->state == 0);
    CHECK(pthread_rwlock_tryrdlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_trywrlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
}

// The live memory and handle counts are taken before the section and compared after it, so each
// section has to destroy every lock it makes; a leak shows in the run of the section that caused
// it.
TEST_CASE("records and static initialisers: init, destroy and what every operation does "
          "before and after") {
    long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles_before = zelk_testing_live(ZELK_LIVE_HANDLES);

    SECTION("init uses a private attribute object, refuses a shared or invalid one") {
        struct row {
            const char *what;
            int pshared;  // -1: leave the fresh object as it is
            int rc;
        };
        const row rows[] = {
            {"fresh", -1, 0},
            {"private", PTHREAD_PROCESS_PRIVATE, 0},
            {"shared", PTHREAD_PROCESS_SHARED, ENOSYS},
        };
        for (const row &r : rows) {
            INFO(r.what);
            pthread_rwlockattr_t attr = nullptr;
            REQUIRE(pthread_rwlockattr_init(&attr) == 0);
            if (r.pshared >= 0) REQUIRE(pthread_rwlockattr_setpshared(&attr, r.pshared) == 0);
            // Starts from a value that is not null, so the null found after a refused init must
            // have been written by the init.
            pthread_rwlock_t lock = reinterpret_cast<pthread_rwlock_t>(0x1234);
            CHECK(pthread_rwlock_init(&lock, &attr) == r.rc);
            if (r.rc == 0) {
                CHECK(pthread_rwlock_wrlock(&lock) == 0);
                CHECK(pthread_rwlock_tryrdlock(&lock) == EBUSY);
                CHECK(pthread_rwlock_unlock(&lock) == 0);
                CHECK(pthread_rwlock_destroy(&lock) == 0);
            } else {
                CHECK(lock == nullptr);
            }
            CHECK(pthread_rwlockattr_destroy(&attr) == 0);
        }
        // A word that points to a record holding neither value is no attribute object.
        int garbage = 7;
        // Points at an int holding 7, so the attribute check has a readable word to look at and
        // must turn it down for its value.
        pthread_rwlockattr_t bogus = reinterpret_cast<pthread_rwlockattr_t>(&garbage);
        pthread_rwlock_t lock = reinterpret_cast<pthread_rwlock_t>(0x1234);
        CHECK(pthread_rwlock_init(&lock, &bogus) == EINVAL);
        CHECK(lock == nullptr);
        pthread_rwlockattr_t destroyed = nullptr;
        // An attribute handle that is null counts as the defaults, just as passing no attribute
        // object does.
        CHECK(pthread_rwlock_init(&lock, &destroyed) == 0);  // an attribute object that is 0
        CHECK(pthread_rwlock_destroy(&lock) == 0);
        CHECK(pthread_rwlock_init(nullptr, nullptr) == EINVAL);
    }
    SECTION("a static initialiser: unlock does nothing, the first read lock makes the record") {
        pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
        // There is no record yet, so the unlock answers 0 and leaves the initialiser as it was,
        // whereas an initialised lock with no reader inside gives EPERM.
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(lock == PTHREAD_RWLOCK_INITIALIZER);
        CHECK(pthread_rwlock_rdlock(&lock) == 0);
        CHECK(lock != PTHREAD_RWLOCK_INITIALIZER);
        CHECK(record_of(lock)->marker == ZELK_RWLOCK_VALID);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_destroy(&lock) == 0);
    }
    SECTION("destroy of a static initialiser clears it; a second destroy is EINVAL") {
        pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
        CHECK(pthread_rwlock_destroy(&lock) == 0);
        CHECK(lock == nullptr);
        // The first destroy left null in the handle, and it is the null that makes the second one
        // fail.
        CHECK(pthread_rwlock_destroy(&lock) == EINVAL);
    }
    SECTION("destroy of a held lock is EBUSY, also for the writer itself, and changes nothing") {
        pthread_rwlock_t lock = nullptr;
        REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
        REQUIRE(pthread_rwlock_rdlock(&lock) == 0);
        // The EBUSY must leave the hold intact, which the successful unlock after it shows.
        CHECK(pthread_rwlock_destroy(&lock) == EBUSY);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        REQUIRE(pthread_rwlock_wrlock(&lock) == 0);
        CHECK(pthread_rwlock_destroy(&lock) == EBUSY);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_destroy(&lock) == 0);
        CHECK(lock == nullptr);
    }
    SECTION("after destroy every operation but init is EINVAL; init makes it usable again") {
        pthread_rwlock_t lock = nullptr;
        REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
        REQUIRE(pthread_rwlock_destroy(&lock) == 0);
        // A real deadline, so that the EINVAL from the timed calls is due to the handle and not to
        // a missing deadline.
        struct timespec deadline = zt_deadline_in_ms(100);
        // Runs the same list on a handle that destroy has set to null and on a null pointer to a
        // handle; both must give the same answers.
        for (pthread_rwlock_t *target : {&lock, static_cast<pthread_rwlock_t *>(nullptr)}) {
            CHECK(pthread_rwlock_rdlock(target) == EINVAL);
            CHECK(pthread_rwlock_timedrdlock(target, &deadline) == EINVAL);
            CHECK(pthread_rwlock_tryrdlock(target) == EINVAL);
            CHECK(pthread_rwlock_wrlock(target) == EINVAL);
            CHECK(pthread_rwlock_timedwrlock(target, &deadline) == EINVAL);
            CHECK(pthread_rwlock_trywrlock(target) == EINVAL);
            CHECK(pthread_rwlock_unlock(target) == EINVAL);
            CHECK(pthread_rwlock_destroy(target) == EINVAL);
        }
        REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
        CHECK(pthread_rwlock_wrlock(&lock) == 0);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_destroy(&lock) == 0);
    }
    SECTION("an unlock with no reader inside is EPERM and the lock still excludes") {
        pthread_rwlock_t lock = nullptr;
        REQUIRE(pthread_rwlock_init(&lock, nullptr) == 0);
        CHECK(pthread_rwlock_unlock(&lock) == EPERM);
        REQUIRE(pthread_rwlock_rdlock(&lock) == 0);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_unlock(&lock) == EPERM);
        // Shows that the refused unlocks did not take the count below zero. Had one brought it to
        // -1, this reader would bring it back to 0 and the write try below would get in beside it.
        REQUIRE(pthread_rwlock_rdlock(&lock) == 0);
        CHECK(pthread_rwlock_trywrlock(&lock) == EBUSY);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_trywrlock(&lock) == 0);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_destroy(&lock) == 0);
    }
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles_before);
}

// Fails the first, second, third and later call of one kind in turn, so that init is stopped at
// each point where it can fail, and checks after each failure that nothing is left over.
TEST_CASE("an init that fails part-way releases what it made and leaves the handle null") {
    struct fault {
        int op;
        const char *name;
    };
    static const fault faults[] = {{ZELK_OP_calloc, "calloc"},
                                   {ZELK_OP_malloc, "malloc"},
                                   {ZELK_OP_CreateEventA, "CreateEventA"},
                                   {ZELK_OP_CreateSemaphoreA, "CreateSemaphoreA"}};
    const fault &f = faults[GENERATE(range(0, 4))];
    CAPTURE(f.name);
    (void)pthread_self();

    // The baseline comes after the thread has its own record, so making that record cannot look
    // like a leak.
    long memory_before = zelk_testing_live(ZELK_LIVE_MEMORY);
    long handles_before = zelk_testing_live(ZELK_LIVE_HANDLES);
    int failures = 0;
    // If init made three calls of this kind, rounds 1 to 3 would each fail one of them, and round
    // 4 would inject nothing, succeed and end the loop. The bound of 20 stops the loop if that
    // round does not come.
    for (long nth = 1; nth < 20; ++nth) {
        CAPTURE(nth);
        pthread_rwlock_t lock = reinterpret_cast<pthread_rwlock_t>(0x1234);
        zelk_testing_reset();
        zelk_testing_fail(f.op, nth, 1);
        int result = pthread_rwlock_init(&lock, nullptr);
        bool injected = zelk_testing_failed() > 0;
        // Ends the injection before the lock is destroyed or checked, so those steps run without
        // planted failures.
        zelk_testing_reset();
        if (!injected) {  // the init makes fewer than nth such calls
            REQUIRE(result == 0);
            CHECK(pthread_rwlock_destroy(&lock) == 0);
            break;
        }
        if (result == 0) {  // a part absorbed the failure: the lock is whole
            CHECK(pthread_rwlock_destroy(&lock) == 0);
            continue;
        }
        ++failures;
        CHECK(lock == nullptr);
        // Compared in every failing round, so that CAPTURE names the call whose failure leaked.
        CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
        CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles_before);
    }
    // Only calloc has to have made init fail at least once. For the other kinds the failure may be
    // absorbed, or init may make no such call, and then the loop ends at its first round.
    if (f.op == ZELK_OP_calloc) CHECK(failures > 0);
    CHECK(zelk_testing_live(ZELK_LIVE_MEMORY) == memory_before);
    CHECK(zelk_testing_live(ZELK_LIVE_HANDLES) == handles_before);
}

namespace {

// Readers and writers hammering one lock; each checks on entry what else is
// inside, so a lapse of exclusion shows as a count.
struct hammer_state {
    pthread_rwlock_t lock;
    HANDLE gate;
    // Readers and writers each add themselves first and look at the other count second. While both
    // are still inside, the one that adds second sees the other.
    volatile LONG readers_in;
    volatile LONG writers_in;
    volatile LONG violations;
    volatile LONG errors;
    volatile LONG writes;
};
// Set before the gate is opened; the threads read it on entry, so it must be in place before they
// are started.
hammer_state *the_hammer = nullptr;
constexpr int hammer_rounds = 1500;

unsigned __stdcall hammer_reader(void *) {
    hammer_state *h = the_hammer;
    WaitForSingleObject(h->gate, ZT_PATIENCE_MS);
    for (int round = 0; round < hammer_rounds; ++round) {
        // Every third round tries and the others block: of 1500 rounds, 500 try and 1000 wait.
        int result = (round % 3 == 0) ? pthread_rwlock_tryrdlock(&h->lock)
                                      : pthread_rwlock_rdlock(&h->lock);
        // The lock was not taken, so the round must skip both the counts and the unlock.
        if (result == EBUSY) continue;
        if (result != 0) {
            InterlockedIncrement(&h->errors);
            continue;
        }
        InterlockedIncrement(&h->readers_in);
        // Adding 0 reads the counter atomically without changing it.
        if (InterlockedExchangeAdd(&h->writers_in, 0) != 0) InterlockedIncrement(&h->violations);
        // Leaves the count before the unlock. In the other order a writer let in by the unlock
        // could still see this reader and report a violation that did not happen.
        InterlockedDecrement(&h->readers_in);
        if (pthread_rwlock_unlock(&h->lock) != 0) InterlockedIncrement(&h->errors);
    }
    return 0;
}

unsigned __stdcall hammer_writer(void *) {
    hammer_state *h = the_hammer;
    WaitForSingleObject(h->gate, ZT_PATIENCE_MS);
    // 1500 / 5 gives 300 rounds, half of them blocking and half trying.
    for (int round = 0; round < hammer_rounds / 5; ++round) {
        int result = (round % 2 == 0) ? pthread_rwlock_wrlock(&h->lock)
                                      : pthread_rwlock_trywrlock(&h->lock);
        if (result == EBUSY) continue;
        if (result != 0) {
            InterlockedIncrement(&h->errors);
            continue;
        }
        // A result other than 1 means a second writer is inside. The two tests share one branch,
        // so an entry adds at most one violation.
        if (InterlockedIncrement(&h->writers_in) != 1 ||
            InterlockedExchangeAdd(&h->readers_in, 0) != 0) {
            InterlockedIncrement(&h->violations);
        }
        InterlockedIncrement(&h->writes);
        // As with the readers, the count goes down while the lock is still held, so the next one
        // in does not see a writer that has left.
        InterlockedDecrement(&h->writers_in);
        if (pthread_rwlock_unlock(&h->lock) != 0) InterlockedIncrement(&h->errors);
    }
    return 0;
}

}  // namespace

// Four readers and two writers start together at the gate. The counters show lapses of exclusion,
// and the final state of 0 shows that each hold was given back.
TEST_CASE("readers and writers hammering one lock never find a writer beside anyone") {
    hammer_state hammer = {};
    REQUIRE(pthread_rwlock_init(&hammer.lock, nullptr) == 0);
    hammer.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    the_hammer = &hammer;

    HANDLE threads[6];
    for (int i = 0; i < 6; ++i) {
        threads[i] = zt_start_foreign_thread(i < 4 ? hammer_reader : hammer_writer, nullptr);
    }
    SetEvent(hammer.gate);
    REQUIRE(WaitForMultipleObjects(6, threads, TRUE, 60000) == WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(hammer.gate);

    CHECK(hammer.violations == 0);
    CHECK(hammer.errors == 0);
    CHECK(hammer.writes > 0);
    CHECK(record_of(hammer.lock)->state == 0);
    CHECK(pthread_rwlock_destroy(&hammer.lock) == 0);
}

namespace {

// A storm of every variant at once: readers that hold for a while so that
// the lock is rarely free of them, writers that take it blocking, trying and
// with deadlines short enough to run out in the middle of a drain. Each
// thread checks on entry what else is inside, and notes any answer its
// variant may not give.
struct storm_state {
    pthread_rwlock_t lock;
    HANDLE gate;
    volatile LONG readers_in;
    volatile LONG writers_in;
    volatile LONG violations;
    volatile LONG errors;
    volatile LONG stop;  // set once the writers are done
    volatile LONG blocking_writes;
    volatile LONG timed_out_writes;
};
storm_state *the_storm = nullptr;
constexpr int storm_writer_rounds = 300;

// A blocking call may only succeed, a try may also be busy, and a timed call may also time out.
// EBUSY from a timed call, for example, counts as an error.
bool storm_result_allowed(int result, bool tried, bool timed) {
    return result == 0 || (tried && result == EBUSY) || (timed && result == ETIMEDOUT);
}

unsigned __stdcall storm_reader(void *) {
    storm_state *s = the_storm;
    WaitForSingleObject(s->gate, ZT_PATIENCE_MS);
    // Has no fixed number of rounds: readers keep up the pressure until the main thread sets stop,
    // so the writers must get through while readers are still coming.
    for (int round = 0; InterlockedExchangeAdd(&s->stop, 0) == 0; ++round) {
        int result;
        // Out of four rounds, number 1 tries, number 2 has a deadline, and numbers 0 and 3 block.
        bool tried = round % 4 == 1, timed = round % 4 == 2;
        if (tried) {
            result = pthread_rwlock_tryrdlock(&s->lock);
        } else if (timed) {
            struct timespec deadline = zt_deadline_in_ms(2);
            result = pthread_rwlock_timedrdlock(&s->lock, &deadline);
        } else {
            result = pthread_rwlock_rdlock(&s->lock);
        }
        // The answer is judged before the round is skipped, so a wrong error code is noted even
        // though the lock was not taken.
        if (!storm_result_allowed(result, tried, timed)) InterlockedIncrement(&s->errors);
        if (result != 0) continue;
        InterlockedIncrement(&s->readers_in);
        if (InterlockedExchangeAdd(&s->writers_in, 0) != 0) InterlockedIncrement(&s->violations);
        // Keeps the reader inside for a while, so that the holds of the four readers overlap and a
        // writer usually has someone to wait for.
        for (int pause = 0; pause < 200; ++pause) YieldProcessor();
        InterlockedDecrement(&s->readers_in);
        if (pthread_rwlock_unlock(&s->lock) != 0) InterlockedIncrement(&s->errors);
    }
    return 0;
}

unsigned __stdcall storm_writer(void *) {
    storm_state *s = the_storm;
    WaitForSingleObject(s->gate, ZT_PATIENCE_MS);
    for (int round = 0; round < storm_writer_rounds; ++round) {
        int result;
        bool tried = round % 3 == 1, timed = round % 3 == 2;
        if (tried) {
            result = pthread_rwlock_trywrlock(&s->lock);
        } else if (timed) {
            // Timed rounds are 2, 5, 8, 11 and so on, so round % 2 gives 0, 1, 0, 1: deadlines of
            // now and of 1 ms from now, in turn.
            struct timespec deadline = zt_deadline_in_ms(round % 2);
            result = pthread_rwlock_timedwrlock(&s->lock, &deadline);
            if (result == ETIMEDOUT) InterlockedIncrement(&s->timed_out_writes);
        } else {
            result = pthread_rwlock_wrlock(&s->lock);
            // Counts successes only, so the test can compare the sum with the exact number of
            // blocking rounds.
            if (result == 0) InterlockedIncrement(&s->blocking_writes);
        }
        if (!storm_result_allowed(result, tried, timed)) InterlockedIncrement(&s->errors);
        if (result != 0) continue;
        if (InterlockedIncrement(&s->writers_in) != 1 ||
            InterlockedExchangeAdd(&s->readers_in, 0) != 0) {
            InterlockedIncrement(&s->violations);
        }
        InterlockedDecrement(&s->writers_in);
        if (pthread_rwlock_unlock(&s->lock) != 0) InterlockedIncrement(&s->errors);
    }
    return 0;
}

}  // namespace

TEST_CASE("a storm of readers and writers of every variant keeps writers apart from everyone, "
          "and writers get in while readers never stop") {
    storm_state storm = {};
    REQUIRE(pthread_rwlock_init(&storm.lock, nullptr) == 0);
    storm.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    the_storm = &storm;

    constexpr int readers = 4, writers = 2;
    // Readers fill places 0 to 3 and writers 4 and 5, so that each group can be waited for as one
    // run of the array.
    HANDLE threads[readers + writers];
    for (int i = 0; i < readers + writers; ++i)
        threads[i] = zt_start_foreign_thread(i < readers ? storm_reader : storm_writer, nullptr);
    SetEvent(storm.gate);
    // Readers go on until the writers are done: a writer kept out by them
    // shows as a writer that never finishes.
    bool writers_done =
        WaitForMultipleObjects(writers, threads + readers, TRUE, 60000) == WAIT_OBJECT_0;
    // Set even if the writers did not finish in time, so the readers can still end. The REQUIREs
    // come after both waits for the same reason: the first to fail leaves the test at once.
    InterlockedExchange(&storm.stop, 1);
    bool readers_done = WaitForMultipleObjects(readers, threads, TRUE, 60000) == WAIT_OBJECT_0;
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(storm.gate);
    REQUIRE(writers_done);
    REQUIRE(readers_done);

    CHECK(storm.violations == 0);
    CHECK(storm.errors == 0);
    // Blocking rounds are 0, 3, 6 up to 297, which is 100 for each writer: (300 + 2) / 3 is 100 in
    // whole numbers, rounded up from the quotient. Two writers make 200, so every blocking write
    // must have succeeded.
    CHECK(storm.blocking_writes == writers * ((storm_writer_rounds + 2) / 3));
    CHECK(record_of(storm.lock)->state == 0);
    // Writers that timed out in the middle of a drain must have taken themselves off this count as
    // well, or it would end above 0.
    CHECK(record_of(storm.lock)->writer_count == 0);
    CHECK(pthread_rwlock_destroy(&storm.lock) == 0);
}
