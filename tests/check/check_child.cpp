// The buggy (and clean) programs of the checked build's tests, one scenario
// per run: check_child.exe <scenario>. Each runs under the release zelk.dll
// and, from a folder of its own, under zelk-checked.dll copied in its place
// (tests/check/test_checked_reports.cpp compares what each writes to
// standard error). No scenario deadlocks by accident: the threads of an
// inversion take their locks one after the other, and the one real deadlock
// ("deadlock") is ended by the test.
#include <pthread.h>
#include <semaphore.h>
#include <threads.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t third = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t table = PTHREAD_RWLOCK_INITIALIZER;
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;

// A thread that bears its name from its first step: named by its creator
// after pthread_create returns, it could make the call a report is about (and
// be reported by id) before the creator got to name it.
struct named_start {
    const char *name;
    void *(*routine)(void *);
    void *arg;
};
void *start_named(void *argument) {
    named_start start = *static_cast<named_start *>(argument);
    free(argument);
    pthread_setname_np(pthread_self(), start.name);
    return start.routine(start.arg);
}
int create_named(pthread_t *thread, const char *name, void *(*routine)(void *), void *arg = nullptr) {
    named_start *start = static_cast<named_start *>(malloc(sizeof(named_start)));
    if (!start) return ENOMEM;
    *start = {name, routine, arg};
    int result = pthread_create(thread, nullptr, start_named, start);
    if (result != 0) free(start);
    return result;
}

void *run_named(const char *name, void *(*routine)(void *), void *arg = nullptr) {
    pthread_t thread;
    if (create_named(&thread, name, routine, arg) != 0) return reinterpret_cast<void *>(-1);
    void *result = nullptr;
    pthread_join(thread, &result);
    return result;
}

// Locks a, then b, then lets both go.
struct pair {
    pthread_mutex_t *a;
    pthread_mutex_t *b;
};
void *lock_pair(void *arg) {
    pair *locks = static_cast<pair *>(arg);
    Sleep(20);  // lets the creator name the thread first
    pthread_mutex_lock(locks->a);
    pthread_mutex_lock(locks->b);
    pthread_mutex_unlock(locks->b);
    pthread_mutex_unlock(locks->a);
    return nullptr;
}

int ab_ba() {
    pair left = {&first, &second}, right = {&second, &first};
    run_named("left", lock_pair, &left);
    run_named("right", lock_pair, &right);
    return 0;
}

int three_cycle() {
    pair one = {&first, &second}, two = {&second, &third}, three = {&third, &first};
    run_named("one", lock_pair, &one);
    run_named("two", lock_pair, &two);
    run_named("three", lock_pair, &three);
    return 0;
}

int same_order() {
    pair one = {&first, &second}, two = {&first, &second};
    run_named("one", lock_pair, &one);
    run_named("two", lock_pair, &two);
    return 0;
}

void *read_then_lock(void *) {
    Sleep(20);
    pthread_rwlock_rdlock(&table);
    pthread_mutex_lock(&first);
    pthread_mutex_unlock(&first);
    pthread_rwlock_unlock(&table);
    return nullptr;
}
void *lock_then_write(void *) {
    Sleep(20);
    pthread_mutex_lock(&first);
    pthread_rwlock_wrlock(&table);
    pthread_rwlock_unlock(&table);
    pthread_mutex_unlock(&first);
    return nullptr;
}
int read_write() {
    run_named("reader", read_then_lock);
    run_named("writer", lock_then_write);
    return 0;
}

void *lock_then_try(void *) {
    Sleep(20);
    pthread_mutex_lock(&first);
    if (pthread_mutex_trylock(&second) == 0) pthread_mutex_unlock(&second);
    pthread_mutex_unlock(&first);
    return nullptr;
}
int trylock_adds_no_edge() {
    pair reverse = {&second, &first};
    run_named("trier", lock_then_try);
    run_named("locker", lock_pair, &reverse);
    return 0;
}

int destroyed_leave_graph() {
    pthread_mutex_t made;
    pthread_mutex_init(&made, nullptr);
    pair forward = {&first, &made};
    run_named("forward", lock_pair, &forward);
    pthread_mutex_destroy(&made);
    pthread_mutex_init(&made, nullptr);
    pair reverse = {&made, &first};
    run_named("reverse", lock_pair, &reverse);
    pthread_mutex_destroy(&made);
    return 0;
}

