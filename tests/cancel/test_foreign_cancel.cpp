// A thread the library did not start, cancelled: it ends at its cancellation
// point with exit code -1 after its cleanup handlers ran (the library's own and
// the program's, newest first), so the object it waited in stays usable; its
// key destructors still run at its end.
#include <catch2/catch.hpp>

#include "cancel_test.h"

namespace {

// Each test starts a thread through zt_start_foreign_thread, waits for its ready flag, cancels it
// through the pthread_t the thread itself stored, and checks its exit code and that nothing after
// the wait ran. The first test looks at a key destructor. The second parks the thread in one of
// four waits, compares the order of its cleanup handlers, then lets a second thread use the same
// object. State travels in a struct on the test's stack; destructor_calls and waiter_now are
// file-level because the callbacks that need them get no pointer to that struct.
struct foreign {
    HANDLE never;
    pthread_key_t key;
    pthread_t self;
    volatile LONG ready, returned;
};

volatile LONG destructor_calls;

void count_destructor(void *value) {
    // Counts only the value store_then_wait stored, so a destructor called with anything else
    // leaves the count at 0 and fails the test.
    if (value == reinterpret_cast<void *>(3)) InterlockedIncrement(&destructor_calls);
}

unsigned __stdcall store_then_wait(void *arg) {
    foreign *f = static_cast<foreign *>(arg);
    // self and the key value must be in place before ready is raised: the test reads f.self as
    // soon as it sees the flag.
    f->self = pthread_self();
    pthread_setspecific(f->key, reinterpret_cast<void *>(3));
    InterlockedExchange(&f->ready, 1);
    pthreadCancelableTimedWait(f->never, 60000);
    // Reached only if the wait returns instead of ending the thread; the test expects this to stay
    // 0.
    InterlockedExchange(&f->returned, 1);
    return 0;
}

}  // namespace

TEST_CASE("a cancelled thread the library did not start still has its key destructors run") {
    foreign f;
    memset(&f, 0, sizeof f);
    destructor_calls = 0;
    f.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(f.never != nullptr);
    REQUIRE(pthread_key_create(&f.key, count_destructor) == 0);
    HANDLE handle = zt_start_foreign_thread(store_then_wait, &f);
    REQUIRE(handle != nullptr);
    REQUIRE(zt_wait_for_flag(&f.ready));
    CHECK(pthread_cancel(f.self) == 0);
    REQUIRE(zt_foreign_ended(handle, f.never));
    DWORD exit_code = 0;
    CHECK(GetExitCodeThread(handle, &exit_code));
    // This is -1 as a DWORD. A normal return would give 0, which is also what exit_code starts
    // with, so neither can pass for a cancelled end.
    CHECK(exit_code == 0xFFFFFFFFu);
    CHECK(f.returned == 0);
    CHECK(destructor_calls == 1);
    CloseHandle(handle);
    CloseHandle(f.never);
    CHECK(pthread_key_delete(f.key) == 0);
}

// ---------------------------------------------- cleanup handlers of such a thread

