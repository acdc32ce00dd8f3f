// How a contended mutex waits: a bounded spin before sleeping, only with
// another processor usable, and the hand-off of the lock to sleepers in the order
// they queued, so that a thread releasing and retaking at once
// cannot keep it out. Tests tagged [single-cpu] are hidden from the normal run
// and run with the process restricted to one processor (extra.cmake).
//
// The waiting thread is one the library did not start; it records what it
// saw, and the main thread asserts after it has ended.
#include <catch2/catch.hpp>

#include <iterator>

#include "zelk_test.h"

#include "locks/mutex.h"

namespace {

const int kKinds[] = {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK};

int init_kind(pthread_mutex_t *mutex, int kind) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int result = pthread_mutexattr_settype(&attr, kind);
    if (result == 0) result = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return result;
}

zelk_mutex_t *record_of(pthread_mutex_t mutex) { return static_cast<zelk_mutex_t *>(mutex); }

// An heir is handed the lock only once it has waited about a quarter of a
// millisecond since it queued (one that has just queued is let try the word
// instead): a test that wants the next unlock to hand over lets that pass.
void let_heir_patience_pass() { Sleep(5); }

// Locks the mutex, says so, holds it until released, unlocks.
struct waiter {
    pthread_mutex_t *mutex;
    HANDLE release;
    volatile LONG started;
    volatile LONG acquired;
    int result;
    int unlock_result;
};

unsigned __stdcall waiter_main(void *argument) {
    waiter *w = static_cast<waiter *>(argument);
    InterlockedExchange(&w->started, 1);
    w->result = pthread_mutex_lock(w->mutex);
    InterlockedExchange(&w->acquired, 1);
    if (w->result == 0) {
        WaitForSingleObject(w->release, ZT_PATIENCE_MS);
        w->unlock_result = pthread_mutex_unlock(w->mutex);
    }
    return 0;
}

struct waiting_run {
    waiter w;
    HANDLE thread;

    explicit waiting_run(pthread_mutex_t *mutex) : w() {
        w.mutex = mutex;
        w.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        w.result = -1;
        w.unlock_result = -1;
        thread = zt_start_foreign_thread(waiter_main, &w);
    }
    // Lets the waiter unlock and end; true when it did in time.
    bool finish() {
        SetEvent(w.release);
        bool ended = zt_wait(thread);
        CloseHandle(thread);
        CloseHandle(w.release);
        return ended;
    }
};

// Calls of the spin's pause while a second thread waits `hold_ms` for a held
// mutex and then takes it; and whether it slept.
struct contended_wait {
    long pauses;
    long sleeps;
    bool acquired;
    bool finished;
    int result;
};

contended_wait wait_for_held(int kind, DWORD hold_ms) {
    contended_wait seen = {};
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    {
        zt_call_window window;
        waiting_run run(&mutex);
        REQUIRE(run.thread != nullptr);
        Sleep(hold_ms);
        CHECK(pthread_mutex_unlock(&mutex) == 0);
        seen.acquired = zt_wait_for_flag(&run.w.acquired);
        seen.pauses = window.count(ZELK_OP_pause);
        seen.sleeps = window.sleeps();
        seen.finished = run.finish();
        seen.result = run.w.result;
    }
    CHECK(pthread_mutex_destroy(&mutex) == 0);
    return seen;
}

struct timed_run {
    pthread_mutex_t *mutex;
    struct timespec deadline;
    int result;
};

unsigned __stdcall timed_main(void *argument) {
    timed_run *t = static_cast<timed_run *>(argument);
    t->result = pthread_mutex_timedlock(t->mutex, &t->deadline);
    return 0;
}

}  // namespace

TEST_CASE("on several processors a contended lock spins a bounded number of turns, then sleeps",
          "[multi-cpu]") {
    REQUIRE(pthread_num_processors_np() > 1);
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    contended_wait seen = wait_for_held(kind, 100);
    CHECK(seen.acquired);
    CHECK(seen.finished);
    CHECK(seen.result == 0);
    CHECK(seen.pauses >= 1);
    CHECK(seen.pauses <= ZELK_MUTEX_SPIN_TURNS);
    CHECK(seen.sleeps >= 1);
}