void *unlock_first(void *) {
    Sleep(20);
    pthread_mutex_unlock(&first);
    return nullptr;
}
int unlock_not_held() {
    pthread_setname_np(pthread_self(), "main");
    pthread_mutex_lock(&first);
    run_named("stranger", unlock_first);
    return 0;
}

void *relock_first(void *) {
    Sleep(20);
    pthread_mutex_lock(&first);
    pthread_mutex_lock(&first);  // never returns
    return nullptr;
}
int relock() {
    pthread_t thread;
    create_named(&thread, "relocker", relock_first);
    Sleep(1000);
    fflush(stderr);
    ExitProcess(0);  // the relocker hangs for ever, as it does without the checker
}

int destroy_held_mutex() {
    pthread_setname_np(pthread_self(), "main");
    pthread_mutex_lock(&first);
    int result = pthread_mutex_destroy(&first);  // EBUSY
    pthread_mutex_unlock(&first);
    return result == EBUSY ? 0 : 1;
}

int destroy_held_rwlock() {
    pthread_setname_np(pthread_self(), "main");
    pthread_rwlock_rdlock(&table);
    int result = pthread_rwlock_destroy(&table);  // EBUSY
    pthread_rwlock_unlock(&table);
    return result == EBUSY ? 0 : 1;
}

volatile LONG waiting;
bool signalled;
void *wait_ready(void *) {
    pthread_mutex_lock(&first);
    InterlockedExchange(&waiting, 1);
    while (!signalled) pthread_cond_wait(&ready, &first);
    pthread_mutex_unlock(&first);
    return nullptr;
}
int destroy_waited_cond() {
    pthread_setname_np(pthread_self(), "main");
    pthread_cond_init(&ready, nullptr);
    pthread_t thread;
    pthread_create(&thread, nullptr, wait_ready, nullptr);
    while (!waiting) Sleep(1);
    pthread_mutex_lock(&first);  // the waiter is inside its wait once this is taken
    pthread_mutex_unlock(&first);
    int result = pthread_cond_destroy(&ready);  // EBUSY
    pthread_mutex_lock(&first);
    signalled = true;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&first);
    pthread_join(thread, nullptr);
    pthread_cond_destroy(&ready);
    return result == EBUSY ? 0 : 1;
}

sem_t tokens;
void *take_token(void *) {
    InterlockedExchange(&waiting, 1);
    sem_wait(&tokens);
    return nullptr;
}
int destroy_waited_sem() {
    pthread_setname_np(pthread_self(), "main");
    sem_init(&tokens, 0, 0);
    pthread_t thread;
    pthread_create(&thread, nullptr, take_token, nullptr);
    // A negative value counts the threads blocked on the semaphore.
    int value = 0;
    for (int turn = 0; turn < 20000 && sem_getvalue(&tokens, &value) == 0 && value >= 0; ++turn) Sleep(1);
    int result = sem_destroy(&tokens);  // EBUSY
    sem_post(&tokens);
    pthread_join(thread, nullptr);
    sem_destroy(&tokens);
    return result != 0 ? 0 : 1;
}

pthread_barrier_t gate;
void *arrive(void *) {
    InterlockedExchange(&waiting, 1);
    pthread_barrier_wait(&gate);
    return nullptr;
}
int destroy_waited_barrier() {
    pthread_setname_np(pthread_self(), "main");
    pthread_barrier_init(&gate, nullptr, 2);
    pthread_t thread;
    pthread_create(&thread, nullptr, arrive, nullptr);
    while (!waiting) Sleep(1);
    Sleep(500);  // no call shows an arrival: the arriving thread has had time to count itself
    int result = pthread_barrier_destroy(&gate);  // EBUSY
    pthread_barrier_wait(&gate);
    pthread_join(thread, nullptr);
    pthread_barrier_destroy(&gate);
    return result != 0 ? 0 : 1;
}