namespace {

enum waits_in { IN_ONCE_ROUTINE, IN_SEM_WAIT, IN_COND_WAIT, IN_WRITE_LOCK_WAIT };

// Shared by the test, the cancelled thread and the thread that uses the object afterwards. All the
// objects are set up for each row, though only the one named by where is waited in.
struct foreign_waiter {
    waits_in where;
    pthread_t self;
    HANDLE never;
    volatile LONG ready, returned, runs;
    int order[4];
    pthread_once_t once;
    volatile LONG once_runs;
    sem_t sem;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_rwlock_t rwlock;
};

// A pthread_once routine takes no argument, so once_routine finds its waiter here. It must be set
// before the thread starts and stay valid until the second thread is done.
foreign_waiter *waiter_now;

void note_run(foreign_waiter *w, int id) {
    // The increment returns the new count, so the first handler gets slot 0. In the
    // condition-variable case order becomes {2, 1}; a fifth run would still be counted but not
    // stored.
    LONG slot = InterlockedIncrement(&w->runs) - 1;
    if (slot < 4) w->order[slot] = id;
}
void outer_handler(void *arg) { note_run(static_cast<foreign_waiter *>(arg), 1); }
// A cancelled condition wait takes the mutex again before cleanup handlers run, so this one has to
// release it. Otherwise the lock in use_the_object would block.
void unlock_handler(void *arg) {
    foreign_waiter *w = static_cast<foreign_waiter *>(arg);
    note_run(w, 2);
    (void)pthread_mutex_unlock(&w->mutex);
}

void once_routine() {
    foreign_waiter *w = waiter_now;
    InterlockedIncrement(&w->once_runs);
    if (w->once_runs > 1) return;  // the run after the cancelled one completes
    // Raised inside the routine, not before pthread_once, so the cancel finds the thread with the
    // once object half done.
    InterlockedExchange(&w->ready, 1);
    (void)pthreadCancelableTimedWait(w->never, 60000);
}

unsigned __stdcall wait_somewhere(void *arg) {
    foreign_waiter *w = static_cast<foreign_waiter *>(arg);
    w->self = pthread_self();
    pthread_cleanup_push(outer_handler, w);
    switch (w->where) {
    case IN_ONCE_ROUTINE:
        (void)pthread_once(&w->once, once_routine);
        break;
    case IN_SEM_WAIT:
        InterlockedExchange(&w->ready, 1);
        (void)sem_wait(&w->sem);
        break;
    case IN_COND_WAIT:
        (void)pthread_mutex_lock(&w->mutex);
        // Pushed only after the lock is taken, so the handler has a held mutex to release.
        pthread_cleanup_push(unlock_handler, w);
        InterlockedExchange(&w->ready, 1);
        (void)pthread_cond_wait(&w->cond, &w->mutex);
        // The 1 runs unlock_handler on a normal return too, so both ways out of the wait release
        // the mutex.
        pthread_cleanup_pop(1);
        break;
    case IN_WRITE_LOCK_WAIT:  // the test holds a read lock
        InterlockedExchange(&w->ready, 1);
        if (pthread_rwlock_wrlock(&w->rwlock) == 0) (void)pthread_rwlock_unlock(&w->rwlock);
        break;
    }
    // The 0 drops outer_handler without running it, so a wait that returns normally adds no run
    // for it.
    pthread_cleanup_pop(0);
    InterlockedExchange(&w->returned, 1);
    return 0;
}

// Uses the object the cancelled thread waited in; 0 when it is consistent.
unsigned __stdcall use_the_object(void *arg) {
    // The result becomes the thread's exit code: the tens digit names the wait and the units digit
    // the step that failed, so 21 is the sem_trywait of the semaphore case.
    foreign_waiter *w = static_cast<foreign_waiter *>(arg);
    switch (w->where) {
    case IN_ONCE_ROUTINE:
        if (pthread_once(&w->once, once_routine) != 0) return 10;
        // Two runs are expected: the cancelled one, which must not count as done, and the one made
        // by the call above.
        return w->once_runs == 2 && w->once.completed == 1 ? 0 : 11;
    case IN_SEM_WAIT: {
        if (sem_post(&w->sem) != 0) return 20;
        if (sem_trywait(&w->sem) != 0) return 21;  // the cancelled claim no longer counts
        return sem_destroy(&w->sem) == 0 ? 0 : 22;
    }
    case IN_COND_WAIT:
        if (pthread_mutex_lock(&w->mutex) != 0) return 30;
        (void)pthread_cond_signal(&w->cond);
        (void)pthread_mutex_unlock(&w->mutex);
        if (pthread_cond_destroy(&w->cond) != 0) return 31;  // no waiter left counted
        return pthread_mutex_destroy(&w->mutex) == 0 ? 0 : 32;
    case IN_WRITE_LOCK_WAIT:
        if (pthread_rwlock_wrlock(&w->rwlock) != 0) return 40;
        (void)pthread_rwlock_unlock(&w->rwlock);
        // The write lock was tried first; a read lock now shows that both modes can be taken after
        // the abandoned write request.
        if (pthread_rwlock_rdlock(&w->rwlock) != 0) return 41;
        (void)pthread_rwlock_unlock(&w->rwlock);
        return pthread_rwlock_destroy(&w->rwlock) == 0 ? 0 : 42;
    }
    return 1;
}

}  // namespace