TEST_CASE("on one processor a contended lock sleeps without spinning", "[.][single-cpu]") {
    REQUIRE(pthread_num_processors_np() == 1);
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    contended_wait seen = wait_for_held(kind, 100);
    CHECK(seen.acquired);
    CHECK(seen.finished);
    CHECK(seen.result == 0);
    CHECK(seen.pauses == 0);
    CHECK(seen.sleeps >= 1);
}

TEST_CASE("a sleeper queued for the lock is handed it by the next unlock, even against a thread "
          "that retakes it at once") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);

    waiting_run run(&mutex);
    REQUIRE(run.thread != nullptr);
    bool asked = zt_wait_until([&] { return record_of(mutex)->heir != 0; });
    CHECK(asked);
    let_heir_patience_pass();
    CHECK(run.w.acquired == 0);

    // The unlock leaves the word held for the heir: retaking it at once fails.
    int unlocked = pthread_mutex_unlock(&mutex);
    int retaken = pthread_mutex_trylock(&mutex);
    if (retaken == 0) (void)pthread_mutex_unlock(&mutex);
    bool acquired = zt_wait_for_flag(&run.w.acquired);
    CHECK(unlocked == 0);
    CHECK(retaken == EBUSY);
    CHECK(acquired);
    CHECK(run.finish());
    CHECK(run.w.result == 0);
    CHECK(run.w.unlock_result == 0);

    CHECK(record_of(mutex)->heir == 0);
    CHECK(record_of(mutex)->granted == 0);
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

namespace {

// Makes the one queued heir look as if it had queued just now: its stamp is
// written again with the time of this call.
void make_heir_young(pthread_mutex_t mutex) {
    zelk_mutex_t *record = record_of(mutex);
    LONG turn = record->heir & 0xFFFF;
    record->heir_since[turn % ZELK_MUTEX_HEIRS] =
        static_cast<LONG>(__builtin_ia32_rdtsc() >> ZELK_MUTEX_STAMP_SHIFT);
}

// One try of an unlock met by an heir that has just queued: whether the word
// was let go rather than handed over (an heir that takes a hand-off notes
// when, in handed_at, which a fresh mutex has at 0), and whether the heir
// still got the mutex afterwards, without a timeout of its own.
struct young_heir_try {
    bool queued = false;
    bool released = false;
    bool heir_acquired = false;
    bool heir_finished = false;
    int heir_result = -1;
    bool sound = false;
};

young_heir_try unlock_before_young_heir(int kind) {
    young_heir_try seen;
    pthread_mutex_t mutex;
    if (init_kind(&mutex, kind) != 0 || pthread_mutex_lock(&mutex) != 0) return seen;
    waiting_run run(&mutex);
    if (!run.thread) return seen;
    zelk_mutex_t *record = record_of(mutex);
    // Queued and published: its id is in its slot (the stamp is written first).
    seen.queued = zt_wait_until([&] {
        LONG queue = record->heir;
        return queue != 0 && record->heir_ids[(queue & 0xFFFF) % ZELK_MUTEX_HEIRS] > 0;
    });
    make_heir_young(mutex);
    int unlocked = pthread_mutex_unlock(&mutex);
    seen.heir_acquired = zt_wait_for_flag(&run.w.acquired);
    // Only that unlock can have handed the word over: nobody else holds it.
    seen.released = unlocked == 0 && seen.heir_acquired && record->handed_at == 0;
    seen.heir_finished = run.finish();
    seen.heir_result = run.w.result;
    seen.sound = record->heir == 0 && record->granted == 0 && pthread_mutex_trylock(&mutex) == 0 &&
                 pthread_mutex_unlock(&mutex) == 0 && pthread_mutex_destroy(&mutex) == 0;
    return seen;
}

}  // namespace