void *wait_with(void *arg) {
    pthread_mutex_t *mutex = static_cast<pthread_mutex_t *>(arg);
    pthread_mutex_lock(mutex);
    InterlockedIncrement(&waiting);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    while (!signalled) {
        if (pthread_cond_timedwait(&ready, mutex, &deadline) != 0) break;
    }
    pthread_mutex_unlock(mutex);
    return nullptr;
}
int cond_two_mutexes() {
    pthread_t one, two;
    create_named(&one, "one", wait_with, &first);
    while (waiting < 1) Sleep(1);
    pthread_mutex_lock(&first);  // one is inside its wait
    pthread_mutex_unlock(&first);
    create_named(&two, "two", wait_with, &second);
    while (waiting < 2) Sleep(1);
    pthread_mutex_lock(&second);
    pthread_mutex_unlock(&second);
    pthread_mutex_lock(&first);
    signalled = true;
    pthread_mutex_unlock(&first);
    pthread_cond_broadcast(&ready);
    pthread_join(one, nullptr);
    pthread_join(two, nullptr);
    return 0;
}

pthread_mutex_t robust;
void *end_holding(void *) {
    Sleep(20);
    pthread_mutex_lock(&robust);
    pthread_mutex_lock(&first);
    return nullptr;
}
int thread_ends_holding() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&robust, &attr);
    run_named("quitter", end_holding);
    return 0;
}

void *cancelled_holding(void *) {
    pthread_mutex_lock(&first);
    InterlockedExchange(&waiting, 1);
    for (;;) {
        pthread_testcancel();
        Sleep(1);
    }
}
int cancel_holding() {
    pthread_t thread;
    create_named(&thread, "victim", cancelled_holding);
    while (!waiting) Sleep(1);
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    return 0;
}

void forgotten(void *) {}
zelk_cleanup_t left_behind;
// Pushes a handler and returns without its pop. The record lies far below
// the frames that run later, so that it is still intact when pthread_exit
// runs it.
__attribute__((noinline)) void push_without_pop() {
    char *deep = static_cast<char *>(__builtin_alloca(256 * 1024));
    zelk_push_cleanup(reinterpret_cast<zelk_cleanup_t *>(deep), forgotten, nullptr);
}
void *exit_unbalanced(void *) {
    Sleep(20);
    push_without_pop();
    pthread_exit(nullptr);
}
int cleanup_unbalanced() {
    run_named("exiter", exit_unbalanced);
    return 0;
}

void *return_pushed(void *) {
    Sleep(20);
    zelk_push_cleanup(&left_behind, forgotten, nullptr);
    return nullptr;
}
int cleanup_left_at_return() {
    run_named("returner", return_pushed);
    return 0;
}

int use_after_destroy() {
    pthread_setname_np(pthread_self(), "main");
    pthread_mutex_t made;
    pthread_mutex_init(&made, nullptr);
    pthread_mutex_lock(&made);
    pthread_mutex_unlock(&made);
    pthread_mutex_destroy(&made);
    int result = pthread_mutex_lock(&made);
    return result == EINVAL ? 0 : 1;
}

int stale_copy() {
    pthread_setname_np(pthread_self(), "main");
    pthread_mutex_t made;
    pthread_mutex_init(&made, nullptr);
    pthread_mutex_t copy = made;
    pthread_mutex_destroy(&made);
    int result = pthread_mutex_lock(&copy);  // the record is freed: refused in the checked build
    (void)result;
    return 0;
}

void *deadlock_left(void *) {
    pthread_mutex_lock(&first);
    InterlockedIncrement(&waiting);
    while (waiting < 2) Sleep(1);
    pthread_mutex_lock(&second);
    return nullptr;
}
void *deadlock_right(void *) {
    pthread_mutex_lock(&second);
    InterlockedIncrement(&waiting);
    while (waiting < 2) Sleep(1);
    pthread_mutex_lock(&first);
    return nullptr;
}
int deadlock() {
    pthread_t left, right;
    pthread_create(&left, nullptr, deadlock_left, nullptr);
    pthread_setname_np(left, "left");
    pthread_create(&right, nullptr, deadlock_right, nullptr);
    pthread_setname_np(right, "right");
    pthread_join(left, nullptr);  // never returns: the test ends the process
    return 1;
}

// Clean: a producer and consumers on a condition variable, nested locks in
// one order, a rwlock, spin locks, a semaphore and a barrier, all used as
// the standard says.
struct shared_state {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    pthread_spinlock_t spin;
    sem_t done;
    pthread_barrier_t start;
    int items;
    int taken;
    long counter;
};
shared_state state;