TEST_CASE("a cancelled thread the library did not start runs its cleanup handlers and leaves the object it waited in usable") {
    struct row {
        const char *name;
        waits_in where;
        int handlers;  // the program's handlers that run, newest first: 2 then 1
    };
    // Catch2 runs the whole test case again for each row, so every wait starts with fresh objects.
    row r = GENERATE(row{"pthread_once routine", IN_ONCE_ROUTINE, 1}, row{"sem_wait", IN_SEM_WAIT, 1},
                     row{"condition-variable wait", IN_COND_WAIT, 2},
                     row{"write lock waiting for a reader", IN_WRITE_LOCK_WAIT, 1});
    INFO(r.name);
    foreign_waiter w;
    // Must come before the assignments and init calls below, which it would otherwise wipe out.
    memset(&w, 0, sizeof w);
    w.where = r.where;
    w.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(w.never != nullptr);
    waiter_now = &w;
    w.once = PTHREAD_ONCE_INIT;
    REQUIRE(sem_init(&w.sem, 0, 0) == 0);
    REQUIRE(pthread_mutex_init(&w.mutex, nullptr) == 0);
    REQUIRE(pthread_cond_init(&w.cond, nullptr) == 0);
    REQUIRE(pthread_rwlock_init(&w.rwlock, nullptr) == 0);
    // A read lock held by the test makes the thread's write lock wait.
    if (r.where == IN_WRITE_LOCK_WAIT) REQUIRE(pthread_rwlock_rdlock(&w.rwlock) == 0);

    HANDLE thread = zt_start_foreign_thread(wait_somewhere, &w);
    REQUIRE(thread != nullptr);
    REQUIRE(zt_wait_for_flag(&w.ready));
    // Three of the four waits raise ready just before the call, so the flag alone does not show
    // that the thread is waiting.
    Sleep(50);  // let it enter the wait
    CHECK(pthread_cancel(w.self) == 0);
    bool ended = zt_foreign_ended(thread, w.never);
    CHECK(ended);
    DWORD exit_code = 0;
    CHECK(GetExitCodeThread(thread, &exit_code));
    CHECK(exit_code == 0xFFFFFFFFu);
    CloseHandle(thread);
    CHECK(w.returned == 0);
    CHECK(w.runs == r.handlers);
    // With two handlers this expects order[0] == 2 and order[1] == 1; with one, order[0] == 1. The
    // bound on w.runs keeps it from comparing slots that were not filled.
    for (int i = 0; i < r.handlers && i < w.runs; ++i) CHECK(w.order[i] == r.handlers - i);

    // Has to be released before the second thread starts, whose write lock would otherwise wait
    // for this reader.
    if (r.where == IN_WRITE_LOCK_WAIT) CHECK(pthread_rwlock_unlock(&w.rwlock) == 0);
    // Used from another thread with a bound: a corrupted object blocks for ever.
    HANDLE user = zt_start_foreign_thread(use_the_object, &w);
    REQUIRE(user != nullptr);
    bool used = zt_wait(user);
    CHECK(used);
    // Not a code use_the_object returns, so a thread that never finished also fails the check on
    // the result.
    DWORD used_result = 99;
    if (used) CHECK(GetExitCodeThread(user, &used_result));
    CHECK(used_result == 0);
    CloseHandle(user);
    // If the second thread is still blocked, it is inside one of these objects, so they are left
    // alone. The conditions skip what use_the_object has already destroyed: in the
    // condition-variable case that is both the condition variable and the mutex.
    if (used) {
        if (r.where != IN_SEM_WAIT) (void)sem_destroy(&w.sem);
        if (r.where != IN_COND_WAIT) {
            (void)pthread_cond_destroy(&w.cond);
            (void)pthread_mutex_destroy(&w.mutex);
        }
        if (r.where != IN_WRITE_LOCK_WAIT) (void)pthread_rwlock_destroy(&w.rwlock);
    }
    CloseHandle(w.never);
}