TEST_CASE("an heir that has only just queued is not handed the word: the unlock lets it go, and "
          "the heir still gets the mutex") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    // A thread held off its processor between making the heir young and
    // unlocking lets it grow old: the best of a few tries is judged.
    bool released = false;
    for (int attempt = 0; attempt < 5 && !released; attempt++) {
        young_heir_try seen = unlock_before_young_heir(kind);
        CAPTURE(attempt);
        REQUIRE(seen.queued);
        CHECK(seen.heir_acquired);
        CHECK(seen.heir_finished);
        CHECK(seen.heir_result == 0);
        CHECK(seen.sound);
        released = seen.released;
    }
    CHECK(released);
}

TEST_CASE("an heir whose timed lock runs out gives its place back and leaves the mutex sound") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);

    timed_run timed = {&mutex, zt_deadline_in_ms(100), -1};
    HANDLE thread = zt_start_foreign_thread(timed_main, &timed);
    REQUIRE(thread != nullptr);
    bool ended = zt_wait(thread);
    CloseHandle(thread);
    CHECK(ended);
    CHECK(timed.result == ETIMEDOUT);
    CHECK(record_of(mutex)->heir == 0);

    // Nobody is owed the lock: the unlock frees it.
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(record_of(mutex)->lock_word == 0);
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

// ------------------------------------------------- the queue of heirs

namespace {

// Heirs queued on the mutex now: tickets given and not yet served.
long queued_heirs(pthread_mutex_t mutex) {
    LONG queue = record_of(mutex)->heir;
    return ((queue >> 16) - queue) & 0xFFFF;
}

// Locks the mutex (timed when a deadline is given), notes in which order it
// got it, holds it until released, then unlocks and at once tries it again:
// the retake fails when that unlock handed the mutex to the next heir.
struct queued_waiter {
    pthread_mutex_t *mutex;
    volatile LONG *order;  // shared among the waiters of one test
    const struct timespec *deadline;
    HANDLE release;
    volatile LONG acquired;
    volatile LONG ended;
    LONG place;  // 1 for the first waiter to get the mutex
    int result;
    int unlock_result;
    int retake_result;
};

unsigned __stdcall queued_waiter_main(void *argument) {
    queued_waiter *w = static_cast<queued_waiter *>(argument);
    w->result = w->deadline ? pthread_mutex_timedlock(w->mutex, w->deadline)
                            : pthread_mutex_lock(w->mutex);
    if (w->result == 0) {
        w->place = InterlockedIncrement(w->order);
        InterlockedExchange(&w->acquired, 1);
        WaitForSingleObject(w->release, ZT_PATIENCE_MS);
        w->unlock_result = pthread_mutex_unlock(w->mutex);
        w->retake_result = pthread_mutex_trylock(w->mutex);
        if (w->retake_result == 0) (void)pthread_mutex_unlock(w->mutex);
    }
    InterlockedExchange(&w->ended, 1);
    return 0;
}

struct queued_run {
    queued_waiter w;
    HANDLE thread;

    queued_run(pthread_mutex_t *mutex, volatile LONG *order, const struct timespec *deadline)
        : w() {
        w.mutex = mutex;
        w.order = order;
        w.deadline = deadline;
        w.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        w.result = w.unlock_result = w.retake_result = -1;
        thread = zt_start_foreign_thread(queued_waiter_main, &w);
    }
    bool finish() {
        SetEvent(w.release);
        bool ended = zt_wait(thread);
        CloseHandle(thread);
        CloseHandle(w.release);
        return ended;
    }
};

// Hand-offs are spaced (about a tenth of a millisecond at least): a test that
// wants the next unlock to hand over lets that much pass first.
void let_handoff_gap_pass() { Sleep(5); }

}  // namespace