void *consume(void *) {
    pthread_barrier_wait(&state.start);
    for (;;) {
        pthread_mutex_lock(&state.lock);
        while (state.items == 0 && state.taken < 2000) pthread_cond_wait(&state.changed, &state.lock);
        if (state.taken >= 2000) {
            pthread_mutex_unlock(&state.lock);
            break;
        }
        state.items -= 1;
        state.taken += 1;
        pthread_mutex_lock(&first);
        pthread_mutex_unlock(&first);
        pthread_mutex_unlock(&state.lock);
        pthread_rwlock_rdlock(&table);
        pthread_spin_lock(&state.spin);
        state.counter += 1;
        pthread_spin_unlock(&state.spin);
        pthread_rwlock_unlock(&table);
    }
    sem_post(&state.done);
    return nullptr;
}
int clean() {
    pthread_mutex_init(&state.lock, nullptr);
    pthread_cond_init(&state.changed, nullptr);
    pthread_spin_init(&state.spin, PTHREAD_PROCESS_PRIVATE);
    sem_init(&state.done, 0, 0);
    pthread_barrier_init(&state.start, nullptr, 5);
    pthread_t consumers[4];
    for (pthread_t &consumer : consumers) pthread_create(&consumer, nullptr, consume, nullptr);
    pthread_barrier_wait(&state.start);
    for (int item = 0; item < 2000; ++item) {
        pthread_mutex_lock(&state.lock);
        state.items += 1;
        pthread_cond_signal(&state.changed);
        pthread_mutex_unlock(&state.lock);
        if (item % 100 == 0) {
            pthread_rwlock_wrlock(&table);
            pthread_rwlock_unlock(&table);
        }
    }
    pthread_mutex_lock(&state.lock);
    pthread_cond_broadcast(&state.changed);
    pthread_mutex_unlock(&state.lock);
    for (int done = 0; done < 4; ++done) sem_wait(&state.done);
    for (pthread_t consumer : consumers) pthread_join(consumer, nullptr);
    pthread_barrier_destroy(&state.start);
    sem_destroy(&state.done);
    pthread_spin_destroy(&state.spin);
    pthread_cond_destroy(&state.changed);
    pthread_mutex_destroy(&state.lock);
    return state.taken == 2000 ? 0 : 1;
}

void *hold_a_while(void *) {
    for (int round = 0; round < 20; ++round) {
        pthread_mutex_lock(&first);
        Sleep(2);
        pthread_mutex_unlock(&first);
        Sleep(1);
    }
    return nullptr;
}
// Contention on one mutex for the profile.
int contended() {
    pthread_t threads[3];
    for (pthread_t &thread : threads) pthread_create(&thread, nullptr, hold_a_while, nullptr);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    return 0;
}

// The main thread leaves by pthread_exit after a lock (which starts the
// checked build's watchdog): the process still ends once the other threads
// have.
int main_thread_exit() {
    pthread_mutex_lock(&first);
    pthread_mutex_unlock(&first);
    pair locks = {&first, &second};
    pthread_t thread;
    pthread_create(&thread, nullptr, lock_pair, &locks);
    pthread_detach(thread);
    pthread_exit(nullptr);
}


// The same bugs in a C11 program: its mtx_t and cnd_t calls are checked as
// the POSIX calls are (a C11 mutex is a mutex underneath, and is named so).
mtx_t c11_first, c11_second;
struct c11_pair {
    const char *name;
    mtx_t *a;
    mtx_t *b;
};
int c11_lock_pair(void *arg) {
    c11_pair *locks = static_cast<c11_pair *>(arg);
    pthread_setname_np(pthread_self(), locks->name);
    mtx_lock(locks->a);
    mtx_lock(locks->b);
    mtx_unlock(locks->b);
    mtx_unlock(locks->a);
    return 0;
}
int c11_run(int (*routine)(void *), void *arg) {
    thrd_t thread;
    if (thrd_create(&thread, routine, arg) != thrd_success) return -1;
    int result = -1;
    thrd_join(thread, &result);
    return result;
}
int c11_ab_ba() {
    mtx_init(&c11_first, mtx_plain);
    mtx_init(&c11_second, mtx_timed);
    c11_pair left = {"left", &c11_first, &c11_second}, right = {"right", &c11_second, &c11_first};
    c11_run(c11_lock_pair, &left);
    c11_run(c11_lock_pair, &right);
    return 0;
}

