// Objects destroyed right after their last use, the way programs are allowed
// to: the last user of a reference-counted mutex destroys and frees it, a
// barrier's serial thread destroys the barrier, a broadcaster destroys the
// condition variable it has just emptied, the waiter a post woke destroys the
// semaphore, and a read-write lock is destroyed by the thread its last
// release let in. Threads stay for the whole run; every round makes a new
// object (usually in the memory the previous one had), and every object is
// filled with a pattern once it is freed, so that a late read of it gives a
// wrong result rather than passing by luck. The testing build also fills
// every block the library frees. Each shape runs twice: as it comes, and with
// the testing build pausing now and then in the calls that release or wake
// (so that a thread is often overtaken right after its release).
//
// ZELK_STRESS_SCALE (an integer, default 1) multiplies the rounds.
#include <catch2/catch.hpp>

#include <iterator>
#include <stdlib.h>
#include <string.h>

#include "zelk_test.h"

namespace {

long scale() {
    const char *text = getenv("ZELK_STRESS_SCALE");
    long value = text ? atol(text) : 1;
    return value > 0 ? value : 1;
}

constexpr int kThreads = 3;
constexpr int kPattern = 0xA5;

struct run;

// One way of using and destroying an object. make builds the object of a
// round (0 on failure); turn is one thread's part in a round, and the thread
// that destroys the object publishes the next one.
struct shape {
    const char *name;
    long rounds;  // at scale 1
    void *(*make)(run *r);
    void (*turn)(run *r, int thread, long round, void *object);
};

struct run {
    const shape *how;
    int kind;                  // mutex kind, for the mutex shape
    long rounds;
    void *volatile object;     // the object of round `published`
    volatile LONG published;   // written after object
    volatile LONG turns;       // turns finished, for the watchdog
    volatile LONG errors;      // wrong results
    volatile LONG first_error; // the first wrong result, for the report
    volatile LONG stuck;       // bounded waits that ran out
    volatile LONG abandon;     // set on the first stuck wait: everybody leaves
    volatile LONG destroyed;   // objects destroyed (one per round)
    volatile LONG serials;     // barrier: PTHREAD_BARRIER_SERIAL_THREAD results
    long removed;              // condition variable: rounds whose element is gone (list_lock)
};

void wrong(run *r, long result) {
    if (InterlockedIncrement(&r->errors) == 1) InterlockedExchange(&r->first_error, result);
}

void check(run *r, int result, int expected = 0) {
    if (result != expected) wrong(r, result);
}

// Waits, yielding, until done() holds; false (and everybody leaves) when the
// patience runs out or another thread gave up.
template <typename Done>
bool await(run *r, Done done) {
    long long until = zt_now_ms() + ZT_PATIENCE_MS;
    for (unsigned spins = 0; !done(); ++spins) {
        if (InterlockedExchangeAdd(&r->abandon, 0) != 0) return false;
        if ((spins & 63) == 63 && zt_now_ms() > until) {
            InterlockedIncrement(&r->stuck);
            InterlockedExchange(&r->abandon, 1);
            return false;
        }
        Sleep(0);
    }
    return true;
}

// The destroying thread's last steps: fill the freed object, count the
// destroy and publish the next round's object.
void replace(run *r, long round, void *object, size_t size) {
    memset(object, kPattern, size);
    free(object);
    InterlockedIncrement(&r->destroyed);
    if (round + 1 >= r->rounds) return;
    void *next = r->how->make(r);
    if (next == nullptr) {
        wrong(r, -1);
        InterlockedExchange(&r->abandon, 1);
        return;
    }
    r->object = next;
    InterlockedExchange(&r->published, round + 1);
}

// ------------------------------------------------ mutex: the last user frees

struct counted {
    pthread_mutex_t lock;
    int users;  // guarded by lock
};

void *make_counted(run *r) {
    counted *c = static_cast<counted *>(malloc(sizeof(counted)));
    if (c == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    int result = pthread_mutexattr_init(&attr);
    if (result == 0) result = pthread_mutexattr_settype(&attr, r->kind);
    if (result == 0) result = pthread_mutex_init(&c->lock, &attr);
    (void)pthread_mutexattr_destroy(&attr);
    if (result != 0) {
        free(c);
        return nullptr;
    }
    c->users = kThreads;
    return c;
}

void counted_turn(run *r, int, long round, void *object) {
    counted *c = static_cast<counted *>(object);
    int result = pthread_mutex_lock(&c->lock);
    check(r, result);
    if (result != 0) return;
    bool last = --c->users == 0;
    check(r, pthread_mutex_unlock(&c->lock));
    if (!last) return;
    check(r, pthread_mutex_destroy(&c->lock));
    replace(r, round, c, sizeof *c);
}

// ------------------------------- barrier: the serial thread destroys it

struct gate {
    pthread_barrier_t barrier;
};

void *make_gate(run *) {
    gate *g = static_cast<gate *>(malloc(sizeof(gate)));
    if (g != nullptr && pthread_barrier_init(&g->barrier, nullptr, kThreads) != 0) {
        free(g);
        g = nullptr;
    }
    return g;
}

void gate_turn(run *r, int, long round, void *object) {
    gate *g = static_cast<gate *>(object);
    int result = pthread_barrier_wait(&g->barrier);
    if (result == 0) return;
    if (result != PTHREAD_BARRIER_SERIAL_THREAD) {
        wrong(r, result);
        return;
    }
    InterlockedIncrement(&r->serials);
    check(r, pthread_barrier_destroy(&g->barrier));
    replace(r, round, g, sizeof *g);
}

// ----------- condition variable: destroyed right after its broadcast
//
// An element of a list that one thread holds while the others wait for it
// to become free; the holder removes it, broadcasts, and destroys and frees
// it at once. The waiters look only at the list afterwards.

struct listed {
    pthread_cond_t notbusy;
    int waiters;  // guarded by list_lock
};

pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;

void *make_listed(run *) {
    listed *e = static_cast<listed *>(malloc(sizeof(listed)));
    if (e != nullptr && pthread_cond_init(&e->notbusy, nullptr) != 0) {
        free(e);
        e = nullptr;
    }
    if (e != nullptr) e->waiters = 0;
    return e;
}

void listed_turn(run *r, int thread, long round, void *object) {
    listed *e = static_cast<listed *>(object);
    check(r, pthread_mutex_lock(&list_lock));
    if (thread != round % kThreads) {
        ++e->waiters;
        while (r->removed <= round) check(r, pthread_cond_wait(&e->notbusy, &list_lock));
        check(r, pthread_mutex_unlock(&list_lock));
        return;
    }
    // The holder lets the others start waiting, then removes the element.
    bool all_waiting = await(r, [&] {
        if (e->waiters == kThreads - 1) return true;
        check(r, pthread_mutex_unlock(&list_lock));
        Sleep(0);
        check(r, pthread_mutex_lock(&list_lock));
        return false;
    });
    r->removed = round + 1;
    check(r, pthread_cond_broadcast(&e->notbusy));
    check(r, pthread_mutex_unlock(&list_lock));
    if (!all_waiting) return;
    check(r, pthread_cond_destroy(&e->notbusy));
    replace(r, round, e, sizeof *e);
}

// ----------------- semaphore: destroyed by a waiter that a post woke

struct posted {
    sem_t sem;
    volatile LONG waiting;  // waiters that have not yet got their unit
};

void *make_posted(run *) {
    posted *p = static_cast<posted *>(malloc(sizeof(posted)));
    if (p != nullptr && sem_init(&p->sem, 0, 0) != 0) {
        free(p);
        p = nullptr;
    }
    if (p != nullptr) p->waiting = kThreads - 1;
    return p;
}

void posted_turn(run *r, int thread, long round, void *object) {
    posted *p = static_cast<posted *>(object);
    if (thread == round % kThreads) {
        // One post per waiter; the poster never touches the semaphore again.
        for (int i = 0; i < kThreads - 1; ++i) check(r, sem_post(&p->sem));
        return;
    }
    check(r, sem_wait(&p->sem));
    if (InterlockedDecrement(&p->waiting) != 0) return;
    check(r, sem_destroy(&p->sem) == 0 ? 0 : errno);
    replace(r, round, p, sizeof *p);
}

// ------ read-write lock: destroyed by the thread its last release let in

struct shared_lock {
    pthread_rwlock_t rwlock;
    volatile LONG inside;   // threads that hold (or have held) it this round
    volatile LONG queued;   // set once the thread that waits is about to wait
    volatile LONG leaving;  // threads that still have to finish their part
};

void *make_shared_lock(run *) {
    shared_lock *s = static_cast<shared_lock *>(malloc(sizeof(shared_lock)));
    if (s != nullptr && pthread_rwlock_init(&s->rwlock, nullptr) != 0) {
        free(s);
        s = nullptr;
    }
    if (s != nullptr) {
        s->inside = 0;
        s->queued = 0;
        s->leaving = kThreads;
    }
    return s;
}

LONG read_word(volatile LONG *word) { return InterlockedExchangeAdd(word, 0); }

// Readers hold the lock while the round's writer queues for it; the last
// reader's release lets the writer in, and the writer destroys it at once.
void readers_let_writer_in(run *r, int thread, long round, void *object) {
    shared_lock *s = static_cast<shared_lock *>(object);
    if (thread != round % kThreads) {
        check(r, pthread_rwlock_rdlock(&s->rwlock));
        InterlockedIncrement(&s->inside);
        (void)await(r, [&] { return read_word(&s->queued) != 0; });
        check(r, pthread_rwlock_unlock(&s->rwlock));
        return;
    }
    if (!await(r, [&] { return read_word(&s->inside) == kThreads - 1; })) return;
    InterlockedExchange(&s->queued, 1);
    check(r, pthread_rwlock_wrlock(&s->rwlock));
    check(r, pthread_rwlock_unlock(&s->rwlock));
    check(r, pthread_rwlock_destroy(&s->rwlock));
    replace(r, round, s, sizeof *s);
}

// The round's writer holds the lock while the readers queue for it; its
// release lets them in, and the last of them to finish destroys it.
void writer_lets_readers_in(run *r, int thread, long round, void *object) {
    shared_lock *s = static_cast<shared_lock *>(object);
    if (thread == round % kThreads) {
        check(r, pthread_rwlock_wrlock(&s->rwlock));
        InterlockedExchange(&s->inside, 1);
        (void)await(r, [&] { return read_word(&s->queued) == kThreads - 1; });
        Sleep(0);  // the readers get into their wait
        check(r, pthread_rwlock_unlock(&s->rwlock));
    } else {
        if (!await(r, [&] { return read_word(&s->inside) != 0; })) return;
        InterlockedIncrement(&s->queued);
        check(r, pthread_rwlock_rdlock(&s->rwlock));
        check(r, pthread_rwlock_unlock(&s->rwlock));
    }
    if (InterlockedDecrement(&s->leaving) != 0) return;
    check(r, pthread_rwlock_destroy(&s->rwlock));
    replace(r, round, s, sizeof *s);
}

// ------------------------------------------------------------- the run

struct worker {
    run *r;
    int thread;
};

void *worker_main(void *argument) {
    worker *w = static_cast<worker *>(argument);
    run *r = w->r;
    for (long round = 0; round < r->rounds; ++round) {
        if (!await(r, [&] { return read_word(&r->published) == round; })) break;
        r->how->turn(r, w->thread, round, r->object);
        InterlockedIncrement(&r->turns);
    }
    return nullptr;
}

bool play_rounds(run *r) {
    r->rounds = r->how->rounds * scale();
    r->object = r->how->make(r);
    if (r->object == nullptr) return false;
    r->published = 0;
    worker workers[kThreads];
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        workers[i] = {r, i};
        if (pthread_create(&threads[i], nullptr, worker_main, &workers[i]) != 0) return false;
    }
    LONG seen = -1;
    long long quiet_since = zt_now_ms();
    for (int i = 0; i < kThreads;) {
        if (zt_thread_ended(threads[i], 20)) {
            ++i;
            continue;
        }
        LONG turns = read_word(&r->turns);
        if (turns != seen) {
            seen = turns;
            quiet_since = zt_now_ms();
        } else if (zt_now_ms() - quiet_since > ZT_PATIENCE_MS) {
            return false;
        }
    }
    for (int i = 0; i < kThreads; ++i) (void)pthread_join(threads[i], nullptr);
    return true;
}

// The calls that are made to pause now and then, so that a thread is often
// overtaken right after it released something: every nth call of each sleeps
// for a millisecond first.
struct jitter {
    int op;
    long every;
};
const jitter kJitter[] = {
    {ZELK_OP_SetEvent, 3},
    {ZELK_OP_ReleaseSemaphore, 3},
    {ZELK_OP_InterlockedExchange, 41},
};

// Runs every round, with the pauses or without; false when the threads stopped making
// progress for the patience limit (they are then left behind, not joined).
bool play(run *r, bool paused) {
    zelk_testing_reset();
    if (paused)
        for (const jitter &j : kJitter) zelk_testing_jitter(j.op, j.every);
    bool finished = play_rounds(r);
    zelk_testing_reset();
    return finished;
}

const shape kCounted = {"mutex freed by its last user", 3000, make_counted, counted_turn};
const shape kGate = {"barrier destroyed by its serial thread", 3000, make_gate, gate_turn};
const shape kListed = {"condition variable destroyed right after its broadcast", 1000, make_listed,
                       listed_turn};
const shape kPosted = {"semaphore destroyed by a waiter its post woke", 1500, make_posted, posted_turn};
const shape kSharedLocks[] = {
    {"read-write lock destroyed by the writer its last reader let in", 700, make_shared_lock,
     readers_let_writer_in},
    {"read-write lock destroyed by the last reader a writer let in", 700, make_shared_lock,
     writer_lets_readers_in},
};

// Plays every round of one shape, once as it comes and once with pauses.
void play_and_check(const shape &how, int kind = 0) {
    const bool paused = GENERATE(false, true);
    run r = {};
    r.how = &how;
    r.kind = kind;
    bool finished = play(&r, paused);
    INFO(how.name << (paused ? ", with pauses" : "") << ", " << r.rounds << " rounds of " << kThreads
                  << " threads");
    INFO("wrong results " << r.errors << " (first " << r.first_error << "), stuck waits " << r.stuck);
    CHECK(finished);
    CHECK(r.errors == 0);
    CHECK(r.stuck == 0);
    CHECK(r.turns == r.rounds * kThreads);
    CHECK(r.destroyed == r.rounds);
    if (how.make == make_gate) CHECK(r.serials == r.rounds);
}

}  // namespace

TEST_CASE("a mutex of each kind may be destroyed and freed by its last user at once") {
    const int kind = GENERATE(PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK);
    CAPTURE(kind);
    play_and_check(kCounted, kind);
}

TEST_CASE("a barrier may be destroyed by its serial thread as soon as its wait returns") {
    play_and_check(kGate);
}

TEST_CASE("a condition variable may be destroyed right after the broadcast that emptied it") {
    play_and_check(kListed);
}

TEST_CASE("a semaphore may be destroyed by a waiter that its post woke") {
    play_and_check(kPosted);
}

TEST_CASE("a read-write lock may be destroyed by the thread that its last release let in") {
    const shape &how = GENERATE(from_range(std::begin(kSharedLocks), std::end(kSharedLocks)));
    play_and_check(how);
}