TEST_CASE("waiters passed over are handed the lock in the order they queued, each by one unlock") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    volatile LONG order = 0;

    queued_run first(&mutex, &order, nullptr);
    REQUIRE(first.thread != nullptr);
    bool first_queued = zt_wait_until([&] { return queued_heirs(mutex) == 1; });
    queued_run second(&mutex, &order, nullptr);
    REQUIRE(second.thread != nullptr);
    bool second_queued = zt_wait_until([&] { return queued_heirs(mutex) == 2; });
    let_heir_patience_pass();
    CHECK(first_queued);
    CHECK(second_queued);

    int unlocked = pthread_mutex_unlock(&mutex);
    int retaken = pthread_mutex_trylock(&mutex);
    if (retaken == 0) (void)pthread_mutex_unlock(&mutex);
    bool first_acquired = zt_wait_for_flag(&first.w.acquired);
    let_handoff_gap_pass();
    bool first_finished = first.finish();
    bool second_acquired = zt_wait_for_flag(&second.w.acquired);
    bool second_finished = second.finish();

    CHECK(unlocked == 0);
    CHECK(retaken == EBUSY);  // the word was left to the first heir
    CHECK(first_acquired);
    CHECK(first_finished);
    CHECK(first.w.result == 0);
    CHECK(first.w.place == 1);
    CHECK(first.w.unlock_result == 0);
    CHECK(first.w.retake_result == EBUSY);  // and then to the second
    CHECK(second_acquired);
    CHECK(second_finished);
    CHECK(second.w.result == 0);
    CHECK(second.w.place == 2);
    CHECK(second.w.unlock_result == 0);

    CHECK(record_of(mutex)->heir == 0);
    CHECK(record_of(mutex)->granted == 0);
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}

TEST_CASE("a queued waiter whose timed lock runs out is passed over, and the one behind it is "
          "handed the lock") {
    const int kind = GENERATE_REF(from_range(std::begin(kKinds), std::end(kKinds)));
    CAPTURE(kind);
    pthread_mutex_t mutex;
    REQUIRE(init_kind(&mutex, kind) == 0);
    REQUIRE(pthread_mutex_lock(&mutex) == 0);
    volatile LONG order = 0;

    queued_run first(&mutex, &order, nullptr);
    REQUIRE(first.thread != nullptr);
    bool first_queued = zt_wait_until([&] { return queued_heirs(mutex) == 1; });
    struct timespec soon = zt_deadline_in_ms(200);
    queued_run timed(&mutex, &order, &soon);
    REQUIRE(timed.thread != nullptr);
    bool timed_queued = zt_wait_until([&] { return queued_heirs(mutex) == 2; });
    queued_run last(&mutex, &order, nullptr);
    REQUIRE(last.thread != nullptr);
    bool last_queued = zt_wait_until([&] { return queued_heirs(mutex) == 3; });
    let_heir_patience_pass();
    // The timed waiter leaves from the middle of the queue: its ticket stays
    // until an unlock passes over it.
    bool timed_out = zt_wait_for_flag(&timed.w.ended);
    bool timed_finished = timed.finish();
    long queued_after_timeout = queued_heirs(mutex);

    CHECK(pthread_mutex_unlock(&mutex) == 0);
    bool first_acquired = zt_wait_for_flag(&first.w.acquired);
    let_handoff_gap_pass();
    bool first_finished = first.finish();
    bool last_acquired = zt_wait_for_flag(&last.w.acquired);
    bool last_finished = last.finish();

    CHECK(first_queued);
    CHECK(timed_queued);
    CHECK(last_queued);
    CHECK(timed_out);
    CHECK(timed_finished);
    CHECK(timed.w.result == ETIMEDOUT);
    CHECK(queued_after_timeout == 3);
    CHECK(first_acquired);
    CHECK(first_finished);
    CHECK(first.w.place == 1);
    CHECK(first.w.retake_result == EBUSY);  // handed past the one that left
    CHECK(last_acquired);
    CHECK(last_finished);
    CHECK(last.w.result == 0);
    CHECK(last.w.place == 2);

    CHECK(record_of(mutex)->heir == 0);
    CHECK(pthread_mutex_trylock(&mutex) == 0);
    CHECK(pthread_mutex_unlock(&mutex) == 0);
    CHECK(pthread_mutex_destroy(&mutex) == 0);
}