int c11_unlock_first(void *) {
    pthread_setname_np(pthread_self(), "stranger");
    return mtx_unlock(&c11_first) == thrd_success ? 0 : 1;
}
int c11_unlock_not_held() {
    pthread_setname_np(pthread_self(), "main");
    mtx_init(&c11_first, mtx_plain);
    mtx_lock(&c11_first);
    return c11_run(c11_unlock_first, nullptr);
}

int c11_relock_first(void *) {
    pthread_setname_np(pthread_self(), "relocker");
    mtx_lock(&c11_first);
    mtx_lock(&c11_first);  // never returns
    return 0;
}
int c11_relock() {
    mtx_init(&c11_first, mtx_plain);
    thrd_t thread;
    thrd_create(&thread, c11_relock_first, nullptr);
    Sleep(1000);
    fflush(stderr);
    ExitProcess(0);  // the relocker hangs for ever, as it does without the checker
}

int c11_exit_holding(void *) {
    pthread_setname_np(pthread_self(), "quitter");
    mtx_lock(&c11_first);
    thrd_exit(0);
}
int c11_thread_exits_holding() {
    mtx_init(&c11_first, mtx_plain);
    return c11_run(c11_exit_holding, nullptr);
}

cnd_t c11_ready;
bool c11_signalled;
int c11_wait_ready(void *) {
    mtx_lock(&c11_first);
    InterlockedExchange(&waiting, 1);
    while (!c11_signalled) cnd_wait(&c11_ready, &c11_first);
    mtx_unlock(&c11_first);
    return 0;
}
// cnd_destroy returns nothing: the condition's EBUSY is not seen here.
int c11_destroy_waited_cnd() {
    pthread_setname_np(pthread_self(), "main");
    mtx_init(&c11_first, mtx_plain);
    cnd_init(&c11_ready);
    thrd_t thread;
    thrd_create(&thread, c11_wait_ready, nullptr);
    while (!waiting) Sleep(1);
    mtx_lock(&c11_first);  // the waiter is inside its wait once this is taken
    mtx_unlock(&c11_first);
    cnd_destroy(&c11_ready);
    mtx_lock(&c11_first);
    c11_signalled = true;
    cnd_broadcast(&c11_ready);
    mtx_unlock(&c11_first);
    thrd_join(thread, nullptr);
    cnd_destroy(&c11_ready);
    return 0;
}

struct scenario {
    const char *name;
    int (*run)();
};
const scenario scenarios[] = {
    {"ab-ba", ab_ba},
    {"three-cycle", three_cycle},
    {"same-order", same_order},
    {"read-write", read_write},
    {"trylock-adds-no-edge", trylock_adds_no_edge},
    {"destroyed-leave-graph", destroyed_leave_graph},
    {"unlock-not-held", unlock_not_held},
    {"relock", relock},
    {"destroy-held-mutex", destroy_held_mutex},
    {"destroy-held-rwlock", destroy_held_rwlock},
    {"destroy-waited-cond", destroy_waited_cond},
    {"destroy-waited-sem", destroy_waited_sem},
    {"destroy-waited-barrier", destroy_waited_barrier},
    {"cond-two-mutexes", cond_two_mutexes},
    {"thread-ends-holding", thread_ends_holding},
    {"cancel-holding", cancel_holding},
    {"cleanup-unbalanced", cleanup_unbalanced},
    {"cleanup-left-at-return", cleanup_left_at_return},
    {"use-after-destroy", use_after_destroy},
    {"stale-copy", stale_copy},
    {"deadlock", deadlock},
    {"clean", clean},
    {"contended", contended},
    {"main-thread-exit", main_thread_exit},
    {"c11-ab-ba", c11_ab_ba},
    {"c11-unlock-not-held", c11_unlock_not_held},
    {"c11-relock", c11_relock},
    {"c11-thread-exits-holding", c11_thread_exits_holding},
    {"c11-destroy-waited-cnd", c11_destroy_waited_cnd},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    for (const scenario &entry : scenarios)
        if (strcmp(entry.name, argv[1]) == 0) return entry.run();
    return 2;
}
